// SHA-256 of what a command moved, computed as the bytes go by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pcata {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t length);
    // Lower-case hex digest; the object is finished afterwards.
    std::string HexDigest();

    static std::string Of(const void* data, std::size_t length);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of a whole file, read in pieces; throws ToolError when unreadable.
std::string Sha256OfFile(const std::string& path);

}  // namespace pcata
