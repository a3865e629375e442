// The bulk read path on the whole stack (port driver, driver, card, CD-ROM
// over a file image): no heap allocation per request once warm, one read of
// the image per 64 KiB request, and every burst still policed and traced.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/alloc_count.h"
#include "support/disk_stack.h"
#include "support/invariants.h"
#include "sim/machine.h"

namespace {

using intdisk_test::CdMachine;
using intdisk_test::Command6;
using intdisk_test::Config;
using intdisk_test::DiskMachine;
using intdisk_test::FastCd;
using intdisk_test::FastDisk;
using intdisk_test::RandomBytes;
using intdisk_test::ReadRequest;
using intdisk_test::Slice;
using intdisk_test::WriteRequest;

constexpr std::uint32_t kBlocks = 512;  // 1 MiB of 2048-byte sectors
constexpr std::uint32_t kRequestBytes = 65536;

// A store over another that counts the reads it is asked for.
class CountingStore : public sim::BlockStore {
public:
    explicit CountingStore(std::unique_ptr<sim::BlockStore> inner) : inner_(std::move(inner)) {}
    std::uint64_t Size() const override { return inner_->Size(); }
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        ++reads;
        return inner_->Read(offset, buffer, length);
    }
    bool ReadTwo(std::uint64_t offset, void* first, std::size_t first_length, void* second,
                 std::size_t second_length) override
    {
        ++reads;
        return inner_->ReadTwo(offset, first, first_length, second, second_length);
    }
    bool Write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        return inner_->Write(offset, buffer, length);
    }
    const std::uint8_t* View(std::uint64_t offset, std::size_t length) override
    {
        return inner_->View(offset, length);
    }
    bool Promises(std::uint64_t offset, std::size_t length) const override { return inner_->Promises(offset, length); }
    int reads = 0;

private:
    std::unique_ptr<sim::BlockStore> inner_;
};

// A CD-ROM machine over a temporary image file (or the same bytes in memory).
struct FileCd {
    explicit FileCd(bool in_memory, bool trace = false)
    {
        image = RandomBytes(std::size_t{kBlocks} * 2048, 11);
        char name[] = "/tmp/pcata-hotpath-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        EXPECT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        ::close(fd);
        std::string error;
        std::unique_ptr<sim::BlockStore> inner =
            in_memory ? sim::MakeMemoryStore(image) : sim::OpenFileStore(path, true, &error);
        auto counting = std::make_unique<CountingStore>(std::move(inner));
        store = counting.get();
        machine = std::make_unique<sim::Machine>(
            Config("", trace), sim::MakeCdRom(std::move(counting), FastCd(), sim::CdImageFormat::Cooked2048));
        machine->Load();
    }
    ~FileCd() { std::remove(path.c_str()); }

    std::vector<std::uint8_t> image;
    std::string path;
    CountingStore* store = nullptr;
    std::unique_ptr<sim::Machine> machine;
};

sim::RequestSpec BulkRead(std::uint32_t lba)
{
    sim::RequestSpec rq = ReadRequest(lba, kRequestBytes, 2048);
    rq.clear_data = false;
    return rq;
}

TEST(HotPath, A64KiBReadAllocatesNothingOnceWarm)
{
    for (bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory ? "memory image" : "file image");
        FileCd cd(in_memory);
        sim::RequestSpec rq = BulkRead(0);
        // The first requests fill the port driver's pools.
        for (int i = 0; i < 100; ++i) ASSERT_EQ(cd.machine->Run(rq)->srb_status(), SRB_STATUS_SUCCESS);
        const std::uint64_t before = alloc_test::allocations.load();
        for (std::uint32_t i = 0; i < 64; ++i) {
            const std::uint32_t lba = (i * 32) % (kBlocks - 32);
            rq.cdb[2] = static_cast<std::uint8_t>(lba >> 24);
            rq.cdb[3] = static_cast<std::uint8_t>(lba >> 16);
            rq.cdb[4] = static_cast<std::uint8_t>(lba >> 8);
            rq.cdb[5] = static_cast<std::uint8_t>(lba);
            auto r = cd.machine->Run(rq);
            ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
            ASSERT_EQ(std::memcmp(r->data(), cd.image.data() + std::size_t{lba} * 2048, kRequestBytes), 0);
        }
        EXPECT_EQ(alloc_test::allocations.load() - before, 0u);
        EXPECT_TRUE(cd.machine->violations().empty());
    }
}

