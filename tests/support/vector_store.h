// A BlockStore over a vector that the test can inspect: fixed size (like a
// disk image) or growing on writes past its end (like a file), and read-only.
#pragma once

#include <cstring>
#include <vector>

#include "sim/devices/devices.h"

namespace cdtape_test {

class VectorStore : public sim::BlockStore {
public:
    enum class Growth { Fixed, Grows };
    explicit VectorStore(std::vector<std::uint8_t> bytes, Growth growth = Growth::Grows, bool read_only = false)
        : bytes_(std::move(bytes)), growth_(growth), read_only_(read_only)
    {
    }
    std::uint64_t Size() const override { return bytes_.size(); }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
        std::memcpy(buffer, bytes_.data() + offset, length);
        return true;
    }
    bool Write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (read_only_ || offset > bytes_.size()) return false;
        if (length > bytes_.size() - offset) {
            if (growth_ == Growth::Fixed) return false;
            bytes_.resize(offset + length);
        }
        std::memcpy(bytes_.data() + offset, buffer, length);
        return true;
    }
    bool ReadOnly() const override { return read_only_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t>& bytes_for_damage() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    Growth growth_;
    bool read_only_;
};

}  // namespace cdtape_test
