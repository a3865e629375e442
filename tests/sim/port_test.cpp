// The port driver model: how it loads a miniport, what it hands over, and
// the manners it checks.
#include <algorithm>
#include <cstring>

#include "fake_miniport.h"

namespace {

using fake::Extension;
using fake::hooks;
using fake::Joined;

// Adds nothing to fake::Port; the name only groups the tests. They use Make() where they load the
// machine themselves, and Loaded() where a test starts from a machine already loaded.
class PortLoad : public fake::Port {};

TEST_F(PortLoad, RunsTheEntryPointsInOrderWithTheRegistrationChecked)
{
    sim::Machine& m = Make();
    // The trace has to be on before Load(), because the entry events read below are made during
    // loading.
    m.trace().Enable();
    const sim::LoadResult r = m.Load();
    EXPECT_EQ(r.driver_entry_status, 0u);
    EXPECT_TRUE(r.hw_init_data_valid);
    EXPECT_EQ(r.find_adapter_status, SP_RETURN_FOUND);
    EXPECT_FALSE(r.again);
    EXPECT_TRUE(r.initialize_result);
    EXPECT_TRUE(r.disabled_interrupts_routine_ran);
    // The whole list is compared, so a call that is missing, repeated or out of order fails. The
    // trace below must give the same order from the port's side.
    EXPECT_EQ(hooks().calls, (std::vector<std::string>{"find", "initialize", "disabled"}));
    std::vector<std::string> entries;
    for (const sim::Event& e : m.trace().events()) {
        if (e.kind == sim::EventKind::Entry) entries.push_back(e.text);
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"HwFindAdapter", "HwInitialize",
                                                 "CallDisableInterrupts routine"}));
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
    EXPECT_EQ(m.data_path_register(), 0x50);
}

// The checks on the configuration sit in the HwFindAdapter hook, where the miniport gets to see
// it. Were the hook not called, seen_args would stay empty and the comparison after Load() would
// fail.
TEST_F(PortLoad, HandsFindAdapterThePackedConfigurationAndAWritableArgumentCopy)
{
    sim::MachineConfig cfg;
    cfg.port.arguments = "mmio fast";
    cfg.card.command_base = 0x300;
    cfg.card.control_base = 0x30E;
    cfg.card.interrupt_level = 11;
    cfg.card.interrupt_vector = 12;
    cfg.services.device_node = 0xCAFE;
    std::string seen_args;
    hooks().find_adapter = [&](Extension* e, char* args, PORT_CONFIGURATION_INFORMATION* c, BOOLEAN* again) {
        EXPECT_EQ(c->AdapterInterfaceType, PCMCIABus);
        EXPECT_EQ(c->SystemIoBusNumber, 0u);
        EXPECT_EQ(c->NumberOfAccessRanges, 4u);
        EXPECT_EQ(c->BusInterruptLevel, 11u);
        EXPECT_EQ(c->BusInterruptVector, 12u);
        // 13-byte entries without padding: entry 1 starts 13 bytes in.
        const auto* raw = reinterpret_cast<const std::uint8_t*>(*c->AccessRanges);
        std::uint64_t start1 = 0;
        std::uint32_t length1 = 0;
        // Entry 1 fills bytes 13 to 25: the start in 13 to 20, the length in 21 to 24, and one
        // flag byte at 25. The values are copied out with memcpy since offsets 13 and 21 are not
        // aligned for 8-byte and 4-byte integers.
        std::memcpy(&start1, raw + 13, 8);
        std::memcpy(&length1, raw + 21, 4);
        EXPECT_EQ(start1, 0x30Eu);
        EXPECT_EQ(length1, 2u);
        EXPECT_EQ(raw[25], FALSE);
        EXPECT_EQ(ConfigAccessRange(c, 0)->RangeStart, 0x300u);
        EXPECT_EQ(ConfigAccessRange(c, 0)->RangeLength, 8u);
        EXPECT_EQ(PlatformAdapterHeaderSignature(e), 0x4442);
        EXPECT_EQ(PlatformAdapterDeviceNode(e), 0xCAFEu);
        // The record itself starts zeroed.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(e);
        // A count of zero bytes equal to the record's size means that no byte of it is set. This
        // has to come before DefaultFindAdapter, which is handed the same extension.
        EXPECT_EQ(std::count(bytes, bytes + sizeof(AdapterRecord), 0), static_cast<long>(sizeof(AdapterRecord)));
        seen_args = args;
        // Comes after seen_args was taken, so the text compared later is the one the port passed
        // in. The last check of the test shows that this write did not reach the configuration
        // string.
        args[0] = 'M';  // the driver may write its copy
        return fake::DefaultFindAdapter(e, args, c, again);
    };
    sim::Machine& m = Make(cfg);
    m.Load();
    EXPECT_EQ(seen_args, "mmio fast");
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
    EXPECT_EQ(m.config().port.arguments, "mmio fast");  // the description is not touched
}