// The port hands a request's record out again once it has left the
// completed requests the port remembers, but never while anybody still
// holds the request: its SRB, data and status stay its own however long
// the stream goes on, and the records handed out again read as fresh ones.
TEST(HotPath, ARequestStillHeldKeepsItsRecordWhileTheStreamGoesOn)
{
    FileCd cd(true);
    auto held = cd.machine->Run(BulkRead(32));
    ASSERT_EQ(held->srb_status(), SRB_STATUS_SUCCESS);
    for (std::uint32_t i = 0; i < 200; ++i) {
        const std::uint32_t lba = (i * 16) % (kBlocks - 32);
        auto r = cd.machine->Run(BulkRead(lba));
        ASSERT_NE(&r->srb(), &held->srb()) << "request " << i;
        ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS) << "request " << i;
        ASSERT_EQ(r->completions(), 1) << "request " << i;
        ASSERT_EQ(std::memcmp(r->data(), cd.image.data() + std::size_t{lba} * 2048, kRequestBytes), 0)
            << "request " << i;
    }
    EXPECT_EQ(held->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(held->completions(), 1);
    EXPECT_EQ(held->srb().Cdb[5], 32);
    EXPECT_EQ(held->Data(), Slice(cd.image, 32 * 2048, kRequestBytes));
    EXPECT_TRUE(cd.machine->violations().empty());
}

TEST(HotPath, A64KiBReadOfAFileReadsTheImageOnceAndTracesBothBursts)
{
    FileCd cd(false, true);
    const int reads_before = cd.store->reads;
    cd.machine->trace().Clear();
    auto r = cd.machine->Run(BulkRead(64));
    ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), Slice(cd.image, 64 * 2048, kRequestBytes));
    // 62 KiB straight into the request's buffer, the 2 KiB tail into the
    // drive's own buffer in the same read.
    EXPECT_EQ(cd.store->reads - reads_before, 1);
    std::vector<std::uint32_t> bursts;
    for (const sim::Event& e : cd.machine->trace().events()) {
        if (e.kind == sim::EventKind::BlockRead && e.reg == sim::Reg::Data && e.width == 32) bursts.push_back(e.count);
    }
    EXPECT_EQ(bursts, (std::vector<std::uint32_t>{63488 / 4, 2048 / 4}));
    EXPECT_TRUE(cd.machine->violations().empty());
}

// The tail read ahead is the drive's, not the host's: whether the host
// takes the first block in one burst (32- or 16-bit I/O) or in window
// chunks (the drive then reads it into its own buffer), every request gets
// its own bytes in order.
TEST(HotPath, TheTailReadAheadFollowsTheBlocksTheHostTakes)
{
    for (const char* options : {"", "pio", "mmio"}) {
        SCOPED_TRACE(options);
        auto image = RandomBytes(std::size_t{kBlocks} * 2048, 12);
        char name[] = "/tmp/pcata-hotpath-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        ::close(fd);
        std::string error;
        sim::Machine m(Config(options), sim::MakeCdRom(sim::OpenFileStore(name, true, &error), FastCd(),
                                                       sim::CdImageFormat::Cooked2048));
        m.Load();
        for (std::uint32_t lba : {0u, 32u, 480u}) {
            auto r = m.Run(BulkRead(lba));
            ASSERT_EQ(r->srb_status(), SRB_STATUS_SUCCESS);
            EXPECT_EQ(r->Data(), Slice(image, std::size_t{lba} * 2048, kRequestBytes));
        }
        EXPECT_TRUE(m.violations().empty());
        std::remove(name);
    }
}

// The card leaves the line alone after accesses that cannot change it, but
// not when the device's own timer acts during one: a command that ends
// while the host polls the alternate status raises INTRQ there, and the
// controller sees the edge then. The same holds with the model behind a
// wrapper that takes its timer (the fuzzers' meter).
class EdgeDuringPoll : public ::testing::TestWithParam<bool> {};

TEST_P(EdgeDuringPoll, IsSeen)
{
    const bool metered = GetParam();
    std::vector<std::uint8_t> image = RandomBytes(64 * 2048, 13);
    std::unique_ptr<sim::AtaBusDevice> device =
        sim::MakeCdRom(sim::MakeMemoryStore(image), FastCd(), sim::CdImageFormat::Cooked2048);
    if (metered) device = std::make_unique<invariants::Meter>(std::move(device));
    sim::Machine m(Config(), std::move(device));
    ASSERT_EQ(m.Load().find_adapter_status, SP_RETURN_FOUND);
    const auto port = [](std::uint32_t p) {
        return sim::Machine::IoPortAddress(p);
    };
    const sim::MachineConfig& cfg = m.config();
    ASSERT_FALSE(m.interrupt_latched());
    ScsiPortWritePortUchar(port(cfg.card.command_base + 7), 0xEF);  // SET FEATURES: INTRQ after the busy time
    int polls = 0;
    while ((ScsiPortReadPortUchar(port(cfg.card.control_base)) & 0x80) && polls < 10000) ++polls;
    EXPECT_GT(polls, 1);  // the command took bus time of alternate status reads
    EXPECT_TRUE(m.interrupt_latched());
    ScsiPortReadPortUchar(port(cfg.card.command_base + 7));  // the status read clears INTRQ
}

