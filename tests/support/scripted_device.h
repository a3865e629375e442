// A register-level stand-in for a device, for the cases the simulator's
// models do not offer as settings: a status frozen at a chosen value, a
// device that shows 0x50 after DEVICE RESET, IDENTIFY data chosen word by
// word. It answers instantly: no BSY phases unless the status is forced.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/device.h"

namespace discovery_test {

class ScriptedDevice : public sim::AtaBusDevice {
public:
    enum class Persona { Disk, Packet };

    explicit ScriptedDevice(Persona persona) : persona_(persona)
    {
        identify_.fill(0);
        if (persona_ == Persona::Packet) ShowSignature();
        idle_status_ = persona_ == Persona::Disk ? 0x50 : 0x00;
        status_ = idle_status_;
    }

    // --- Settings --------------------------------------------------------
    // When set, both status registers read this (given the virtual time),
    // whatever the device is doing.
    std::function<std::uint8_t(std::uint64_t now)> forced_status;
    // The words IDENTIFY DEVICE (disk) or IDENTIFY PACKET DEVICE (packet
    // device) returns.
    std::array<std::uint16_t, 256>& identify() { return identify_; }
    // Status shown while the IDENTIFY data is offered (DRQ set).
    std::uint8_t identify_drq_status = 0x58;
    // Keep DRQ (offering zero words) after the 256 words.
    bool endless_data = false;
    // Status a packet device shows after DEVICE RESET or SRST.
    std::uint8_t packet_reset_status = 0x00;
    // INITIALIZE DEVICE PARAMETERS fails with ABRT.
    bool refuse_init_parameters = false;
    // Largest SET MULTIPLE MODE count accepted (powers of two only).
    std::uint8_t max_multiple = 16;
    // When set, the drive/head register reads this instead of what was
    // written: a device that does not hold the select value.
    std::optional<std::uint8_t> drive_head_reads;
    // When set, the status shown once the IDENTIFY data has been read, until
    // the next command or reset (a disk left showing ERR, say).
    std::optional<std::uint8_t> status_after_identify;
    // The status a disk shows when idle (0x50 unless changed).
    void set_idle_status(std::uint8_t s) { idle_status_ = s; status_ = s; }
    // The status shown until the next command or reset.
    void set_status(std::uint8_t s) { status_ = s; }

    // --- What happened --------------------------------------------------
    const std::vector<std::uint8_t>& commands() const { return commands_; }
    std::uint32_t extra_words_read() const { return extra_words_read_; }
    const std::vector<std::uint16_t>& data_written() const { return written_; }
    std::uint8_t init_heads_register() const { return init_drive_head_; }
    std::uint8_t init_sectors() const { return init_sectors_; }

    // --- AtaBusDevice ----------------------------------------------------
    void AttachClock(const sim::Clock* clock) override { clock_ = clock; }

    std::uint8_t ReadRegister(int reg) override
    {
        if (reg == sim::kRegStatus) return Status();
        if (reg == sim::kRegError) return error_;
        if (reg == sim::kRegDriveHead && drive_head_reads) return *drive_head_reads;
        return regs_[reg];
    }

    void WriteRegister(int reg, std::uint8_t value) override
    {
        if (reg != sim::kRegStatus) {
            regs_[reg] = value;
            return;
        }
        commands_.push_back(value);
        Execute(value);
    }

    std::uint8_t ReadAltStatus() override { return Status(); }

    void WriteDeviceControl(std::uint8_t value) override
    {
        const bool srst = (value & 0x04) != 0;
        if (in_reset_ && !srst) Reset();
        in_reset_ = srst;
    }

    std::uint16_t ReadData() override
    {
        // Outside IDENTIFY the data register counts up from 1, so a test can
        // tell the order in which words arrived.
        if (!offering_) return ++data_counter_;
        if (word_ < identify_.size()) {
            const std::uint16_t w = identify_[word_++];
            if (word_ == identify_.size() && !endless_data) EndData();
            return w;
        }
        ++extra_words_read_;
        return 0;
    }

    void WriteData(std::uint16_t word) override { written_.push_back(word); }
    bool InterruptLine() override { return false; }
    std::uint64_t NextEventTime() override { return sim::kNever; }
    const char* Kind() const override { return "scripted device"; }

private:
    std::uint8_t Status() const
    {
        if (forced_status) return forced_status(clock_ ? clock_->Now() : 0);
        return status_;
    }

    void ShowSignature()
    {
        regs_[sim::kRegCylinderLow] = 0x14;
        regs_[sim::kRegCylinderHigh] = 0xEB;
    }

    void Abort()
    {
        error_ = 0x04;
        status_ = static_cast<std::uint8_t>(idle_status_ | 0x01);
        if (persona_ == Persona::Packet) ShowSignature();
    }

    void Accept()
    {
        error_ = 0;
        status_ = idle_status_;
    }

    void StartData()
    {
        error_ = 0;
        offering_ = true;
        word_ = 0;
        status_ = identify_drq_status;
    }

    void EndData()
    {
        offering_ = false;
        status_ = status_after_identify.value_or(idle_status_);
    }

    void Reset()
    {
        offering_ = false;
        error_ = 0x01;
        regs_[sim::kRegSectorCount] = 1;
        regs_[sim::kRegSectorNumber] = 1;
        if (persona_ == Persona::Packet) {
            ShowSignature();
            idle_status_ = packet_reset_status;
        } else {
            regs_[sim::kRegCylinderLow] = 0;
            regs_[sim::kRegCylinderHigh] = 0;
        }
        status_ = idle_status_;
    }

    void Execute(std::uint8_t command)
    {
        const bool disk = persona_ == Persona::Disk;
        switch (command) {
        case 0xEC:
            if (disk) StartData(); else Abort();
            break;
        case 0xA1:
            if (!disk) StartData(); else Abort();
            break;
        case 0x08:
            if (!disk) Reset(); else Abort();
            break;
        case 0x91:
            init_drive_head_ = regs_[sim::kRegDriveHead];
            init_sectors_ = regs_[sim::kRegSectorCount];
            if (!disk || refuse_init_parameters) Abort(); else Accept();
            break;
        case 0xC6: {
            const std::uint8_t n = regs_[sim::kRegSectorCount];
            const bool power_of_two = n != 0 && (n & (n - 1)) == 0;
            if (disk && power_of_two && n <= max_multiple) Accept(); else Abort();
            break;
        }
        default:
            Abort();
        }
    }

    Persona persona_;
    const sim::Clock* clock_ = nullptr;
    std::array<std::uint8_t, 8> regs_{};
    std::array<std::uint16_t, 256> identify_{};
    std::uint8_t status_ = 0x50;
    std::uint8_t idle_status_ = 0x50;
    std::uint8_t error_ = 0x01;
    bool in_reset_ = false;
    bool offering_ = false;
    std::size_t word_ = 0;
    std::uint32_t extra_words_read_ = 0;
    std::uint16_t data_counter_ = 0;
    std::vector<std::uint16_t> written_;
    std::vector<std::uint8_t> commands_;
    std::uint8_t init_drive_head_ = 0;
    std::uint8_t init_sectors_ = 0;
};

}  // namespace discovery_test
