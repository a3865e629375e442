/*
 * Builds simulated machines around the driver, turns fuzzer bytes into requests and events, and
 * aborts with a report when a rule is broken. A Rig wraps the device in a meter, creates the
 * machine and loads the driver; RunChecked then sends one request and judges its outcome, and
 * CheckQuiet judges steps that send none. PlaySequence strings such steps together on a machine
 * picked by ChooseMachine. Bytes are drawn from one Input in a fixed order, so changing that order
 * changes what a stored input means.
 */
#include "fuzz/harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

namespace fuzz {

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Disk: return "disk";
    case Kind::CdRom: return "CD-ROM";
    case Kind::Optical: return "optical drive";
    case Kind::Tape: return "tape";
    }
    return "?";
}

// The count is worked out beside the array because only its definition here gives the size;
// callers pass it to Pick to choose a string.
const char* const kOptionStrings[] = {"", "noint", "pio", "mmio", "mmio noint", "pio noint", "nomult", "mult=4"};
const std::size_t kOptionStringCount = sizeof kOptionStrings / sizeof kOptionStrings[0];

namespace {

// The disk image is 256 * 512 = 128 KiB, and the CD and optical image 32 * 2048 = 64 KiB.
constexpr std::uint32_t kDiskSectors = 256;
constexpr std::uint32_t kCdBlocks = 32;
constexpr std::uint32_t kBlock = 2048;

// The same seed gives the same bytes on each run, since the standard fixes the mt19937 sequence; a
// replayed input therefore meets the same medium.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return bytes;
}

// Images are made once; each machine gets its own copy to write on.
const std::vector<std::uint8_t>& Image(Kind kind)
{
    // All three images are made on the first call, whichever kind it asks for, and live until the
    // program ends, so stores may keep pointers to them.
    static const std::vector<std::uint8_t> disk = Pattern(std::size_t{kDiskSectors} * 512, 1);
    static const std::vector<std::uint8_t> cd = Pattern(std::size_t{kCdBlocks} * kBlock, 2);
    static const std::vector<std::uint8_t> tape =
        sim::MakeTapImage({Pattern(512, 3), Pattern(1024, 4), {}, Pattern(512, 5), {}});
    switch (kind) {
    case Kind::Disk: return disk;
    case Kind::Tape: return tape;
    default: return cd;
    }
}

sim::PacketSetup FastPacket()
{
    sim::PacketSetup setup;
    setup.timing.command_busy_us = 20;
    setup.timing.block_busy_us = 10;
    setup.max_block_bytes = kBlock;
    setup.tape_position_us = 2000;
    return setup;
}

// Opcodes the driver or the models treat apart, picked most of the time.
constexpr std::uint8_t kOpcodes[] = {
    0x00, 0x01, 0x03, 0x04, 0x08, 0x0A, 0x0B, 0x10, 0x11, 0x12, 0x15, 0x19, 0x1A, 0x1B, 0x1E, 0x25,
    0x28, 0x2A, 0x2B, 0x2E, 0x2F, 0x34, 0x35, 0x42, 0x43, 0x46, 0x4A, 0x51, 0x55, 0x5A, 0xA8, 0xAA,
    0xB9, 0xBA, 0xBB, 0xBD, 0xBE, 0x5C, 0x53, 0xA1, 0x23, 0x44, 0x45, 0x47, 0x4B, 0x4E, 0xA5, 0x1D,
};

// Sizes cluster around block boundaries, such as 511, 512 and 513. As transfer lengths, 65537 and
// 131072 are cut to 65536 later; as record byte counts they stay whole.
constexpr std::uint32_t kLengths[] = {0,    1,    2,    3,    4,    8,    12,   18,   20,   24,    28,    36,
                                      255,  256,  511,  512,  513,  1024, 2047, 2048, 2049, 2352,  2353,  4096,
                                      4704, 6144, 8192, 16384, 32768, 65534, 65535, 65536, 65537, 131072};
