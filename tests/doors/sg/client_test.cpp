// The door as Linux's sg answers a program that hands it bad pointers, odd
// headers and flags it does not carry out, forks beside threads, and reads
// the block node every way (sg_client.c is the program).
#include <nlohmann/json.hpp>

#include <map>

#include "support/sg_door.h"

namespace {

using namespace sgdoor_test;

constexpr std::size_t kDiskBytes = 1u << 20;

struct Served {
    std::uint64_t count = 0;
    std::vector<std::string> cdbs;  // as pcata's document names them, hex
};

// Runs `pcata --json MACHINE sg -- sh -c SCRIPT` and reads the requests the
// door served from the document.
Served RunServed(const std::vector<std::string>& machine, const std::string& script, const TempDir& dir,
                 pcata_test::ToolResult& result)
{
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), machine.begin(), machine.end());
    args.insert(args.end(), {"sg", "--json-out", dir / "served.json", "--", "sh", "-c", script});
    result = pcata_test::RunExe(args, "", dir.path());
    Served served;
    const std::string text = pcata_test::ReadFile(dir / "served.json");
    if (text.empty()) return served;
    const auto doc = nlohmann::json::parse(text);
    served.count = doc["data"]["requests_served"].get<std::uint64_t>();
    for (const auto& r : doc["requests"]) served.cdbs.push_back(r.value("cdb", std::string("?")));
    return served;
}

std::map<std::string, std::string> Answers(const std::string& out)
{
    std::map<std::string, std::string> answers;
    std::stringstream in(out);
    std::string name, answer;
    while (in >> name >> answer) answers[name] = answer;
    return answers;
}

// Every header the door refuses is refused before anything reaches the
// device: the served requests are exactly those of the rows that run, and
// the disk image changes only where the one write that runs put its data.
TEST(SgClient, HeadersAnswerAsLinuxSgAndRefusalsSendNothing)
{
    struct Row {
        const char* name;
        const char* errno_name;
    };
    const Row rows[] = {
        {"null_header", "EFAULT"},
        {"header_at_0x10", "EFAULT"},
        {"header_unmapped", "EFAULT"},
        {"cmdp_at_0x10", "EFAULT"},
        {"cmdp_null", "EMSGSIZE"},
        {"cmd_len_0", "EMSGSIZE"},
        {"cmd_len_1", "EMSGSIZE"},
        {"cmd_len_5", "EMSGSIZE"},
        {"cmd_len_17", "EMSGSIZE"},
        {"cmd_len_255", "EMSGSIZE"},
        {"read_unmapped", "EFAULT"},
        {"read_into_readonly", "EFAULT"},
        {"read_past_the_mapping", "EFAULT"},
        {"write_unmapped", "EFAULT"},
        {"write_past_the_mapping", "EFAULT"},
        {"sense_at_0x10", "EFAULT"},
        {"direction_0_with_data", "EINVAL"},
        {"direction_7_with_data", "EINVAL"},
        // Over the adapter's 64 KiB: EINVAL, as sg's mapping of a buffer
        // over the host's limit gives it.
        {"read_oversized", "EINVAL"},
        {"write_32_mib", "EINVAL"},
        {"mmap_io", "EINVAL"},
        {"iovec_at_0x10", "EFAULT"},
        {"interface_q", "ENOSYS"},
        {"version_null", "EFAULT"},
        {"version_readonly", "EFAULT"},
        {"reserved_size_null", "EFAULT"},
        // These run.
        {"direction_0_without_data", "0"},
        {"read_with_sense", "0"},
        {"version", "0"},
        {"iovec_read", "0"},
        {"iovec_write", "0"},
    };
    TempDir dir;
    const std::string original = pcata_test::PseudoRandom(kDiskBytes, 28);
    pcata_test::WriteFile(dir / "disk.img", original);
    pcata_test::ToolResult r;
    const Served served =
        RunServed({"--disk", dir / "disk.img"}, std::string(SGDOOR_CLIENT) + " headers \"$PCATA_SG\"", dir, r);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto answers = Answers(r.out);
    for (const Row& row : rows) {
        const auto it = answers.find(row.name);
        ASSERT_NE(it, answers.end()) << row.name << " has no answer (the client died?)\n" << r.out << r.err;
        EXPECT_EQ(it->second, row.errno_name) << row.name;
    }
    EXPECT_EQ(answers.size(), std::size(rows)) << r.out;
    // TEST UNIT READY; READ(10) of block 21; block 22 by a scatter list and
    // by one buffer; WRITE(10) of blocks 24-25 from a scatter list.
    const std::vector<std::string> ran = {"000000000000", "28000000001500000100", "28000000001600000200",
                                          "28000000001600000200", "2A000000001800000200"};
    EXPECT_EQ(served.cdbs, ran);
    EXPECT_EQ(served.count, ran.size());
    std::string expected = original;
    expected.replace(24 * 512, 1024, std::string(100, 'A') + std::string(900, 'B') + std::string(24, 'C'));
    EXPECT_TRUE(pcata_test::ReadFile(dir / "disk.img") == expected) << "the image changed where no write ran";
}

