// The trace: what it records, what it costs when off, and the decoders.
#include "fake_miniport.h"

namespace {

// Checks what the trace records and how codes and events turn into text. One test loads a machine,
// shows that nothing is kept before Enable, then makes a stall and some register accesses and
// finds them again by register, by position and as formatted text. The other needs no machine and
// passes fixed codes and hand-built events straight to the decoders.
class TraceTest : public fake::Port {};

TEST_F(TraceTest, RecordsDecodedRegisterAccessesOnlyWhenEnabled)
{
    sim::Machine& m = Loaded();
    EXPECT_TRUE(m.trace().events().empty());  // off unless asked for
    ScsiPortReadPortUchar(ext()->command + 7);
    EXPECT_TRUE(m.trace().events().empty());

    m.trace().Enable();
    dev->status = 0x58;
    ScsiPortStallExecution(10);
    ScsiPortWritePortUchar(ext()->command + 7, 0xA0);
    ScsiPortReadPortUchar(ext()->command + 7);
    ScsiPortReadPortUchar(ext()->control);
    ScsiPortWritePortUchar(ext()->command + 1, 0x00);
    EXPECT_EQ(m.trace().Writes(sim::Reg::Command), std::vector<std::uint32_t>{0xA0});
    EXPECT_EQ(m.trace().Reads(sim::Reg::Status), std::vector<std::uint32_t>{0x58});
    // The same value read through the control block is filed under its own register, so the Status
    // list above holds one entry and not two.
    EXPECT_EQ(m.trace().Reads(sim::Reg::AltStatus), std::vector<std::uint32_t>{0x58});
    EXPECT_EQ(m.trace().Writes(sim::Reg::Features), std::vector<std::uint32_t>{0x00});
    // Event 0 is the stall and 1 the command write, as the read made before Enable left nothing.
    // The time is 10 because only the stall moved the clock.
    const sim::Event& status = m.trace().events()[2];
    EXPECT_EQ(status.time_us, 10u);
    const std::string line = sim::FormatEvent(status);
    EXPECT_NE(line.find("Status"), std::string::npos) << line;
    EXPECT_NE(line.find("DRDY DSC DRQ"), std::string::npos) << line;
}

TEST(TraceDecoders, NameBitsPhasesStatusesAndSenseKeys)
{
    // Names run from the highest bit down: 0x58 is 0x40 + 0x10 + 0x08.
    EXPECT_EQ(sim::DecodeStatus(0x58), "DRDY DSC DRQ");
    EXPECT_EQ(sim::DecodeStatus(0x00), "-");
    EXPECT_EQ(sim::DecodeStatus(0x81), "BSY ERR");
    EXPECT_EQ(sim::DecodeAtaError(0x04), "ABRT");
    EXPECT_EQ(sim::DecodeAtaError(0x50), "UNC IDNF");
    // Bit 0 tells command from data and bit 1 gives the direction, so all four combinations are
    // covered.
    EXPECT_EQ(sim::DecodeInterruptReason(0x01), "packet");
    EXPECT_EQ(sim::DecodeInterruptReason(0x02), "data-in");
    EXPECT_EQ(sim::DecodeInterruptReason(0x00), "data-out");
    EXPECT_EQ(sim::DecodeInterruptReason(0x03), "status");
    EXPECT_EQ(sim::SrbStatusName(SRB_STATUS_SUCCESS), "SUCCESS");
    // 0x80 is a flag on top of the status 0x04, and both are named.
    EXPECT_EQ(sim::SrbStatusName(0x84), "ERROR+AUTOSENSE_VALID");
    EXPECT_EQ(sim::SrbStatusName(SRB_STATUS_SELECTION_TIMEOUT), "SELECTION_TIMEOUT");
    EXPECT_EQ(sim::SrbStatusName(0x3E), "0x3E");
    EXPECT_EQ(sim::SenseKeyName(0x05), "ILLEGAL REQUEST");
    EXPECT_EQ(sim::SenseKeyName(0x26), "UNIT ATTENTION");  // the low nibble is the key
    sim::Event violation;
    violation.kind = sim::EventKind::Violation;
    violation.text = "x";
    EXPECT_NE(sim::FormatEvent(violation).find("VIOLATION: x"), std::string::npos);
    sim::Event block;
    block.kind = sim::EventKind::BlockRead;
    block.reg = sim::Reg::Data;
    block.width = 32;
    // The count is printed as it stands, not scaled by the width.
    block.count = 512;
    EXPECT_NE(sim::FormatEvent(block).find("x512 (32-bit block)"), std::string::npos);
}

}  // namespace
