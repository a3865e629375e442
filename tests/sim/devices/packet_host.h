// A minimal ATAPI host for register-level device tests: selects device 0,
// issues PACKET with a byte count limit, sends the packet, moves every DRQ
// block the device offers and collects the final status, advancing the
// virtual clock only to the device's own next event.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"

namespace cdtape_test {

struct PacketResult {
    std::uint8_t status = 0;  // final status
    std::uint8_t error = 0;   // error register when ERR is set
    std::uint8_t reason = 0;  // interrupt reason in the status phase
    std::vector<std::uint8_t> data;  // data-in bytes
    std::uint32_t blocks = 0;        // DRQ blocks moved
    std::uint64_t finished_us = 0;   // virtual time of the status phase
    bool ok() const { return (status & 0x01) == 0; }
    std::uint8_t sense_key() const { return error >> 4; }
};

class PacketHost {
public:
    explicit PacketHost(std::unique_ptr<sim::AtaBusDevice> device) : device_(std::move(device))
    {
        device_->AttachClock(&clock_);
    }

    sim::AtaBusDevice& device() { return *device_; }
    sim::Clock& clock() { return clock_; }
    std::uint8_t AltStatus() { return device_->ReadAltStatus(); }

    // Advances the clock to the device's next own event while `busy` holds;
    // false if the device has nothing scheduled or `limit_us` passes.
    template <typename Pred>
    bool AdvanceWhile(Pred busy, std::uint64_t limit_us = 600'000'000)
    {
        const std::uint64_t end = clock_.Now() + limit_us;
        while (busy()) {
            const std::uint64_t next = device_->NextEventTime();
            if (next == sim::kNever || next > end) return false;
            clock_.AdvanceTo(next);
        }
        return true;
    }
    bool WaitNotBusy() { return AdvanceWhile([&] { return (AltStatus() & 0x80) != 0; }); }

    PacketResult Packet(std::vector<std::uint8_t> cdb, const std::vector<std::uint8_t>& out = {},
                        std::uint16_t limit = 0xFFFE)
    {
        PacketResult r;
        cdb.resize(12, 0);
        device_->WriteRegister(sim::kRegDriveHead, 0xA0);
        device_->WriteRegister(sim::kRegError, 0);  // features: PIO
        device_->WriteRegister(sim::kRegCylinderLow, static_cast<std::uint8_t>(limit));
        device_->WriteRegister(sim::kRegCylinderHigh, static_cast<std::uint8_t>(limit >> 8));
        device_->WriteRegister(sim::kRegStatus, 0xA0);
        EXPECT_TRUE(AdvanceWhile([&] { return (AltStatus() & 0x88) != 0x08; })) << "no DRQ for the packet";
        EXPECT_EQ(device_->ReadRegister(sim::kRegSectorCount) & 3, 1) << "packet phase reason";
        for (int i = 0; i < 6; ++i) device_->WriteData(static_cast<std::uint16_t>(cdb[2 * i] | cdb[2 * i + 1] << 8));
        std::size_t sent = 0;
        for (int guard = 0; guard < 1'000'000; ++guard) {
            if (!WaitNotBusy()) {
                ADD_FAILURE() << "device stays busy";
                return r;
            }
            const std::uint8_t status = device_->ReadRegister(sim::kRegStatus);
            const std::uint8_t reason = device_->ReadRegister(sim::kRegSectorCount);
            if (!(status & 0x08)) {
                r.status = status;
                r.reason = reason;
                r.error = device_->ReadRegister(sim::kRegError);
                r.finished_us = clock_.Now();
                return r;
            }
            const std::size_t n = device_->ReadRegister(sim::kRegCylinderLow) |
                                  device_->ReadRegister(sim::kRegCylinderHigh) << 8;
            ++r.blocks;
            if (reason & 2) {  // to the host
                for (std::size_t i = 0; i < n; i += 2) {
                    const std::uint16_t w = device_->ReadData();
                    r.data.push_back(static_cast<std::uint8_t>(w));
                    if (i + 1 < n) r.data.push_back(static_cast<std::uint8_t>(w >> 8));
                }
            } else {
                for (std::size_t i = 0; i < n; i += 2, sent += 2) {
                    const std::uint8_t lo = sent < out.size() ? out[sent] : 0;
                    const std::uint8_t hi = sent + 1 < out.size() ? out[sent + 1] : 0;
                    device_->WriteData(static_cast<std::uint16_t>(lo | hi << 8));
                }
            }
        }
        ADD_FAILURE() << "endless data phase";
        return r;
    }

    std::vector<std::uint8_t> RequestSense() { return Packet({0x03, 0, 0, 0, 18, 0}).data; }

private:
    sim::Clock clock_;
    std::unique_ptr<sim::AtaBusDevice> device_;
};

}  // namespace cdtape_test