constexpr std::uint32_t kMaximumTransfer = 0x10000;
// 18 is listed three times to make it more likely. 13 and 14 straddle the room WriteSenseData
// needs for bytes 0 to 13.
constexpr std::uint32_t kSenseLengths[] = {18, 18, 18, 0, 1, 2, 8, 13, 14, 17, 19, 32, 255};

// An image shared by every machine until one writes it: copying 128 KiB
// per input would cost more than the load of the driver.
class SharedImageStore : public sim::BlockStore {
public:
    // Keeps only a pointer, so the image must outlive the store.
    explicit SharedImageStore(const std::vector<std::uint8_t>& image) : image_(&image) {}
    std::uint64_t Size() const override { return image_->size(); }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        const std::uint8_t* bytes = Bytes(offset, length);
        // Bytes gives null for an empty range as well as a bad one. A zero-length read still
        // succeeds up to and including the end of the image, and leaves the buffer alone.
        if (bytes == nullptr) return length == 0 && offset <= image_->size();
        std::memcpy(buffer, bytes, length);
        return true;
    }
    bool Write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        // Comparing the length with what remains after the offset avoids an overflow that adding
        // the two could cause.
        if (offset > image_->size() || length > image_->size() - offset) return false;
        // An empty own_ means the store still reads the shared image. The first write copies it
        // whole, so other machines never see the change; a pointer handed out by View before that
        // keeps showing the old bytes.
        if (own_.empty()) own_ = *image_;
        if (length) std::memcpy(own_.data() + offset, buffer, length);
        return true;
    }
    const std::uint8_t* View(std::uint64_t offset, std::size_t length) override { return Bytes(offset, length); }

private:
    const std::uint8_t* Bytes(std::uint64_t offset, std::size_t length) const
    {
        if (length == 0 || offset > image_->size() || length > image_->size() - offset) return nullptr;
        return (own_.empty() ? image_->data() : own_.data()) + offset;
    }

    const std::vector<std::uint8_t>* image_;
    std::vector<std::uint8_t> own_;
};

}  // namespace

std::unique_ptr<sim::BlockStore> MakeMedium(Kind kind) { return std::make_unique<SharedImageStore>(Image(kind)); }

// Each call makes a new model on a new store, with short busy times so that little simulated time
// goes into waiting.
std::unique_ptr<sim::AtaBusDevice> MakeModel(Kind kind)
{
    switch (kind) {
    case Kind::Disk: {
        sim::DiskSetup setup;
        setup.timing.command_busy_us = 20;
        setup.timing.block_busy_us = 10;
        return sim::MakeAtaDisk(MakeMedium(kind), setup);
    }
    case Kind::CdRom: return sim::MakeCdRom(MakeMedium(kind), FastPacket(), sim::CdImageFormat::Cooked2048);
    case Kind::Optical: return sim::MakeOpticalDrive(MakeMedium(kind), FastPacket(), kBlock);
    case Kind::Tape: return sim::MakeTapeDrive(MakeMedium(kind), FastPacket());
    }
    return nullptr;
}

// --- The hostile device --------------------------------------------------------------

std::uint8_t HostileDevice::ReadRegister(int reg)
{
    if (stand_in_) return stand_in_->ReadRegister(reg);
    // Fallback values for when the input has run out. They describe a consistent device: with idle
    // words left, the interrupt reason is 2 (data in) and the byte count 0x0200; with none left,
    // the reason is 3 (status) and the count 0. Drive/head echoes the last value written, which
    // the driver's selection check relies on.
    std::uint8_t idle = 0;
    switch (reg) {
    case sim::kRegStatus: idle = IdleStatus(); break;
    case sim::kRegSectorCount: idle = idle_words_ != 0 ? 0x02 : 0x03; break;  // data in, or status
    case sim::kRegCylinderHigh: idle = idle_words_ != 0 ? 0x02 : 0x00; break;  // 512 bytes
    case sim::kRegDriveHead: idle = drive_head_; break;
    default: break;
    }
    const std::uint8_t value = in_.Byte(idle);
    if (reg == sim::kRegStatus) {
        // Reading status takes the interrupt away; another may follow.
        line_ = false;
        // Cancels an interrupt that was scheduled but not yet raised. MaybeInterrupt does nothing
        // unless both line_ and raise_at_ are clear, so this must come first.
        raise_at_ = sim::kNever;
        MaybeInterrupt();
    }
    return value;
}