// The writes that can drop the line are followed by a look at it: with
// INTRQ raised and the processor signalled, setting nIEN or selecting
// device 1 drops the line before the port acknowledges, and the controller
// answers with its spurious vector instead of running the interrupt routine.
struct LineDrop {
    const char* name;
    bool control_block;  // device control, else drive/head
    std::uint8_t value;
};

class LineDropsWithTheWrite : public ::testing::TestWithParam<LineDrop> {};

TEST_P(LineDropsWithTheWrite, LeavesASpuriousInterrupt)
{
    std::vector<std::uint8_t> image = RandomBytes(64 * 2048, 17);
    sim::Machine m(Config(), sim::MakeCdRom(sim::MakeMemoryStore(image), FastCd(), sim::CdImageFormat::Cooked2048));
    ASSERT_EQ(m.Load().find_adapter_status, SP_RETURN_FOUND);
    const auto port = [](std::uint32_t p) {
        return sim::Machine::IoPortAddress(p);
    };
    const sim::MachineConfig& cfg = m.config();
    ScsiPortWritePortUchar(port(cfg.card.command_base + 7), 0xEF);  // SET FEATURES: INTRQ when it ends
    int polls = 0;
    while ((ScsiPortReadPortUchar(port(cfg.card.control_base)) & 0x80) && polls < 10000) ++polls;
    ASSERT_TRUE(m.interrupt_latched());
    const std::uint64_t spurious = m.spurious_interrupts();
    const LineDrop& c = GetParam();
    ScsiPortWritePortUchar(port(c.control_block ? cfg.card.control_base : cfg.card.command_base + 6), c.value);
    m.RunFor(10);
    EXPECT_EQ(m.spurious_interrupts(), spurious + 1);
}

// The card makes the usual byte accesses in place (alternate status, status
// and task file reads, task file and data-path writes), but only with the
// trace off: with it on, every access takes the long way through the
// device. Both must end in the same place: the same answers, the same
// virtual time, the same number of accesses and the same interrupts, over
// discovery, a device polled while busy and requests of every kind, in
// each transfer mode and with the interrupt off.
struct Outcome {
    std::vector<std::string> answers;
    std::uint64_t now_us = 0, accesses = 0, spurious = 0;
    std::size_t violations = 0;
    // Polled accesses after which a timer of the device was left due: an
    // access whose bus cycle reaches the device's next change runs it (and
    // looks at the line) before the next access.
    int left_due = 0;
};

std::string Answer(const sim::Request& r)
{
    std::string text = std::to_string(r.srb_status()) + "/" + std::to_string(r.scsi_status()) + "/" +
                       std::to_string(r.data_transfer_length()) + ":";
    for (std::uint8_t b : r.Data()) text += static_cast<char>(b);
    for (std::uint8_t b : r.Sense()) text += static_cast<char>(b);
    return text;
}

Outcome Finish(sim::Machine& m, std::vector<std::string> answers)
{
    return {std::move(answers), m.clock().Now(), m.register_accesses(), m.spurious_interrupts(),
            m.violations().size()};
}

Outcome CdWork(const char* options, bool trace)
{
    CdMachine cd(Config(options, trace), FastCd(), RandomBytes(256 * 2048, 19));
    sim::Machine& m = cd.m();
    std::vector<std::string> answers;
    for (std::uint32_t lba : {0u, 40u, 200u}) answers.push_back(Answer(*m.Run(BulkRead(lba))));
    answers.push_back(Answer(*m.Run(ReadRequest(255, 2048, 2048))));
    answers.push_back(Answer(*m.Run(ReadRequest(300, 2048, 2048))));  // past the end: CHECK CONDITION
    answers.push_back(Answer(*m.Run(Command6(0x03, 18, 18))));        // REQUEST SENSE
    answers.push_back(Answer(*m.Run(Command6(0x12, 36, 36))));        // INQUIRY
    return Finish(m, std::move(answers));
}