TEST_F(PortLoad, ArgumentStringIsNullWhenAsked)
{
    sim::MachineConfig cfg;
    cfg.port.null_arguments = true;
    // Starts false, so the test also fails if the hook is never called.
    bool was_null = false;
    hooks().find_adapter = [&](Extension* e, char* args, PORT_CONFIGURATION_INFORMATION* c, BOOLEAN* again) {
        was_null = args == nullptr;
        return fake::DefaultFindAdapter(e, args, c, again);
    };
    Make(cfg).Load();
    EXPECT_TRUE(was_null);
}

TEST_F(PortLoad, ReportsTheFindAdapterOutcomeUnlessOverridden)
{
    // This hook replaces DefaultFindAdapter, yet "find" is still expected in the call list below:
    // the list does not depend on what the hook does.
    hooks().find_adapter = [](Extension*, char*, PORT_CONFIGURATION_INFORMATION*, BOOLEAN*) {
        return SP_RETURN_NOT_FOUND;
    };
    sim::LoadResult r = Make().Load();
    EXPECT_NE(r.driver_entry_status, 0u);
    EXPECT_FALSE(r.initialize_result);
    EXPECT_EQ(hooks().calls, std::vector<std::string>{"find"});  // no HwInitialize

    // A fresh Hooks drops the not-found hook and empties the call list, so the second load starts
    // with the default adapter search.
    hooks() = fake::Hooks{};
    sim::MachineConfig cfg;
    // Here the adapter is found, and the status from the description must still come back as the
    // result of the driver's entry.
    cfg.port.initialize_result = 0xC0000001;
    r = Make(cfg).Load();
    EXPECT_EQ(r.find_adapter_status, SP_RETURN_FOUND);
    EXPECT_EQ(r.driver_entry_status, 0xC0000001u);
}

TEST_F(PortLoad, FindAdapterOnlyLeavesInitializationForLater)
{
    sim::Machine& m = Make();
    m.FindAdapterOnly();
    EXPECT_EQ(hooks().calls, std::vector<std::string>{"find"});
    // Initialize() must also run the CallDisableInterrupts routine: the list grows from one call
    // to the same three that a full Load() makes.
    EXPECT_TRUE(m.Initialize());
    EXPECT_EQ(hooks().calls, (std::vector<std::string>{"find", "initialize", "disabled"}));
}

TEST_F(PortLoad, InterruptRaisedWhileMaskedIsDeliveredAfterTheRoutine)
{
    // The line goes up while the routine runs, which is before interrupts can be delivered. The
    // port has to remember it until later.
    hooks().disabled_routine = [&](Extension* e) {
        dev->RaiseLine();
        ScsiPortReadPortUchar(e->control);  // the card sees the line rise
    };
    sim::Machine& m = Make();
    m.Load();
    // Loading ends with the interrupt latched but not delivered. It takes virtual time, given by
    // RunFor, to reach the miniport, and the count of exactly 1 rules out both a lost and a
    // doubled interrupt.
    EXPECT_EQ(ext()->interrupts, 0);
    EXPECT_TRUE(m.interrupt_latched());
    m.RunFor(10);
    EXPECT_EQ(ext()->interrupts, 1);
    EXPECT_FALSE(m.interrupt_latched());
}

// One way to spoil the registration data. The tweak changes a single field, expected is a piece of
// the violation text to look for, and fatal selects which outcome of the load is checked.
struct RegistrationCase {
    const char* name;
    std::function<void(HW_INITIALIZATION_DATA&)> tweak;
    const char* expected;
    bool fatal;  // the port refuses to go on
};

