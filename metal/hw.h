// Port I/O and processor control for the bare-metal platform.
#pragma once

#include <cstdint>

namespace metal {

inline std::uint8_t inb(std::uint16_t port)
{
    std::uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline std::uint16_t inw(std::uint16_t port)
{
    std::uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outb(std::uint16_t port, std::uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline void outw(std::uint16_t port, std::uint16_t v) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
inline void outl(std::uint16_t port, std::uint32_t v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }

inline void insw(std::uint16_t port, void* buffer, std::uint32_t count)
{
    asm volatile("cld; rep insw" : "+D"(buffer), "+c"(count) : "d"(port) : "memory");
}
inline void outsw(std::uint16_t port, const void* buffer, std::uint32_t count)
{
    asm volatile("cld; rep outsw" : "+S"(buffer), "+c"(count) : "d"(port) : "memory");
}
inline void insl(std::uint16_t port, void* buffer, std::uint32_t count)
{
    asm volatile("cld; rep insl" : "+D"(buffer), "+c"(count) : "d"(port) : "memory");
}
inline void outsl(std::uint16_t port, const void* buffer, std::uint32_t count)
{
    asm volatile("cld; rep outsl" : "+S"(buffer), "+c"(count) : "d"(port) : "memory");
}

inline void cli() { asm volatile("cli" ::: "memory"); }
inline void sti() { asm volatile("sti" ::: "memory"); }
inline void pause() { asm volatile("pause"); }
inline std::uint64_t rdtsc()
{
    std::uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// Serial console (COM1) and the isa-debug-exit device.
void SerialInit();
void Print(const char* text);
void PrintHex(std::uint32_t value, int digits = 8);
void PrintDec(std::uint64_t value);
void PrintHex64(std::uint64_t value);
[[noreturn]] void Exit(std::uint8_t code);

// Microsecond clock calibrated on the PIT.
void CalibrateClock();
std::uint64_t NowUs();
void StallUs(std::uint32_t us);

// IRQ 15 through the 8259: the ISR latches it; the port driver delivers it.
void InterruptsInit();
bool TakeIrq15();      // true once per latched IRQ 15
void MaskIrq15(bool masked);
void WaitForEvent();   // sti; hlt (an interrupt or the PIT tick ends it)

}  // namespace metal