// Of the registers, only drive/head is remembered, and only a write at the status offset, which is
// the command register, starts anything.
void HostileDevice::WriteRegister(int reg, std::uint8_t value)
{
    if (stand_in_) return stand_in_->WriteRegister(reg, value);
    if (reg == sim::kRegDriveHead) drive_head_ = value;
    if (reg != sim::kRegStatus) return;
    // With no input left to choose events, a command gets a fixed course: an optional data block
    // and one interrupt after kIdleCommandUs. This lets a request still in progress come to an
    // end.
    if (in_.empty()) {
        // Commands that move data get their block; the rest end at once.
        constexpr std::uint8_t kDataCommands[] = {0xEC, 0xA1, 0xA0, 0x20, 0x21, 0xC4, 0x30, 0x31, 0xC5};
        const bool data = std::find(std::begin(kDataCommands), std::end(kDataCommands), value) !=
                          std::end(kDataCommands);
        idle_words_ = data ? kIdleBlockWords : 0;
        if (!line_ && clock_ != nullptr) raise_at_ = clock_->Now() + kIdleCommandUs;
        return;
    }
    MaybeInterrupt();
}

std::uint16_t HostileDevice::ReadData()
{
    if (stand_in_) return stand_in_->ReadData();
    Words(1);
    return in_.Word(0);
}

void HostileDevice::WriteData(std::uint16_t word)
{
    if (stand_in_) return stand_in_->WriteData(word);
    Words(1);
}

void HostileDevice::ReadDataBlock(std::uint8_t* bytes, std::size_t n)
{
    if (stand_in_) return stand_in_->ReadDataBlock(bytes, n);
    Words(n);
    // The count n is in 16-bit words, so the buffer must hold 2 * n bytes: 512 for n = 256.
    for (std::size_t i = 0; i < 2 * n; ++i) bytes[i] = in_.Byte(0);
}

void HostileDevice::WriteDataBlock(const std::uint8_t* bytes, std::size_t n)
{
    if (stand_in_) return stand_in_->WriteDataBlock(bytes, n);
    Words(n);
}

// Draws one byte, and only when no interrupt is up or scheduled. An even byte means none; an odd
// one sets the delay: 1 gives 1 us, 3 gives 41 us and 255 gives 1 + 127 * 40 = 5081 us.
void HostileDevice::MaybeInterrupt()
{
    if (in_.empty() || line_ || raise_at_ != sim::kNever || clock_ == nullptr) return;
    const std::uint8_t d = in_.Byte();
    if (d & 1) raise_at_ = clock_->Now() + 1 + static_cast<std::uint64_t>(d >> 1) * 40;
}

// The line rises when it is first polled at or after raise_at_, not by an event of its own. It
// then stays up until ReadRegister serves a status read.
bool HostileDevice::InterruptLine()
{
    if (stand_in_) return stand_in_->InterruptLine();
    if (!line_ && clock_ != nullptr && clock_->Now() >= raise_at_) {
        line_ = true;
        raise_at_ = sim::kNever;
    }
    return line_;
}

// --- Machines -------------------------------------------------------------------------

sim::MachineConfig Config(const std::string& options)
{
    sim::MachineConfig cfg;
    cfg.port.arguments = options;
    return cfg;
}

