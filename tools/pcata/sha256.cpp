/*
 * Computes SHA-256 through OpenSSL's EVP interface, over pieces, a buffer or a file. The
 * constructor starts the digest, Update feeds it, and HexDigest finalises it, so that call comes
 * last and once per object. Of and Sha256OfFile run the whole sequence on an object of their own.
 */
#include "tools/pcata/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/args.h"

namespace pcata {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>())
{
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw ToolError("SHA-256 is not available from the crypto library");
}

Sha256::~Sha256()
{
    if (state_->ctx) EVP_MD_CTX_free(state_->ctx);
}

void Sha256::Update(const void* data, std::size_t length)
{
    if (length != 0) EVP_DigestUpdate(state_->ctx, data, length);
}

std::string Sha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: byte 0x3A becomes "3a".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string Sha256::Of(const void* data, std::size_t length)
{
    Sha256 sha;
    sha.Update(data, length);
    return sha.HexDigest();
}

std::string Sha256OfFile(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    Sha256 sha;
    std::vector<unsigned char> buffer(1 << 20);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) sha.Update(buffer.data(), n);
    // fread returns 0 both at the end of the file and on an error. ferror tells them apart and has
    // to be asked before the file is closed.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    return sha.HexDigest();
}

}  // namespace pcata