TEST_F(PortLoad, RegistrationMistakesAreReported)
{
    const RegistrationCase cases[] = {
        {"size", [](HW_INITIALIZATION_DATA& d) { d.HwInitializationDataSize = 80; }, "HwInitializationDataSize", true},
        {"bus", [](HW_INITIALIZATION_DATA& d) { d.AdapterInterfaceType = Isa; }, "AdapterInterfaceType", false},
        {"dma", [](HW_INITIALIZATION_DATA& d) { d.HwDmaStarted = [](PVOID) {}; }, "HwDmaStarted", false},
        {"no start io", [](HW_INITIALIZATION_DATA& d) { d.HwStartIo = nullptr; }, "HwStartIo is null", true},
        {"no state", [](HW_INITIALIZATION_DATA& d) { d.HwAdapterState = nullptr; }, "HwAdapterState is null", false},
        {"ranges", [](HW_INITIALIZATION_DATA& d) { d.NumberOfAccessRanges = 2; }, "NumberOfAccessRanges", false},
        {"map buffers", [](HW_INITIALIZATION_DATA& d) { d.MapBuffers = FALSE; }, "MapBuffers", false},
        {"lu extension", [](HW_INITIALIZATION_DATA& d) { d.SpecificLuExtensionSize = 0; }, "SpecificLuExtensionSize", false},
        {"extension", [](HW_INITIALIZATION_DATA& d) { d.DeviceExtensionSize += 8; }, "DeviceExtensionSize", false},
        {"autosense", [](HW_INITIALIZATION_DATA& d) { d.AutoRequestSense = TRUE; }, "AutoRequestSense", false},
    };
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs fresh hooks: the fatal cases expect an empty call list, which calls left
        // over from an earlier case would spoil.
        hooks() = fake::Hooks{};
        hooks().registration = c.tweak;
        sim::Machine& m = Make();
        const sim::LoadResult r = m.Load();
        // Holds for fatal and tolerated mistakes alike. They differ only in whether the port goes
        // on: a fatal one ends before HwFindAdapter, a tolerated one still finds the adapter.
        EXPECT_FALSE(r.hw_init_data_valid);
        EXPECT_TRUE(HasViolation(c.expected)) << Joined(m.violations());
        if (c.fatal) {
            EXPECT_NE(r.driver_entry_status, 0u);
            EXPECT_TRUE(hooks().calls.empty());
        } else {
            EXPECT_EQ(r.find_adapter_status, SP_RETURN_FOUND);
        }
    }
}

TEST_F(PortLoad, DriverEntryThatNeverRegistersIsReported)
{
    sim::Machine& m = Make();
    // The entry returns 0, which reads as success, so the port can't rely on the status and has to
    // notice that no registration took place.
    m.SetDriverEntry([](PVOID, PVOID) -> ULONG { return 0; });
    m.Load();
    EXPECT_TRUE(HasViolation("never called ScsiPortInitialize"));
    // With no miniport registered there is nothing to hand a request to, so submitting one throws
    // instead of leaving a request that never ends.
    EXPECT_THROW(m.Submit(Tur()), std::logic_error);
}

// --- Address mapping ---------------------------------------------------------

class PortMapping : public fake::Port {};