Outcome DiskWork(const char* options, bool trace)
{
    DiskMachine disk(Config(options, trace), FastDisk(), RandomBytes(2048 * 512, 23));
    sim::Machine& m = disk.m();
    std::vector<std::string> answers;
    answers.push_back(Answer(*m.Run(WriteRequest(100, RandomBytes(64 * 1024, 29)))));
    answers.push_back(Answer(*m.Run(ReadRequest(90, 64 * 1024))));
    answers.push_back(Answer(*m.Run(ReadRequest(4000, 512))));  // past the end
    answers.push_back(Answer(*m.Run(Command6(0x12, 36, 36))));
    return Finish(m, std::move(answers));
}

// A command polled by hand while the device is busy: the task file reads as
// status and ignores writes until BSY clears.
Outcome BusyPoll(bool trace)
{
    sim::Machine m(Config("", trace),
                   sim::MakeCdRom(sim::MakeMemoryStore(RandomBytes(64 * 2048, 31)), FastCd(),
                                  sim::CdImageFormat::Cooked2048));
    m.Load();
    const auto port = [](std::uint32_t p) {
        return sim::Machine::IoPortAddress(p);
    };
    const std::uint32_t cb = m.config().card.command_base;
    std::vector<std::string> answers;
    int left_due = 0;
    ScsiPortWritePortUchar(port(cb + 4), 0x12);
    ScsiPortWritePortUchar(port(cb + 7), 0xEF);  // SET FEATURES: busy for a while
    ScsiPortWritePortUchar(port(cb + 4), 0x34);  // ignored while busy
    std::string polled;
    for (int i = 0; i < 10000; ++i) {
        const UCHAR low = ScsiPortReadPortUchar(port(cb + 4));
        polled += static_cast<char>(low);
        if (m.device()->next_own_change_us() <= m.clock().Now()) ++left_due;
        const UCHAR status = ScsiPortReadPortUchar(port(cb + 7));
        if (m.device()->next_own_change_us() <= m.clock().Now()) ++left_due;
        if (!(status & 0x80)) break;
    }
    answers.push_back(polled);
    answers.push_back(std::string(1, static_cast<char>(ScsiPortReadPortUchar(port(cb + 4)))));
    ScsiPortWritePortUchar(port(cb + 6), 0xB0);  // device 1: nothing answers
    answers.push_back(std::string(1, static_cast<char>(ScsiPortReadPortUchar(port(cb + 7)))) +
                      static_cast<char>(ScsiPortReadPortUchar(port(cb + 4))));
    ScsiPortWritePortUchar(port(cb + 6), 0xA0);
    Outcome outcome = Finish(m, std::move(answers));
    outcome.left_due = left_due;
    return outcome;
}

void ExpectSameOutcome(const Outcome& quick, const Outcome& full)
{
    ASSERT_EQ(quick.answers.size(), full.answers.size());
    for (std::size_t i = 0; i < quick.answers.size(); ++i) EXPECT_EQ(quick.answers[i], full.answers[i]) << "answer " << i;
    EXPECT_EQ(quick.now_us, full.now_us);
    EXPECT_EQ(quick.accesses, full.accesses);
    EXPECT_EQ(quick.spurious, full.spurious);
    EXPECT_EQ(quick.violations, 0u);
    EXPECT_EQ(full.violations, 0u);
    EXPECT_EQ(quick.left_due, 0);
    EXPECT_EQ(full.left_due, 0);
}

TEST(HotPath, AccessesInPlaceEndWhereTheLongWayEnds)
{
    for (const char* options : {"", "pio", "mmio", "fast", "noint", "poll0"}) {
        SCOPED_TRACE(options);
        ExpectSameOutcome(CdWork(options, false), CdWork(options, true));
        ExpectSameOutcome(DiskWork(options, false), DiskWork(options, true));
    }
    const Outcome quick = BusyPoll(false), full = BusyPoll(true);
    ExpectSameOutcome(quick, full);
    ASSERT_EQ(quick.answers.size(), 3u);
    EXPECT_GT(quick.answers[0].size(), 1u) << "the command was polled while busy";
    EXPECT_EQ(static_cast<std::uint8_t>(quick.answers[0][0]), 0x80) << "a busy device reads as status";
    EXPECT_EQ(quick.answers[1], std::string(1, '\x12')) << "the write while busy was ignored";
    EXPECT_EQ(quick.answers[2], std::string(2, '\0')) << "device 1 answers nothing";
}

INSTANTIATE_TEST_SUITE_P(HotPath, LineDropsWithTheWrite,
                         ::testing::Values(LineDrop{"NienSet", true, 0x0A}, LineDrop{"Device1Selected", false, 0xB0}),
                         [](const ::testing::TestParamInfo<LineDrop>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(HotPath, EdgeDuringPoll, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "BehindAMeter" : "Bare"; });

}  // namespace