Rig::Rig(sim::MachineConfig config, std::unique_ptr<sim::AtaBusDevice> device,
         const std::function<void(sim::Machine&)>& before_load)
{
    // The raw meter pointer is taken before ownership moves on to the machine, so it is usable
    // only while the machine keeps the device. Without a device there is no meter, which
    // RunChecked allows for.
    if (device) {
        auto wrapper = std::make_unique<invariants::Meter>(std::move(device));
        meter = wrapper.get();
        device = std::move(wrapper);
    }
    // PCATA_FUZZ_TRACE=N: keep the register trace and show its last N
    // events with a broken rule (to study one input; it slows every run).
    if (std::getenv("PCATA_FUZZ_TRACE") != nullptr) config.trace = true;
    // The entry-point bound is the driver's own waits; what each register
    // access costs on the bus (which a hostile window speed can make
    // anything) is the bus model's, and is left out here.
    config.bus.enabled = false;
    machine = std::make_unique<sim::Machine>(std::move(config), std::move(device));
    // Runs when the machine exists but the driver has not loaded, so changes made here are already
    // in place at discovery.
    if (before_load) before_load(*machine);
    load = machine->Load();
}

// --- Requests ------------------------------------------------------------------------

std::size_t CdbLengthOf(std::uint8_t opcode)
{
    // The top three bits of an opcode are its SCSI command group: 0x28 >> 5 is 1, giving 10 bytes,
    // and 0xA8 >> 5 is 5, giving 12. Groups without a standard length get 12 as well.
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 12;
    }
}

// Single bytes steer several choices through separate bit fields, and rarer shapes need a whole
// nibble set: another function or another address each comes up for 1 value in 16.
sim::RequestSpec ArbitraryRequest(Input& in)
{
    sim::RequestSpec rq;
    const std::uint8_t shape = in.Byte();
    // Function and address: mostly a SCSI command to the one device.
    if ((shape & 0x0F) == 0x0F) {
        constexpr std::uint8_t kFunctions[] = {SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_DEVICE,
                                               SRB_FUNCTION_RESET_BUS,     SRB_FUNCTION_FLUSH,
                                               SRB_FUNCTION_SHUTDOWN,      0x02,
                                               0x03,                       0x20};
        rq.function = in.From(kFunctions);
    }
    if ((shape & 0xF0) == 0xF0) {
        rq.path_id = in.Byte() & 3;
        rq.target_id = in.Byte() & 7;
        rq.lun = in.Byte() & 7;
    }
    const std::uint8_t op = in.Byte();
    // Values below 0xC0 (192 of 256) pick from the 48 listed opcodes, four values for each; the
    // others draw a further byte that may be any opcode.
    const std::uint8_t opcode = op < 0xC0 ? kOpcodes[op % std::size(kOpcodes)] : in.Byte();
    const std::uint8_t len = in.Byte();
    // With the top bit set the length is 1 to 16 whatever the opcode, so a READ(10) may come with
    // a 6-byte CDB (0x85). It is at least 1, which the write to cdb[0] needs.
    const std::size_t cdb_length = (len & 0x80) ? 1 + (len & 0x0F) : CdbLengthOf(opcode);
    rq.cdb.assign(cdb_length, 0);
    rq.cdb[0] = opcode;
    for (std::size_t i = 1; i < cdb_length; ++i) rq.cdb[i] = in.Byte();

    const std::uint8_t sizes = in.Byte();
    switch (sizes & 3) {
    case 0: rq.flags = SRB_FLAGS_DATA_IN; break;
    case 1: rq.flags = SRB_FLAGS_DATA_OUT; break;
    case 2: rq.flags = SRB_FLAGS_NO_DATA_TRANSFER; break;
    default: rq.flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT; break;
    }
    if (sizes & 4) {
        rq.transfer_length = in.Word();
        if (sizes & 8) rq.transfer_length |= static_cast<std::uint32_t>(in.Byte() & 1) << 16;
    } else {
        rq.transfer_length = in.From(kLengths);
    }
    // The port refuses a request over the driver's MaximumTransferLength
    // (64 KiB) before the driver sees it, as a class driver splits longer ones.
    rq.transfer_length = std::min<std::uint32_t>(rq.transfer_length, kMaximumTransfer);
    // A null buffer is paired only with a nonzero length, where it contradicts the request.
    if ((sizes & 0x30) == 0x30 && rq.transfer_length != 0) rq.null_data_buffer = true;
    rq.sense_length = in.From(kSenseLengths);
    // Prior contents matter because WriteSenseData leaves the bytes it does not set as they were.
    if (sizes & 0x40) rq.sense_initial = in.Bytes(rq.sense_length);
    // What a write sends (or a buffer holds before a read): the fuzzer's
    // bytes, then a pattern that shows where it stops.
    const std::size_t given = std::min<std::size_t>(rq.transfer_length, in.Byte() * 4u);
    // At most 255 * 4 = 1020 bytes come from the input. Without the data-out flag the resize also
    // cuts: 40 given bytes are padded with 0xA5 to 64, while 400 are shortened to 64.
    rq.data_out = in.Bytes(given);
    if (!(rq.flags & SRB_FLAGS_DATA_OUT)) {
        rq.data_out.resize(std::min<std::size_t>(rq.transfer_length, 64), 0xA5);
    }
    const std::uint8_t record = in.Byte();
    // Bit 7 clear attaches a record, bit 6 makes its byte count agree with the transfer length,
    // and bit 5 takes a time-out of 1 to 32 seconds from the low five bits.
    rq.has_record = (record & 0x80) == 0;
    rq.record_byte_count = (record & 0x40) ? rq.transfer_length : in.From(kLengths);
    // The port's time-out in seconds; never none: a request the device never
    // ends waits for it (the driver keeps no clock of its own).
    if (record & 0x20) rq.record_timeout[0] = rq.record_timeout[1] = 1 + (record & 0x1F);
    return rq;
}

