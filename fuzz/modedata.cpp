// Mode data from both sides: a packet device whose MODE SENSE answers (of
// any length the fuzzer picks, with any bytes) come from the fuzzer, and
// MODE SELECT parameter lists of any length and content from the caller.
// The driver reshapes both in its 512-byte mode buffer.
#include "fuzz/harness.h"

namespace {

constexpr std::size_t kMaxSteps = 12;

// Forwards to a packet model; while the command in progress is a MODE
// SENSE(10) (the only form the driver sends), the data words read are the
// fuzzer's bytes for as long as they last. It bends only data and watches
// only commands and data, which are always calls: the model's registers
// are shown as they are.
class ModeBender : public sim::AtaBusDevice {
public:
    ModeBender(std::unique_ptr<sim::AtaBusDevice> inner, fuzz::Input& in) : inner_(std::move(inner)), in_(in)
    {
        ShowThrough(*inner_);
    }
    sim::AtaBusDevice* inner() { return inner_.get(); }

    void AttachClock(const sim::Clock* clock) override { inner_->AttachClock(clock); }
    std::uint8_t ReadRegister(int reg) override { return inner_->ReadRegister(reg); }
    void WriteRegister(int reg, std::uint8_t value) override
    {
        if (reg == sim::kRegStatus) {
            packet_next_ = value == invariants::kPacketCommand;
            sensing_ = false;
        }
        inner_->WriteRegister(reg, value);
    }
    std::uint8_t ReadAltStatus() override { return inner_->ReadAltStatus(); }
    void WriteDeviceControl(std::uint8_t value) override { inner_->WriteDeviceControl(value); }
    std::uint16_t ReadData() override
    {
        const std::uint16_t w = inner_->ReadData();
        return sensing_ ? in_.Word(w) : w;
    }
    void WriteData(std::uint16_t word) override
    {
        Packet(static_cast<std::uint8_t>(word));
        inner_->WriteData(word);
    }
    void ReadDataBlock(std::uint8_t* bytes, std::size_t n) override
    {
        inner_->ReadDataBlock(bytes, n);
        if (sensing_) {
            for (std::size_t i = 0; i < 2 * n; ++i) bytes[i] = in_.Byte(bytes[i]);
        }
    }
    void WriteDataBlock(const std::uint8_t* bytes, std::size_t n) override
    {
        if (n != 0) Packet(bytes[0]);
        inner_->WriteDataBlock(bytes, n);
    }
    bool InterruptLine() override { return inner_->InterruptLine(); }
    std::uint64_t NextEventTime() override { return inner_->NextEventTime(); }
    const char* Kind() const override { return inner_->Kind(); }

private:
    void Packet(std::uint8_t first)
    {
        if (!packet_next_) return;
        packet_next_ = false;
        sensing_ = first == SCSIOP_MODE_SENSE10;
    }

    std::unique_ptr<sim::AtaBusDevice> inner_;
    fuzz::Input& in_;
    bool packet_next_ = false;
    bool sensing_ = false;
};

std::uint32_t Length(fuzz::Input& in)
{
    constexpr std::uint32_t kLengths[] = {0, 1, 4, 7, 8, 9, 10, 11, 12, 13, 16, 20, 24, 28, 36, 42,
                                          255, 256, 300, 504, 505, 508, 509, 512, 513, 1024, 65535};
    return in.Bit() ? in.Word() % 1100 : in.From(kLengths);
}

sim::RequestSpec ModeSense(fuzz::Input& in, bool six)
{
    sim::RequestSpec rq;
    const std::uint8_t page = in.Byte();
    const std::uint8_t byte1 = in.Byte() & 0x08;  // DBD
    rq.flags = SRB_FLAGS_DATA_IN;
    rq.transfer_length = Length(in);
    const std::uint16_t allocation = in.Bit() ? static_cast<std::uint16_t>(rq.transfer_length) : in.Word();
    if (six) {
        rq.cdb = {SCSIOP_MODE_SENSE6, byte1, page, 0, static_cast<std::uint8_t>(allocation), 0};
    } else {
        rq.cdb = {SCSIOP_MODE_SENSE10, byte1, page, 0, 0, 0, 0, static_cast<std::uint8_t>(allocation >> 8),
                  static_cast<std::uint8_t>(allocation), 0};
        // The 10-byte form in a 12-byte CDB is reshaped otherwise.
        if (in.Bit()) rq.cdb.resize(12, 0);
    }
    rq.data_out.assign(std::min<std::uint32_t>(rq.transfer_length, 64), 0xA5);
    return rq;
}

sim::RequestSpec ModeSelect(fuzz::Input& in, bool six)
{
    sim::RequestSpec rq;
    const std::uint8_t byte1 = in.Byte() & 0x11;  // PF, SP
    rq.flags = SRB_FLAGS_DATA_OUT;
    rq.transfer_length = Length(in);
    const std::uint16_t list = in.Bit() ? static_cast<std::uint16_t>(rq.transfer_length) : in.Word();
    if (six) {
        rq.cdb = {SCSIOP_MODE_SELECT6, byte1, 0, 0, static_cast<std::uint8_t>(list), 0};
    } else {
        rq.cdb = {SCSIOP_MODE_SELECT10, byte1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(list >> 8),
                  static_cast<std::uint8_t>(list), 0};
    }
    rq.data_out = in.Bytes(rq.transfer_length);
    return rq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint8_t setup = in.Byte();
    const fuzz::Kind kind = (setup & 3) == 0 ? fuzz::Kind::Optical : (setup & 3) == 1 ? fuzz::Kind::Tape
                                                                                     : fuzz::Kind::CdRom;
    sim::MachineConfig cfg = fuzz::Config(fuzz::kOptionStrings[(setup >> 2) % fuzz::kOptionStringCount]);
    constexpr std::uint16_t kVersions[] = {0x040A, 0x0459, 0x045A, 0x0500};
    cfg.services.config_manager_version = kVersions[setup >> 6];
    auto bender = std::make_unique<ModeBender>(fuzz::MakeModel(kind), in);
    ModeBender* bent = bender.get();
    fuzz::Rig rig(std::move(cfg), std::move(bender));
    const std::string machine = std::string(fuzz::KindName(kind)) + " with fuzzed mode data";
    fuzz::CheckQuiet(rig, "the load of a " + machine);
    sim::DeviceFaults* faults = sim::MutableFaults(bent->inner());

    for (std::size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const std::string what = machine + ", step " + std::to_string(step);
        const std::uint8_t action = in.Byte();
        // How many bytes more or fewer than asked the device offers.
        if (faults) faults->data_bytes_delta = (action & 0x80) ? static_cast<int>(in.Byte()) * 4 - 128 : 0;
        sim::RequestSpec rq;
        switch (action & 7) {
        case 0:
        case 1: rq = ModeSense(in, true); break;
        case 2:
        case 3: rq = ModeSense(in, false); break;
        case 4: rq = ModeSelect(in, true); break;
        case 5: rq = ModeSelect(in, false); break;
        case 6:  // INQUIRY: the version byte the error-recovery page rule looks at
            rq.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 36, 0};
            rq.flags = SRB_FLAGS_DATA_IN;
            rq.transfer_length = 36;
            break;
        default:  // a read at the block length the mode data left
            rq.cdb = {SCSIOP_READ10, 0, 0, 0, 0, 1, 0, 0, 1, 0};
            rq.flags = SRB_FLAGS_DATA_IN;
            rq.transfer_length = in.Bit() ? 2048 : 512;
            break;
        }
        fuzz::RunChecked(rig, rq, what);
    }
    return 0;
}
