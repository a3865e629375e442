// The socket controller and the Windows 9x services, as the driver reaches
// them through the platform functions.
#include "fake_miniport.h"

namespace {

using fake::hooks;
using fake::Joined;

// Runs the driver's platform functions against a simulated machine and compares their answers with
// its description. Each test fills a MachineConfig, loads it and then calls the functions. The
// machine keeps state between calls, such as the place in the chip information sequence and the
// lists of recorded writes and calls, so the order of calls inside a test matters. Some tests
// change m.config() after loading and expect the next call to follow the change. A test that loads
// a further machine puts the hooks back to their defaults first.
class Platform : public fake::Port {
protected:
    // Selects the register on every call and leaves it selected, so a later read of port 0x3E0 can
    // be checked against the same index.
    static UCHAR Reg(UCHAR index)
    {
        PlatformWriteControllerPort(0x3E0, index);
        return PlatformReadControllerPort(0x3E1);
    }
    static void SetReg(UCHAR index, UCHAR value)
    {
        PlatformWriteControllerPort(0x3E0, index);
        PlatformWriteControllerPort(0x3E1, value);
    }
};

TEST_F(Platform, SocketControllerKindsAnswerAsTheirChipsDo)
{
    struct Case {
        sim::SocketControllerKind kind;
        UCHAR index_port, identification, info1, info2;
    };
    // info1 and info2 are what the first and second read of register 0x1F give. For Cirrus the top
    // two bits go from set (0xE2) to clear (0x22). With no controller even the index port reads
    // 0xFF.
    const Case cases[] = {
        {sim::SocketControllerKind::Cirrus, 0x1F, 0x82, 0xE2, 0x22},
        {sim::SocketControllerKind::IntelOnly, 0x1F, 0x82, 0x00, 0x00},
        {sim::SocketControllerKind::OtherVendor, 0x1F, 0x83, 0x00, 0x00},
        {sim::SocketControllerKind::Absent, 0xFF, 0xFF, 0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        hooks() = fake::Hooks{};
        sim::MachineConfig cfg;
        cfg.socket.kind = c.kind;
        Loaded(cfg);
        // Must be the first read of 0x1F after loading, because each read moves the sequence on.
        const UCHAR info1 = Reg(0x1F);
        EXPECT_EQ(PlatformReadControllerPort(0x3E0), c.index_port);  // the index reads back
        const UCHAR info2 = Reg(0x1F);
        EXPECT_EQ(Reg(0x00), c.identification);
        EXPECT_EQ(info1, c.info1);
        EXPECT_EQ(info2, c.info2);
        // The third read of 0x1F: for Cirrus it gives 0xE2 again, which also shows that reading
        // register 0x00 in between did not move the sequence.
        EXPECT_EQ(Reg(0x1F), c.info1);  // and round again
    }
}

TEST_F(Platform, ChipInformationSettingGivesItsValuesInTurn)
{
    sim::MachineConfig cfg;
    cfg.socket.chip_information = {0x22, 0xE2, 0x62};
    Loaded(cfg);
    EXPECT_EQ(Reg(0x1F), 0x22);
    EXPECT_EQ(Reg(0x1F), 0xE2);
    EXPECT_EQ(Reg(0x1F), 0x62);
    EXPECT_EQ(Reg(0x1F), 0x22);  // round again
    EXPECT_EQ(Reg(0x1F), 0xE2);
    // Five reads have left 0x62 as the next value, so getting 0x22 after this write proves a
    // restart and not just the next step.
    SetReg(0x1F, 0x00);  // a write starts over
    EXPECT_EQ(Reg(0x1F), 0x22);

    hooks() = fake::Hooks{};
    cfg.socket.chip_information = {0xE2};  // the same value every time
    Loaded(cfg);
    EXPECT_EQ(Reg(0x1F), 0xE2);
    EXPECT_EQ(Reg(0x1F), 0xE2);
}

TEST_F(Platform, SocketWindowsAndTimingsComeFromTheDescription)
{
    sim::MachineConfig cfg;
    cfg.socket.socket_a.io1_enabled = true;
    cfg.socket.socket_a.io1_start = 0x0170;
    cfg.socket.socket_b.io0_enabled = true;
    cfg.socket.socket_b.io0_start = 0x0300;
    cfg.socket.socket_b.timings = {9, 8, 7, 6, 5, 4};
    sim::Machine& m = Loaded(cfg);
    // Bit 7 of register 0x06 enables I/O window 1 and bit 6 enables window 0. Socket B's registers
    // lie 0x40 above socket A's, hence 0x46 below. Start addresses are split low byte first:
    // 0x0170 reads as 0x70, then 0x01.
    EXPECT_EQ(Reg(0x06), 0x80);
    EXPECT_EQ(Reg(0x0C), 0x70);
    EXPECT_EQ(Reg(0x0D), 0x01);
    EXPECT_EQ(Reg(0x46), 0x40);
    EXPECT_EQ(Reg(0x48), 0x00);
    EXPECT_EQ(Reg(0x49), 0x03);
    EXPECT_EQ(Reg(0x3A), 1);
    // Socket B's six timings fill 0x7A to 0x7F in order, so the first is 9 and the last is 4.
    // Socket A was not given any and shows 1 at 0x3A.
    EXPECT_EQ(Reg(0x7A), 9);
    EXPECT_EQ(Reg(0x7F), 4);
    SetReg(0x7B, 2);
    SetReg(0x00, 0x11);  // identification is read-only
    EXPECT_EQ(m.socket_register(0x7B), 2);
    EXPECT_EQ(Reg(0x00), 0x82);
    // The list holds the indexes of registers written through the data port. The ignored write to
    // 0x00 is listed too, while selecting a register for a read is not.
    EXPECT_EQ(m.socket_writes(), (std::vector<std::uint8_t>{0x7B, 0x00}));
    EXPECT_GT(m.socket_port_accesses(), 0u);
    PlatformReadControllerPort(0x3E2);
    EXPECT_TRUE(HasViolation("port 0x3E2"));
}

TEST_F(Platform, ConfigurationManagerAnswersFromTheDescription)
{
    sim::MachineConfig cfg;
    cfg.services.config_manager_version = 0x0400;
    cfg.services.mem_base = 0xC8000;
    cfg.services.device_node = 0x77;
    cfg.services.global_state = 0x40;
    sim::Machine& m = Loaded(cfg);
    EXPECT_EQ(W9xConfigMgGetVersion(), 0x0400);
    CMCONFIG conf;
    // Filled with a pattern so that a field the call leaves alone cannot pass for an answer.
    std::memset(&conf, 0xCC, sizeof conf);
    EXPECT_EQ(W9xConfigMgGetAllocLogConf(&conf, 0x77, 0), CR_SUCCESS);
    // EXPECT_EQ takes its arguments by reference, and a reference to a packed field could be
    // misaligned.
    const ULONG base = conf.dMemBase[0];  // packed: read by value
    const USHORT windows = conf.wNumMemWindows;
    EXPECT_EQ(base, 0xC8000u);
    EXPECT_EQ(windows, 1);
    EXPECT_NE(W9xConfigMgGetAllocLogConf(&conf, 0x78, 0), CR_SUCCESS);  // another device node
    m.config().services.alloc_conf_fails = true;
    EXPECT_NE(W9xConfigMgGetAllocLogConf(&conf, 0x77, 0), CR_SUCCESS);

    ULONG word = 0;
    W9xConfigMgGetGlobalState(&word, 0);
    EXPECT_EQ(word, 0x40u);
    // word still holds 0x40 from the first query, so the 0 below shows that the second query
    // stored a value.
    m.SetGlobalState(0);
    W9xConfigMgGetGlobalState(&word, 0);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(m.global_state_queries(), 2u);
}

TEST_F(Platform, MapPhysToLinearGivesTheWindowOnlyForItsBase)
{
    sim::MachineConfig cfg;
    sim::Machine& m = Loaded(cfg);
    EXPECT_EQ(W9xMapPhysToLinear(0xD0000, 4096, 0), reinterpret_cast<ULONG_PTR>(m.window()));
    // Base and length must both fit: one page further on, or two pages from the right base, gives
    // 0.
    EXPECT_EQ(W9xMapPhysToLinear(0xD1000, 4096, 0), 0u);
    EXPECT_EQ(W9xMapPhysToLinear(0xD0000, 8192, 0), 0u);
    m.config().services.map_phys_all_ones = true;
    EXPECT_EQ(W9xMapPhysToLinear(0xD0000, 4096, 0), 0xFFFFFFFFu);
    // map_phys_all_ones is still set, so the 0 shows that this setting wins over it.
    m.config().services.map_phys_fails = true;
    EXPECT_EQ(W9xMapPhysToLinear(0xD0000, 4096, 0), 0u);

    hooks() = fake::Hooks{};
    cfg.card.window_present = false;
    Loaded(cfg);
    EXPECT_EQ(W9xMapPhysToLinear(0xD0000, 4096, 0), 0u);
}

TEST_F(Platform, CardServicesHandsOutTheSocketServicesEntryForTheRightArguments)
{
    sim::MachineConfig cfg;
    sim::Machine& m = Loaded(cfg);
    USHORT argument = 3;
    ULONG_PTR entry = 0;
    // The result is an error flag: FALSE means that the entry was given. The refused calls below
    // each differ from this one in a single value: the argument, the second parameter or the
    // function number.
    EXPECT_EQ(W9xCardServices(CS_RETURN_SS_ENTRY, 0, nullptr, 2, &argument, &entry), FALSE);
    EXPECT_NE(entry, 0u);
    argument = 4;
    EXPECT_EQ(W9xCardServices(CS_RETURN_SS_ENTRY, 0, nullptr, 2, &argument, &entry), TRUE);
    // Back to the accepted value, so that the next refusals come from the other parameters.
    argument = 3;
    EXPECT_EQ(W9xCardServices(CS_RETURN_SS_ENTRY, 1, nullptr, 2, &argument, &entry), TRUE);
    EXPECT_EQ(W9xCardServices(0x22, 0, nullptr, 2, &argument, &entry), TRUE);

    // The call can succeed and still give a zero entry, so the return value alone does not prove
    // that there is one.
    m.config().services.ss_entry_zero = true;
    EXPECT_EQ(W9xCardServices(CS_RETURN_SS_ENTRY, 0, nullptr, 2, &argument, &entry), FALSE);
    EXPECT_EQ(entry, 0u);
    m.config().services.card_services_present = false;
    EXPECT_EQ(W9xCardServices(CS_RETURN_SS_ENTRY, 0, nullptr, 2, &argument, &entry), TRUE);
}

TEST_F(Platform, SocketServicesReportAdaptersAndWindowsAndRecordSetWindow)
{
    sim::MachineConfig cfg;
    sim::SsAdapter adapter;
    sim::SsWindow units;
    units.base_units = 0xD0;
    units.speed = 0x0A;
    sim::SsWindow wide;
    wide.socket = 0x11;
    wide.base32 = 0xD0000;
    wide.state = 0x00;
    // The position in this list is the window number passed in BH: 0 for units, 1 for wide.
    adapter.windows = {units, wide};
    cfg.services.adapters = {adapter};
    sim::Machine& m = Loaded(cfg);
    USHORT argument = 3;
    ULONG_PTR entry = 0;
    ASSERT_EQ(W9xCardServices(CS_RETURN_SS_ENTRY, 0, nullptr, 2, &argument, &entry), FALSE);

    SOCKET_SERVICES_REGS regs{};
    regs.AH = SS_GET_SS_INFO;
    regs.AL = 0;
    EXPECT_EQ(W9xCallSocketServices(entry, &regs), FALSE);
    regs.AL = 1;
    EXPECT_EQ(W9xCallSocketServices(entry, &regs), TRUE);  // past the last adapter

    // The first word states the buffer's size in bytes: seven USHORTs make 14.
    USHORT buffer[7] = {14};
    regs = {};
    regs.AH = SS_INQUIRE_ADAPTER;
    regs.Buffer = buffer;
    EXPECT_EQ(W9xCallSocketServices(entry, &regs), FALSE);
    EXPECT_EQ(regs.BH, 2);
    buffer[0] = 12;
    EXPECT_EQ(W9xCallSocketServices(entry, &regs), TRUE);  // the buffer must say 14

    regs = {};
    regs.AH = SS_GET_WINDOW;
    regs.BH = 0;
    EXPECT_EQ(W9xCallSocketServices(entry, &regs), FALSE);
    // The first window reports its base in 4096-byte units in DI, the second as a full address in
    // EDI. Both mean the same place: 0xD0 * 0x1000 = 0xD0000.
    EXPECT_EQ(regs.DI, 0xD0);
    EXPECT_EQ(regs.DH, 0x02);
    EXPECT_EQ(regs.BH, 0);
    regs.BH = 1;
    EXPECT_EQ(W9xCallSocketServices(entry, &regs), FALSE);
    EXPECT_EQ(regs.EDI, 0xD0000u);
    EXPECT_EQ(regs.BL, 0x11);

    regs = {};
    regs.AH = SS_GET_WINDOW;
    // Loads regs with window 0 as it stands, so the set call sends it back with only AH and DL
    // changed. The 0xD0 found in the recorded call's DI comes from here.
    W9xCallSocketServices(entry, &regs);
    regs.AH = SS_SET_WINDOW;
    regs.DL = 0x5A;
    EXPECT_EQ(W9xCallSocketServices(entry, &regs), FALSE);
    EXPECT_EQ(m.set_window_speeds(), std::vector<std::uint8_t>{0x5A});
    ASSERT_EQ(m.set_window_calls().size(), 1u);
    EXPECT_EQ(m.set_window_calls()[0].DI, 0xD0);
    regs.AH = SS_GET_WINDOW;
    W9xCallSocketServices(entry, &regs);
    EXPECT_EQ(regs.DL, 0x5A);  // the window keeps its new speed
    // Refused calls are listed as well: the second 0x83 asked for a missing adapter and the second
    // 0x84 had the wrong buffer size.
    EXPECT_EQ(m.ss_calls(), (std::vector<std::uint8_t>{0x83, 0x83, 0x84, 0x84, 0x88, 0x88, 0x88, 0x89, 0x88}));

    EXPECT_EQ(W9xCallSocketServices(entry + 1, &regs), TRUE);
    EXPECT_TRUE(HasViolation("entry Card Services never gave"));
}

TEST_F(Platform, PortDriverCodeAndHeaderFollowTheDescription)
{
    sim::MachineConfig cfg;
    sim::Machine& m = Loaded(cfg);
    const UCHAR expected[6] = {0xC1, 0x64, 0x24, 0x0C, 0x02, 0xB8};
    // Must stop the test on failure, since memcmp below cannot take a null pointer.
    ASSERT_NE(PlatformReadBufferEntryCode(), nullptr);
    EXPECT_EQ(0, std::memcmp(PlatformReadBufferEntryCode(), expected, 6));
    m.config().port.copy_entry_code_matches = false;
    EXPECT_NE(0, std::memcmp(PlatformReadBufferEntryCode(), expected, 6));
    // The code is still set not to match, but absence comes first and gives a null pointer.
    m.config().port.copy_entry_code_present = false;
    EXPECT_EQ(PlatformReadBufferEntryCode(), nullptr);

    AdapterRecord elsewhere{};
    EXPECT_EQ(PlatformAdapterHeaderSignature(&elsewhere), 0);  // nothing read in front of it

    hooks() = fake::Hooks{};
    cfg.services.header_signature = 0x1234;
    Loaded(cfg);
    EXPECT_EQ(PlatformAdapterHeaderSignature(machine->device_extension()), 0x1234);
    EXPECT_TRUE(machine->violations().empty()) << Joined(machine->violations());
}

}  // namespace