std::string Describe(const sim::RequestSpec& rq)
{
    std::ostringstream out;
    // The int casts make the byte-sized fields print as numbers instead of characters.
    out << "function 0x" << std::hex << int(rq.function) << " " << std::dec << int(rq.path_id) << ":"
        << int(rq.target_id) << ":" << int(rq.lun) << " CDB";
    for (std::uint8_t b : rq.cdb) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", b);
        out << hex;
    }
    out << " flags 0x" << std::hex << rq.flags << std::dec << " length " << rq.transfer_length << " sense "
        << rq.sense_length << (rq.null_data_buffer ? " null buffer" : "") << (rq.has_record ? "" : " no record")
        << " record count " << rq.record_byte_count;
    return out.str();
}

void Report(const std::string& what, const std::vector<std::string>& failures)
{
    std::fprintf(stderr, "\n== broken rule after %s\n", what.c_str());
    for (const std::string& f : failures) std::fprintf(stderr, "   %s\n", f.c_str());
    std::fflush(stderr);
    // Aborting is what makes libFuzzer count the input as a crash and keep it; control does not
    // return to the caller.
    std::abort();
}

std::shared_ptr<sim::Request> RunChecked(Rig& rig, const sim::RequestSpec& rq, const std::string& what)
{
    // The meter is started and the longest entry time cleared before the run, so the checks
    // measure this request and not the steps before it.
    if (rig.meter) rig.meter->Start();
    rig.m().ClearLongestEntry();
    auto r = rig.m().Run(rq, invariants::kRunLimitUs);
    const auto failures =
        invariants::CheckRequest(rig.m(), *r, rq, rig.meter ? &rig.meter->traffic() : nullptr, rig.packet());
    if (!failures.empty()) {
        if (const char* shown = std::getenv("PCATA_FUZZ_TRACE")) {
            const auto& events = rig.m().trace().events();
            // Clamped to the number of events, so the start index cannot wrap: 50 asked of 200
            // events prints 150 to 199. Text that is not a number reads as 0 and prints none.
            const std::size_t n = std::min<std::size_t>(events.size(), std::strtoul(shown, nullptr, 10));
            for (std::size_t i = events.size() - n; i < events.size(); ++i) {
                std::fprintf(stderr, "%s\n", sim::FormatEvent(events[i]).c_str());
            }
        }
        Report(what + ": " + Describe(rq), failures);
    }
    return r;
}