// A program that forks while its threads are in the door: every child gets
// its own connection and a free lock.
TEST(SgClient, ForkBesideThreadsInTheDoor)
{
    TempDir dir;
    pcata_test::ToolResult r;
    const Served served = RunServed({"--sample"}, std::string(SGDOOR_CLIENT) + " fork \"$PCATA_SG\"", dir, r);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "children ok 40 failed 0 hung 0; threads failed 0\n");
    EXPECT_GE(served.count, 40u * 3u);
}

// stdio (fopen, fopen64, freopen onto stdin), readv/preadv, read and the
// size ioctl on the block node give the image's bytes.
TEST(SgClient, BlockNodeReadsEveryWay)
{
    SKIP_WITHOUT(kXorriso);
    TempDir dir;
    std::filesystem::create_directory(dir / "files");
    pcata_test::WriteFile(dir / "files/noise.bin", pcata_test::PseudoRandom(1'500'000, 5));
    const std::string make = "xorriso -as mkisofs -o " + pcata_test::Quote(dir / "cd.iso") + " " +
                             pcata_test::Quote(dir / "files") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string iso = pcata_test::ReadFile(dir / "cd.iso");
    std::filesystem::create_directory(dir / "out");
    pcata_test::ToolResult r;
    const Served served =
        RunServed({"--cdrom", dir / "cd.iso"}, std::string(SGDOOR_CLIENT) + " blockread \"$PCATA_SR\" out", dir, r);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const std::string& cdb : served.cdbs)
        EXPECT_TRUE(cdb.rfind("28", 0) == 0 || cdb.rfind("25", 0) == 0 || cdb == "120000002400")
            << "only reads, capacities and the one good INQUIRY reach the device: " << cdb;
    const std::string out = dir / "out";
    EXPECT_TRUE(pcata_test::ReadFile(out + "/fopen64") == iso.substr(3000, 100000)) << "fopen64 + fseeko64 + fread";
    EXPECT_TRUE(pcata_test::ReadFile(out + "/freopen") == iso.substr(0, 1 << 20)) << "freopen onto stdin";
    EXPECT_TRUE(pcata_test::ReadFile(out + "/fopen") == iso.substr(0, 5000)) << "fopen";
    EXPECT_TRUE(pcata_test::ReadFile(out + "/readv") == iso.substr(100, 700 + 2048 + 5)) << "readv after a read";
    EXPECT_TRUE(pcata_test::ReadFile(out + "/preadv") == iso.substr(4096 + 17, 700 + 2048 + 5)) << "preadv";
    EXPECT_TRUE(Has(r.out, "fopen64 fileno yes\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "after readv at " + std::to_string(100 + 700 + 2048 + 5) + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "BLKGETSIZE64 0 " + std::to_string(iso.size()) + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "BLKGETSIZE64 NULL EFAULT\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "read unmapped EFAULT\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "SG_IO oversized EIO\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "CDROMREADTOCENTRY NULL EFAULT\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "CDROM_SEND_PACKET NULL EFAULT\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "CDROM_SEND_PACKET unmapped EFAULT\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "CDROM_SEND_PACKET 0 PCATA\n")) << "INQUIRY by packet, once the buffer is good\n" << r.out;
}

}  // namespace
