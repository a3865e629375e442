// The memory helpers the compiler calls on its own, even in freestanding
// code: the image links no C library.
#include <cstddef>

extern "C" {

void* memset(void* d, int c, size_t n)
{
    auto* p = static_cast<unsigned char*>(d);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(c);
    return d;
}

void* memcpy(void* d, const void* s, size_t n)
{
    auto* dp = static_cast<unsigned char*>(d);
    const auto* sp = static_cast<const unsigned char*>(s);
    for (size_t i = 0; i < n; ++i) dp[i] = sp[i];
    return d;
}

void* memmove(void* d, const void* s, size_t n)
{
    auto* dp = static_cast<unsigned char*>(d);
    const auto* sp = static_cast<const unsigned char*>(s);
    if (dp < sp) {
        for (size_t i = 0; i < n; ++i) dp[i] = sp[i];
    } else {
        for (size_t i = n; i > 0; --i) dp[i - 1] = sp[i - 1];
    }
    return d;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

}  // extern "C"