// The longest entry time covers everything since it was last cleared, so callers clear it before
// the step they want judged. A time equal to the limit passes.
void CheckQuiet(Rig& rig, const std::string& what)
{
    std::vector<std::string> failures;
    for (const std::string& v : rig.m().violations()) failures.push_back("violation: " + v);
    if (rig.m().longest_entry_us() > invariants::kLongestEntryUs) {
        failures.push_back("an entry point took " + std::to_string(rig.m().longest_entry_us()) + " us");
    }
    if (!failures.empty()) Report(what, failures);
}

// --- Sequences -------------------------------------------------------------------------

namespace {
constexpr std::size_t kMaxSteps = 24;
}  // namespace

MachineChoice ChooseMachine(Input& in)
{
    MachineChoice choice;
    choice.kind = in.From(kKinds);
    choice.options = kOptionStrings[in.Pick(kOptionStringCount)];
    choice.name = std::string(KindName(choice.kind)) + " \"" + choice.options + "\"";
    return choice;
}

// Steps run until the input is empty or kMaxSteps is reached. Actions 0 to 5 disturb the machine,
// and the other ten of 16 send an ordinary request. The rig must have been built with a device,
// since the medium step goes through its meter.
void PlaySequence(Input& in, Rig& rig, const MachineChoice& choice, const std::function<void(const Step&)>& after)
{
    static const bool verbose = std::getenv("PCATA_FUZZ_VERBOSE") != nullptr;
    for (std::size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        Step done;
        done.what = choice.name + ", step " + std::to_string(step);
        const std::string& what = done.what;
        std::shared_ptr<sim::Request> request;
        const std::uint8_t action = in.Byte();
        if (verbose) std::fprintf(stderr, "%s: action %d\n", what.c_str(), action % 16);
        rig.m().ClearLongestEntry();
        switch (action % 16) {
        case 0: {  // time passes
            // Up to 65535 * 100 = 6,553,500 us pass in one step.
            rig.m().RunFor(std::uint64_t{in.Word()} * 100);
            CheckQuiet(rig, what + ": time passing");
            break;
        }
        case 1: {  // the medium goes or comes
            // The model sits behind the meter, hence inner(). A null medium takes the old one out;
            // inserting makes a new store, so earlier writes are gone.
            if (auto* packet = sim::AsPacketDevice(rig.meter->inner())) {
                packet->ChangeMedium(in.Bit() ? nullptr : MakeMedium(choice.kind));
            } else if (auto* disk = sim::AsDisk(rig.meter->inner())) {
                if (in.Bit()) {
                    disk->RemoveMedium();
                } else {
                    disk->InsertMedium(MakeMedium(choice.kind));
                }
            }
            break;
        }
        case 2:
            done.entry_result = rig.m().CallResetBus(in.Byte() & 1);
            CheckQuiet(rig, what + ": bus reset");
            break;
        // 0x40 is the bit that asks the driver to leave the device alone. It stays as set for
        // later steps until this action comes up again.
        case 3: rig.m().SetGlobalState(in.Bit() ? 0x40 : 0); break;
        case 4: {
            // The card pulled for one request, then back. (Left out for
            // longer, each bus reset of a disk polls the floating bus a
            // million times before it gives up, which would slow every run
            // that finds it; the fault walks pull the card at every access.)
            rig.m().SetCardPresent(false);
            const sim::RequestSpec rq = ArbitraryRequest(in);
            request = RunChecked(rig, rq, what + " with the card pulled");
            rig.m().SetCardPresent(true);
            break;
        }
        case 5:
            done.entry_result = rig.m().CallAdapterState(in.Bit());
            CheckQuiet(rig, what + ": adapter state");
            break;
        default: {
            const sim::RequestSpec rq = ArbitraryRequest(in);
            request = RunChecked(rig, rq, what);
            break;
        }
        }
        // A borrowed pointer, null for steps that sent no request. The shared pointer ends with
        // the step, so the callback must not keep it.
        done.request = request.get();
        if (after) after(done);
    }
}

}  // namespace fuzz
