/*
 * Stands between the driver and an inner device and spoils one chosen thing from a chosen register
 * access on, then judges how the request ended. Arm sets the fault and its access number; reads of
 * the registers and of the interrupt line still go to the inner device, and their answers are bent
 * once the access is due. fired_ records that the fault has happened, while active_ keeps a
 * lasting one in force until a reset or, for some kinds, the next command. CheckRun then holds the
 * result against the answer of an undisturbed run.
 */
#include "faults.h"

#include <algorithm>
#include <sstream>

namespace faults_test {

std::string FaultName(const Fault& f)
{
    std::ostringstream out;
    switch (f.kind) {
    case FaultKind::CardPulled: out << "card pulled"; break;
    case FaultKind::BusyStuck: out << "BSY stuck"; break;
    case FaultKind::DrqDropped: out << "DRQ dropped once"; break;
    case FaultKind::DrqLost: out << "DRQ lost"; break;
    // The error is printed without padding, so 0x04 appears as "ERR 0x4".
    case FaultKind::Error: out << "ERR 0x" << std::hex << int(f.error); break;
    case FaultKind::CountLarger: out << "byte count larger"; break;
    case FaultKind::CountSmaller: out << "byte count smaller"; break;
    case FaultKind::DirectionFlip: out << "IO bit inverted"; break;
    case FaultKind::InterruptLost: out << "interrupt lost"; break;
    case FaultKind::Spurious: out << "spurious interrupt"; break;
    }
    return out.str();
}

std::vector<Fault> DiskFaults()
{
    // The byte count and direction faults are left out, since they bend registers that have those
    // meanings only in the packet protocol.
    return {{FaultKind::CardPulled},      {FaultKind::BusyStuck},     {FaultKind::DrqDropped},
            {FaultKind::DrqLost},         {FaultKind::Error, 0x04},   {FaultKind::Error, 0x10},
            {FaultKind::Error, 0x40},     {FaultKind::InterruptLost}, {FaultKind::Spurious}};
}

std::vector<Fault> PacketFaults()
{
    // The high nibble of a packet device's error register is the sense key, so these four report
    // keys 1, 3, 5 and 6.
    return {{FaultKind::CardPulled},    {FaultKind::BusyStuck},    {FaultKind::DrqDropped},
            {FaultKind::DrqLost},       {FaultKind::Error, 0x14},  {FaultKind::Error, 0x34},
            {FaultKind::Error, 0x54},   {FaultKind::Error, 0x64},  {FaultKind::CountLarger},
            {FaultKind::CountSmaller},  {FaultKind::DirectionFlip}, {FaultKind::InterruptLost},
            {FaultKind::Spurious}};
}

// --- The fault device ---------------------------------------------------------------

void FaultDevice::Arm(sim::Machine* machine, const Fault& fault, std::uint64_t at)
{
    machine_ = machine;
    fault_ = fault;
    at_ = at;
    // A pulled card is the machine's doing, so the device stays unarmed and passes everything
    // through.
    armed_ = fault.kind != FaultKind::CardPulled;
    // at counts from the start of the machine, while the pull is given as a distance from now. It
    // must not lie below the present count, or the subtraction would wrap.
    if (fault.kind == FaultKind::CardPulled) machine->PullCardAfterAccesses(at - machine->register_accesses());
    CallFrom(armed_ ? at : sim::kNever);
    fired_ = active_ = count_bent_ = reason_bent_ = swallowing_ = false;
    data_bytes_written_ = 0;
}

void FaultDevice::Disarm()
{
    // fired_ is left alone, so it still tells after the end whether the fault took place.
    armed_ = active_ = count_bent_ = reason_bent_ = swallowing_ = spurious_high_ = false;
    CallFrom(sim::kNever);
}

// The card counts an access before it reaches the device: the access under
// way is the count less one.
bool FaultDevice::Due() const { return armed_ && machine_->register_accesses() >= at_ + 1; }

void FaultDevice::Reset()
{
    // A fault that has not fired yet survives a reset and waits for its access.
    if (armed_ && fired_) Disarm();
}

std::uint8_t FaultDevice::Status(std::uint8_t real)
{
    if (!armed_) return real;
    switch (fault_.kind) {
    case FaultKind::BusyStuck:
        if (active_ || Due()) {
            active_ = fired_ = true;
            return real | kBsy;
        }
        break;
    case FaultKind::DrqDropped:
        // Waits for a status that really has DRQ set; otherwise the single drop would be spent on
        // a read where nothing changes.
        if (!fired_ && Due() && (real & kDrq)) {
            fired_ = true;
            return static_cast<std::uint8_t>(real & ~kDrq);
        }
        break;
    case FaultKind::DrqLost:
        if (active_ || Due()) {
            active_ = fired_ = true;
            return static_cast<std::uint8_t>(real & ~kDrq);
        }
        break;
    case FaultKind::Error:
        if (active_ || Due()) {
            active_ = fired_ = true;
            // BSY and DRQ are cleared along with the rest and only DSC is taken from the device,
            // so the driver sees a command that has ended in error.
            return static_cast<std::uint8_t>((real & kDsc) | kDrdy | kErr);
        }
        break;
    default: break;
    }
    return real;
}

std::uint8_t FaultDevice::ReadRegister(int reg)
{
    ++calls_;
    // The inner register is read even when its answer will be replaced, so the device goes through
    // the same steps as without a fault.
    const std::uint8_t real = inner_->ReadRegister(reg);
    if (!armed_) return real;
    switch (reg) {
    case sim::kRegStatus:
        // A status read ends a bent count or reason and lowers a spurious interrupt. Until then
        // repeated reads of those registers agree with each other.
        count_bent_ = reason_bent_ = spurious_high_ = false;
        return Status(real);
    case sim::kRegError:
        return Is(FaultKind::Error) && active_ ? fault_.error : real;
    case sim::kRegSectorCount:
        if (Is(FaultKind::Error) && active_ && sim::AsPacketDevice(inner_.get())) return kReasonStatus;
        if (Is(FaultKind::DirectionFlip) && (reason_bent_ || (!fired_ && Due()))) {
            fired_ = reason_bent_ = true;
            return real ^ kReasonIo;
        }
        return real;
    case sim::kRegCylinderLow:
    case sim::kRegCylinderHigh:
        if ((Is(FaultKind::CountLarger) || Is(FaultKind::CountSmaller)) && !fired_ && Due()) {
            // Whichever half is read first, the whole count is bent at once, so that both halves
            // belong to the same number. 2048 becomes 2560 or 1024; the larger one stops at 0xFFFE
            // to fit 16 bits, and the smaller one is made even.
            const unsigned count = inner_->ReadRegister(sim::kRegCylinderLow) |
                                   inner_->ReadRegister(sim::kRegCylinderHigh) << 8;
            bent_count_ = static_cast<std::uint16_t>(Is(FaultKind::CountLarger) ? std::min(count + 512, 0xFFFEu)
                                                                                 : (count / 2) & ~1u);
            fired_ = count_bent_ = true;
        }
        if (count_bent_) {
            return static_cast<std::uint8_t>(reg == sim::kRegCylinderLow ? bent_count_ : bent_count_ >> 8);
        }
        return real;
    default: return real;
    }
}

void FaultDevice::WriteRegister(int reg, std::uint8_t value)
{
    ++calls_;
    if (reg == sim::kRegStatus) {
        // A reset ends every fault; a new command ends the device's error
        // and a lost DRQ, not a device stuck busy.
        if (value == kDeviceResetCommand || (active_ && !Is(FaultKind::BusyStuck))) Reset();
    }
    inner_->WriteRegister(reg, value);
}

void FaultDevice::WriteDeviceControl(std::uint8_t value)
{
    ++calls_;
    if (value & kSrst) Reset();
    inner_->WriteDeviceControl(value);
}

bool FaultDevice::InterruptLine()
{
    const bool line = inner_->InterruptLine();
    if (Is(FaultKind::InterruptLost)) {
        // A rising edge is one the controller has not seen yet: the card
        // leaves the line alone where it cannot change, and a status read
        // made in place drops it without a look here.
        const bool edge = line && !machine_->interrupt_line();
        // The whole pulse is hidden, not just its edge: swallowing_ lasts until the inner line
        // falls, and later interrupts pass.
        if (!fired_ && edge && Due()) fired_ = swallowing_ = true;
        if (swallowing_) {
            if (line) return false;
            swallowing_ = false;
        }
    }
    if (Is(FaultKind::Spurious) && !fired_ && Due()) {
        // The line rises where the protocol has no interrupt and stays up
        // until the next status read, as INTRQ would: the interrupt
        // controller sees an edge the command never made.
        fired_ = spurious_high_ = true;
    }
    return line || spurious_high_;
}

// --- Checks --------------------------------------------------------------------------

std::vector<std::string> CheckRun(Rig& rig, const sim::Request& r, const sim::RequestSpec& rq, const Expectation& e)
{
    // The rules of every request (completion, manners, time in an entry,
    // the length, the buffer of a write), then the undisturbed answer's.
    std::vector<std::string> failures =
        invariants::CheckRequest(rig.m(), r, rq, nullptr, sim::AsPacketDevice(rig.device->inner()) != nullptr);
    auto fail = [&](std::string text) { failures.push_back(std::move(text)); };
    const std::uint8_t status = r.srb_status();
    const std::uint32_t length = r.data_transfer_length();
    const std::string said = " (" + sim::SrbStatusName(status) + ", " + std::to_string(length) + " bytes)";
    const auto data = r.Data();
    if (status == SRB_STATUS_SUCCESS) {
        if (length != e.length) fail("success with a lowered length" + said);
        if (e.read && data != e.answer) fail("success with other data than the undisturbed answer" + said);
        if (e.write && !e.written()) fail("success but the medium does not hold the data" + said);
        // Catches a success reported before the device was given all the data, even if the medium
        // happens to hold the right bytes.
        if (e.write && rig.device->data_bytes_written() < e.sent_bytes) {
            fail("success but the device received " + std::to_string(rig.device->data_bytes_written()) +
                 " bytes" + said);
        }
    }
    // A shortened read still vouches for its first length bytes, whatever the status, so these
    // must match the start of the full answer.
    if (e.read && length < e.length &&
        !std::equal(data.begin(), data.begin() + length, e.answer.begin())) {
        fail("the lowered length covers bytes that never arrived" + said);
    }
    // A read has only its command packets to send; more than that means data went out in the wrong
    // direction.
    if (e.read && rig.device->data_bytes_written() > e.packet_bytes) {
        fail("a read sent " + std::to_string(rig.device->data_bytes_written()) + " bytes to the device" + said);
    }
    return failures;
}

}  // namespace faults_test