TEST_F(PortMapping, IoTokensReachTheCardAndMemoryMappingsFollowTheDescription)
{
    sim::MachineConfig cfg;
    cfg.port.bios_reset_vector = {0xEA, 0x5B, 0xE0, 0x80, 0xFD};
    sim::Machine& m = Loaded(cfg);
    Extension* e = ext();
    // ASSERT rather than EXPECT, because the next line adds an offset to this token and uses it.
    ASSERT_NE(e->command, nullptr);
    ScsiPortWritePortUchar(e->command + 6, 0xA0);
    EXPECT_EQ(dev->regs[6], 0xA0);
    // The status is changed on the card after the mapping was made, so the read that follows must
    // fetch it from the card at that moment.
    dev->status = 0x58;
    EXPECT_EQ(ScsiPortReadPortUchar(e->control + 0), 0x58);

    // The last argument, FALSE, asks for memory space. What comes back is an ordinary pointer that
    // can be indexed, unlike the I/O tokens above, which go through the ScsiPort read and write
    // routines.
    auto* bios = static_cast<std::uint8_t*>(ScsiPortGetDeviceBase(e, PCMCIABus, 0, 0xFFFF0, 16, FALSE));
    ASSERT_NE(bios, nullptr);
    // Offsets 3 and 4 from 0xFFFF0 must give the fourth and fifth bytes of bios_reset_vector.
    EXPECT_EQ(bios[3], 0x80);
    EXPECT_EQ(bios[4], 0xFD);
    ScsiPortFreeDeviceBase(e, bios);

    auto* window = static_cast<std::uint8_t*>(ScsiPortGetDeviceBase(e, PCMCIABus, 0, 0xD0000, 4096, FALSE));
    EXPECT_EQ(window, m.window());
    EXPECT_EQ(window[0x18], 0x69);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(PortMapping, MappingsFailWhereTheDescriptionSays)
{
    sim::MachineConfig cfg;
    cfg.port.map_command_block_fails = true;
    cfg.port.bios_mappable = false;
    Loaded(cfg);
    Extension* e = ext();
    // A block that can't be mapped gives a null token and leaves the other block usable. The
    // second half of the test checks the same the other way round.
    EXPECT_EQ(e->command, nullptr);
    EXPECT_NE(e->control, nullptr);
    EXPECT_EQ(ScsiPortGetDeviceBase(e, PCMCIABus, 0, 0xFFFF0, 16, FALSE), nullptr);

    hooks() = fake::Hooks{};
    // Resetting the whole configuration also clears the command block failure, so only the control
    // block fails this time.
    cfg = {};
    cfg.port.map_control_block_fails = true;
    Loaded(cfg);
    EXPECT_NE(ext()->command, nullptr);
    EXPECT_EQ(ext()->control, nullptr);
}

// The card's memory window is memory: a miniport that asks for any part of
// it in I/O space is told off; I/O ranges beside it are not the window.
TEST_F(PortMapping, MappingTheMemoryWindowInIoSpaceIsAViolation)
{
    struct Case {
        ULONG address, length;
        bool violation;
    };
    // The window covers 0xD0000 to 0xD0FFF. 8 bytes at 0xD0FFC have their first four inside it,
    // and 16 bytes at 0xCFFF8 have their last eight inside. 16 bytes at 0xCFFF0 end at 0xCFFFF,
    // one byte short of it, and 0xD1000 is the first address after it.
    const Case cases[] = {
        {0xD0000, 4096, true},
        {0xD0FFC, 8, true},   // its last bytes
        {0xCFFF8, 16, true},  // across its start
        {0xD1000, 16, false},
        {0xCFFF0, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << "+" << c.length);
        hooks() = fake::Hooks{};
        hooks().find_adapter = [&](Extension* e, char* args, PORT_CONFIGURATION_INFORMATION* config,
                                   BOOLEAN* again) {
            // The normal search runs first and its status is returned unchanged, so the additional
            // mapping request does not alter how the load turns out.
            const ULONG status = fake::DefaultFindAdapter(e, args, config, again);
            ScsiPortGetDeviceBase(e, config->AdapterInterfaceType, config->SystemIoBusNumber,
                                  ScsiPortConvertUlongToPhysicalAddress(c.address), c.length, TRUE);
            return status;
        };
        sim::Machine& m = Loaded();
        // Compared with the flag of the case, so the ranges next to the window are checked for the
        // absence of the violation as well.
        EXPECT_EQ(HasViolation("memory window range"), c.violation) << Joined(m.violations());
    }
    // In memory space the window is what the description says, and no fault.
    hooks() = fake::Hooks{};
    sim::Machine& m = Loaded();
    EXPECT_EQ(ScsiPortGetDeviceBase(ext(), PCMCIABus, 0, 0xD0000, 4096, FALSE), m.window());
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(PortMapping, AccessesOutsideTheMappedBlocksAreViolations)
{
    sim::Machine& m = Loaded();
    Extension* e = ext();
    ScsiPortReadPortUchar(e->control + 2);  // past the 2-byte control block
    EXPECT_TRUE(HasViolation("not mapped"));
    std::uint8_t local = 0;
    // The variable holds 0, so an answer of 0xFF shows that the port did not read through the host
    // pointer.
    EXPECT_EQ(ScsiPortReadPortUchar(&local), 0xFF);  // a host pointer is no register
    EXPECT_TRUE(HasViolation("never mapped"));
    int dummy = 0;
    // This pointer did not come from ScsiPortGetDeviceBase. Freeing it has to add a third
    // violation to the two from the reads above.
    ScsiPortFreeDeviceBase(e, &dummy);
    EXPECT_GE(m.violations().size(), 3u);
}

// --- Manners -------------------------------------------------------------------------

class PortManners : public fake::Port {};

TEST_F(PortManners, WellBehavedMiniportRunsWithoutViolations)
{
    sim::Machine& m = Loaded();
    // raise_at is a time on the machine's clock, not a delay. The completion is expected at
    // exactly 500 on that same clock, so loading must not have used any virtual time.
    dev->raise_at = m.clock().Now() + 500;
    auto r = m.Run(Tur());
    EXPECT_TRUE(r->completed());
    EXPECT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->completions(), 1);
    EXPECT_EQ(r->completed_at_us(), 500u);
    EXPECT_EQ(m.notifications(RequestComplete), 1u);
    EXPECT_EQ(m.notifications(NextRequest), 1u);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(PortManners, CompletingARequestTwiceIsCaught)
{
    hooks().interrupt = [](Extension* e) {
        // The pointer is saved first, so the second notification names the same SRB whatever
        // CompleteCurrent does to e->current.
        PSCSI_REQUEST_BLOCK srb = e->current;
        fake::CompleteCurrent(e, SRB_STATUS_SUCCESS);
        ScsiPortNotification(RequestComplete, e, srb);
        return TRUE;
    };
    sim::Machine& m = Loaded();
    dev->raise_at = 100;
    auto r = m.Run(Tur());
    // The request counts the second completion too, although the port reports it as a violation.
    EXPECT_EQ(r->completions(), 2);
    EXPECT_TRUE(HasViolation("completed twice"));
}

// The port remembers the latest 64 completed requests: a second completion
// of the 64th latest is caught as such, one of an older request (still held
// here, so that its SRB is not handed out again) is a stranger's.
TEST_F(PortManners, ASecondCompletionIsCaughtOverTheLatest64Requests)
{
    // With back at 64, the first request is the oldest one still remembered, and completing it
    // again is counted, giving 2 completions. With 65, one more request has pushed it out, the
    // port no longer knows it, and its count stays at 1.
    struct Case {
        int back;  // completed requests since the one completed again, itself included
        const char* expected;
        int completions;
    };
    for (const Case& c : {Case{64, "completed twice", 2}, Case{65, "does not hold", 1}}) {
        SCOPED_TRACE(c.back);
        hooks() = fake::Hooks{};
        PSCSI_REQUEST_BLOCK again = nullptr;
        hooks().start_io = [&](Extension* e, PSCSI_REQUEST_BLOCK srb) {
            // Null during the first runs, which therefore complete normally. The repeated
            // completion must be sent before the new request's own: the other way round, the new
            // request would take a place among the latest 64 and shift the boundary by one.
            if (again) ScsiPortNotification(RequestComplete, e, again);
            e->current = srb;
            fake::CompleteCurrent(e, SRB_STATUS_SUCCESS);
            return TRUE;
        };
        sim::Machine& m = Loaded();
        std::vector<std::shared_ptr<sim::Request>> done;
        for (int i = 0; i < c.back; ++i) done.push_back(m.Run(Tur()));
        again = &done.front()->srb();
        // The stray completion must not disturb the request that was being started.
        EXPECT_EQ(m.Run(Tur())->srb_status(), SRB_STATUS_SUCCESS);
        EXPECT_TRUE(HasViolation(c.expected)) << Joined(m.violations());
        EXPECT_EQ(m.violations().size(), 1u) << Joined(m.violations());
        EXPECT_EQ(done.front()->completions(), c.completions);
    }
}

TEST_F(PortManners, CompletingAnSrbThePortDoesNotHoldIsCaught)
{
    hooks().start_io = [](Extension* e, PSCSI_REQUEST_BLOCK) {
        // A zeroed SRB on the stack that was never submitted, so the port can't find it among its
        // requests.
        SCSI_REQUEST_BLOCK stranger{};
        ScsiPortNotification(RequestComplete, e, &stranger);
        return TRUE;
    };
    sim::Machine& m = Loaded();
    // Submit rather than Run, since this hook never completes the request it was given.
    m.Submit(Tur());
    EXPECT_TRUE(HasViolation("does not hold"));
}

TEST_F(PortManners, CompletionWithoutNextRequestIsCaughtButTheBusyExtraIsExempt)
{
    sim::Machine& m = Loaded();
    auto first = m.Submit(Tur());
    auto extra = m.Submit(Tur());  // arrives while the first is in progress
    // The miniport still holds the first request, so the second ends at once with BUSY. The empty
    // violation list shows that ending it this way needs no NextRequest.
    EXPECT_EQ(extra->srb_status(), SRB_STATUS_BUSY);
    EXPECT_FALSE(extra->start_io_result());
    EXPECT_FALSE(first->completed());
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());

    // Replaced only after both submissions, so the first request was started normally and just its
    // completion goes wrong.
    hooks().interrupt = [](Extension* e) {
        PSCSI_REQUEST_BLOCK srb = e->current;
        // Everything else about the completion is in order, with the request released and its
        // status set, so the missing NextRequest is the only thing to report.
        e->current = nullptr;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        ScsiPortNotification(RequestComplete, e, srb);  // and no NextRequest
        return TRUE;
    };
    dev->RaiseLine();
    EXPECT_TRUE(m.Wait(*first, 1000));
    EXPECT_TRUE(HasViolation("without NextRequest"));
}

TEST_F(PortManners, WritesOutsideTheRequestBuffersAreCaught)
{
    struct Case {
        const char* name;
        std::function<void(PSCSI_REQUEST_BLOCK)> write;
        const char* expected;
    };
    // For a 36-byte transfer the first case writes at index 36, right after the last valid index
    // 35, and the second writes the byte just before the buffer. The third writes the fourth byte
    // after the sense buffer, so the guard there must be at least four bytes long.
    const Case cases[] = {
        {"past DataBuffer", [](PSCSI_REQUEST_BLOCK s) { static_cast<UCHAR*>(s->DataBuffer)[s->DataTransferLength] = 0; },
         "outside DataBuffer"},
        {"before DataBuffer", [](PSCSI_REQUEST_BLOCK s) { static_cast<UCHAR*>(s->DataBuffer)[-1] = 0; },
         "outside DataBuffer"},
        {"past SenseInfoBuffer",
         [](PSCSI_REQUEST_BLOCK s) { static_cast<UCHAR*>(s->SenseInfoBuffer)[s->SenseInfoBufferLength + 3] = 0x70; },
         "outside SenseInfoBuffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks() = fake::Hooks{};
        hooks().start_io = [&](Extension* e, PSCSI_REQUEST_BLOCK srb) {
            // Written before the completion, while the miniport still owns the request. The
            // request then completes as usual, so the stray write is the one violation expected.
            c.write(srb);
            e->current = srb;
            fake::CompleteCurrent(e, SRB_STATUS_SUCCESS);
            return TRUE;
        };
        sim::Machine& m = Loaded();
        sim::RequestSpec spec = Tur();
        spec.transfer_length = 36;
        auto r = m.Run(spec);
        EXPECT_TRUE(r->completed());
        EXPECT_TRUE(HasViolation(c.expected)) << Joined(m.violations());
        // Writes inside the buffers are fine.
        EXPECT_EQ(m.violations().size(), 1u) << Joined(m.violations());
    }
}

// Data buffers come back to later requests: cleared unless the request
// asks to keep what the last one left, and guarded either way.
TEST_F(PortManners, ReusedDataBuffersAreClearedUnlessAskedNot)
{
    // Shared with the hook by reference, so each change applies to the runs that follow. At 0 the
    // hook leaves the buffer alone, and Data() then shows what the port itself put there.
    std::uint8_t fill = 0;
    hooks().start_io = [&](Extension* e, PSCSI_REQUEST_BLOCK srb) {
        if (fill) std::memset(srb->DataBuffer, fill, srb->DataTransferLength);
        e->current = srb;
        fake::CompleteCurrent(e, SRB_STATUS_SUCCESS);
        return TRUE;
    };
    sim::Machine& m = Loaded();
    sim::RequestSpec spec = Tur();
    spec.transfer_length = 4096;
    fill = 0xAB;
    for (int i = 0; i < 8; ++i) m.Run(spec);  // more than the port keeps back
    fill = 0;
    auto cleared = m.Run(spec);
    EXPECT_EQ(cleared->Data(), std::vector<std::uint8_t>(4096, 0x00));

    // The buffers are filled once more because the previous request had its buffer cleared.
    // Whichever one the next request gets must hold 0xAB.
    fill = 0xAB;
    for (int i = 0; i < 8; ++i) m.Run(spec);
    fill = 0;
    spec.clear_data = false;
    // Half the earlier size, so a shorter request must be able to take over a longer buffer. The
    // expected data is 1, 2, 3 and then 2045 bytes of 0xAB.
    spec.transfer_length = 2048;
    spec.data_out = {1, 2, 3};
    auto kept = m.Run(spec);
    std::vector<std::uint8_t> expected(2048, 0xAB);
    expected[0] = 1, expected[1] = 2, expected[2] = 3;
    EXPECT_EQ(kept->Data(), expected) << "data_out first, then what the buffer held";
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());

    // A request nobody holds any more gives its buffer to the next one; one
    // still held keeps its data.
    const void* first = m.Run(spec)->srb().DataBuffer;
    // The earlier request was a temporary and is gone by now, so its buffer is free again. Only
    // the address kept from it is compared; nothing is read through it.
    EXPECT_EQ(m.Run(spec)->srb().DataBuffer, first);
    fill = 0x5A;
    // Keeping this pointer is what keeps the buffer out of use. The next run writes 0x77, which
    // must land in another buffer and leave the 0x5A here as it was.
    auto held = m.Run(spec);
    fill = 0x77;
    EXPECT_NE(m.Run(spec)->srb().DataBuffer, held->srb().DataBuffer);
    EXPECT_EQ(held->Data(), std::vector<std::uint8_t>(2048, 0x5A));
}

TEST_F(PortManners, AnEntryPointEnteredWhileAnotherRunsIsCaught)
{
    hooks().start_io = [&](Extension* e, PSCSI_REQUEST_BLOCK srb) {
        e->current = srb;
        machine->CallInterrupt();  // the port may never do this
        return TRUE;
    };
    sim::Machine& m = Loaded();
    // The request stays outstanding, as neither the hook nor the refused interrupt call completes
    // it.
    m.Submit(Tur());
    EXPECT_TRUE(HasViolation("entered while HwStartIo is running"));
    EXPECT_EQ(ext()->interrupts, 0);  // and the call was not made
}

TEST_F(PortManners, NotificationsFromTheDisabledRoutineWithNoRequestAreCaught)
{
    // Must be set before Loaded(), because the routine runs during loading and the violation is
    // recorded there.
    hooks().disabled_routine = [](Extension* e) { ScsiPortNotification(NextRequest, e); };
    sim::Machine& m = Loaded();
    EXPECT_TRUE(HasViolation("NextRequest from the CallDisableInterrupts routine"));
    (void)m;
}

TEST_F(PortManners, ReturningWithTheDataPathOpenIsCaught)
{
    hooks().start_io = [](Extension* e, PSCSI_REQUEST_BLOCK srb) {
        ScsiPortWritePortUchar(e->control + 1, 0x51);
        // The hook returns with 0x58 as the last value written and does nothing to close the data
        // path. The port looks at this when HwStartIo returns, not at the completion, which never
        // comes here.
        ScsiPortWritePortUchar(e->control + 1, 0x58);
        e->current = srb;
        return TRUE;
    };
    sim::Machine& m = Loaded();
    m.Submit(Tur());
    EXPECT_TRUE(HasViolation("data path open"));
}

TEST_F(PortManners, CompleteRequestEndsEveryOutstandingRequestOfTheDevice)
{
    // Returning TRUE without completing anything leaves all three requests outstanding, where the
    // default miniport would turn the third away as BUSY.
    hooks().start_io = [](Extension*, PSCSI_REQUEST_BLOCK) { return TRUE; };  // keeps them all
    sim::Machine& m = Loaded();
    auto a = m.Submit(Tur());
    sim::RequestSpec other = Tur();
    other.target_id = 1;
    auto b = m.Submit(other);
    auto c = m.Submit(Tur());
    // Addresses path 0, target 0, unit 0, so both requests to that device end in one call, while
    // the one to target 1 stays open.
    ScsiPortCompleteRequest(ext(), 0, 0, 0, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(a->srb_status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(c->srb_status(), SRB_STATUS_BUS_RESET);
    EXPECT_FALSE(b->completed());
    // 0xFF stands for all targets. The first and third requests have already ended, so only the
    // one to target 1 is left to take this status.
    ScsiPortCompleteRequest(ext(), 0, 0xFF, 0, SRB_STATUS_ABORTED);  // every target
    EXPECT_EQ(b->srb_status(), SRB_STATUS_ABORTED);
}

TEST_F(PortManners, CompleteRequestInsideHwStartIoLeavesTheNewcomerToTheDriver)
{
    // An abort arriving while a request is in progress: the reset ends the
    // request in progress, and the abort itself is the driver's to complete.
    hooks().start_io = [](Extension* e, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Function == SRB_FUNCTION_ABORT_COMMAND) {
            // Ends the request in progress with BUS_RESET. The abort is already in the port's
            // hands at this point but must be left out, as the driver completes it in the next
            // lines.
            fake::DefaultResetBus(e, srb->PathId);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            ScsiPortNotification(RequestComplete, e, srb);
            ScsiPortNotification(NextRequest, e);
            return TRUE;
        }
        e->current = srb;
        return TRUE;
    };
    sim::Machine& m = Loaded();
    auto first = m.Submit(Tur());
    sim::RequestSpec abort;
    abort.function = SRB_FUNCTION_ABORT_COMMAND;
    auto aborted = m.Submit(abort);
    EXPECT_EQ(first->srb_status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(aborted->srb_status(), SRB_STATUS_SUCCESS);
    // Had the reset ended the abort as well, the driver's own completion would have been the
    // second one and a violation.
    EXPECT_EQ(aborted->completions(), 1);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

TEST_F(PortManners, ErrorLogAndResetNotificationsAreKept)
{
    sim::Machine& m = Loaded();
    ScsiPortLogError(ext(), nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, 0x500);
    ScsiPortNotification(ResetDetected, ext());
    ASSERT_EQ(m.error_log().size(), 1u);
    // The error was logged with a null SRB, and the entry must say so.
    EXPECT_FALSE(m.error_log()[0].with_srb);
    EXPECT_EQ(m.error_log()[0].error_code, SP_INTERNAL_ADAPTER_ERROR);
    EXPECT_EQ(m.error_log()[0].unique_id, 0x500u);
    EXPECT_EQ(m.reset_detected(), 1u);
}

TEST_F(PortManners, RequestRecordsAnswerFromTheRequestDescription)
{
    sim::RequestSpec spec = Tur();
    // The values all differ, so an answer taken from the wrong index or field would show.
    spec.record_timeout[0] = 7;
    spec.record_timeout[1] = 15;
    spec.record_byte_count = 2352;
    std::uint16_t seen[2] = {0, 0};
    ULONG seen_count = 0;
    bool present = false;
    hooks().start_io = [&](Extension* e, PSCSI_REQUEST_BLOCK srb) {
        present = PlatformRequestRecordPresent(srb);
        seen[0] = PlatformRequestTimeout(srb, 0);
        seen[1] = PlatformRequestTimeout(srb, 1);
        seen_count = PlatformRequestByteCount(srb);
        // Set after both timeouts were read, so the reads see the description's values. The new 60
        // must then be visible on the request once it has completed.
        PlatformSetRequestTimeout(srb, 0, 60);
        e->current = srb;
        fake::CompleteCurrent(e, SRB_STATUS_SUCCESS);
        return TRUE;
    };
    sim::Machine& m = Loaded();
    auto r = m.Run(spec);
    EXPECT_TRUE(present);
    EXPECT_EQ(seen[0], 7);
    EXPECT_EQ(seen[1], 15);
    EXPECT_EQ(seen_count, 2352u);
    EXPECT_EQ(r->record_timeout(0), 60);

    // The timeouts and byte count stay in the description; this flag alone must make the record
    // absent.
    spec.has_record = false;
    hooks().start_io = [&](Extension* e, PSCSI_REQUEST_BLOCK srb) {
        // Still true from the first run, so the check below passes only if this hook ran and found
        // no record. It asks for nothing else from the record, since there is none.
        present = PlatformRequestRecordPresent(srb);
        e->current = srb;
        fake::CompleteCurrent(e, SRB_STATUS_SUCCESS);
        return TRUE;
    };
    m.Run(spec);
    EXPECT_FALSE(present);
    EXPECT_TRUE(m.violations().empty()) << Joined(m.violations());
}

}  // namespace
