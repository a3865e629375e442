// The exit statuses of the README's table, one row per kind of refusal or
// failure, each through the built program: its status and the one line it
// says on standard error. And what a request whose data never came shows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"

using namespace pcata_test;

// A table test: each row is run through the program and its status and whole standard error are
// compared. Rows use bare file names because the program is started in the temporary folder, which
// also keeps the expected messages free of a changing path.
TEST(ExitStatus, EachKindOfRefusalOrFailureHasItsStatusAndOneLine)
{
    TempDir dir;
    // The I/O address is one above what 16 bits hold by a wide margin: 70000 against 65535. The
    // same value is given as a flag in a later row, and only the prefix of the message may differ.
    WriteFile(dir / "broken.json", R"({"io": 70000})");
    // JSON has no hex numbers, so the opcode is decimal: 37 is 0x25, READ CAPACITY(10), the
    // request the readcap row sends.
    WriteFile(dir / "fail-readcap.json", R"({"faults": {"fail_opcode": 37}})");
    WriteFile(dir / "disk.img", std::string(64 * 512, '\0'));
    WriteFile(dir / "disc.iso", std::string(64 * 2048, '\0'));
    // Taken from the C library rather than spelled out, so the expected text follows the system's
    // own wording.
    const std::string missing = std::strerror(ENOENT);
    const std::string sizes = "(a number of bytes, or with K, M, G, T (or KiB, MiB, GiB, TiB: multiples of 1024) or s "
                              "(512-byte sectors))";
    // READ(10) of one block at LBA 16: bytes 2 to 5 hold the address 00000010 and bytes 7 and 8
    // the count 0001. One row runs it as it stands, another adds --request 1M, which is 1048576
    // bytes and over the 65536 limit.
    const std::vector<std::string> read10 = {"raw", "28", "00", "00", "00", "00", "10", "00", "00", "01", "00"};
    // The first list is taken by value, so appending leaves read10 as it was for the row that uses
    // it alone.
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Row {
        std::string kind;
        std::vector<std::string> args;
        int code;
        // Compared with ==, not searched, so an extra line or a missing newline fails the row; a
        // success must leave it empty.
        std::string err;  // the whole of standard error
    } rows[] = {
        {"bad flag", {"--frobnicate", "info"}, 2, "pcata: unknown flag --frobnicate (see pcata --help)\n"},
        {"unknown command", {"nosuch"}, 2, "pcata: unknown command 'nosuch' (pcata --help lists them)\n"},
        {"missing image", {"--disk", "missing.img", "info"}, 2,
         "pcata: cannot open missing.img: " + missing + " (--new creates an image)\n"},
        {"missing driver image", {"--image", "missing.mpd", "tur"}, 2, "pcata: cannot open missing.mpd: " + missing + "\n"},
        {"driver image that is a folder", {"--image", dir.path(), "tur"}, 2,
         "pcata: cannot use " + dir.path() + ": it is a directory\n"},
        {"malformed machine file", {"--machine", "broken.json", "info"}, 2,
         "pcata: broken.json: io: 70000 is too large (at most 65535)\n"},
        {"the same value as a flag", {"--io", "70000", "info"}, 2, "pcata: --io: 70000 is too large (at most 65535)\n"},
        {"refused size suffix", {"--disk", "new.img", "--new", "--size", "64X", "info"}, 2,
         "pcata: --size: '64X' is not a size " + sizes + "\n"},
        {"size that overflows", {"bench", "--size", "99999999999T"}, 2,
         "pcata: --size: 99999999999T is too large (at most 68719476736 bytes)\n"},
        {"two device flags", {"--disk", "disk.img", "--cdrom", "disc.iso", "info"}, 2,
         "pcata: --disk and --cdrom both name a device; the adapter holds one (give one of them)\n"},
        {"one device flag twice", {"--cdrom", "disc.iso", "--cdrom", "disc.iso", "info"}, 2,
         "pcata: --cdrom given twice; the adapter holds one device\n"},
        {"raw --request too large", plus(read10, {"--request", "1M"}), 2,
         "pcata: raw: 1048576 bytes to read, more than the port's largest transfer of 65536 bytes\n"},
        {"raw read with no room", read10, 2, "pcata: raw: READ(10) reads data: give --request N, the bytes it reads\n"},
        {"raw write with no data", {"raw", "2A", "00", "00", "00", "00", "10", "00", "00", "01", "00"}, 2,
         "pcata: raw: WRITE(10) sends data: give --infile FILE (and --send N to pad it)\n"},
        {"device failure", {"--machine", "fail-readcap.json", "readcap", "--hex"}, 1,
         "READ CAPACITY: SRB status 0x04 ERROR, SCSI status CHECK CONDITION, 8 bytes asked; MEDIUM ERROR, 0x11/0x00 "
         "unrecovered read error\n"},
        {"ls on a disk", {"--disk", "disk.img", "ls"}, 2,
         "pcata: ls and cat read an ISO 9660 volume from a CD-ROM or an optical disc; this device is an ATA disk\n"},
        {"tape read on a CD-ROM", {"tape", "read"}, 2,
         "pcata: tape commands need a tape drive (--tape IMAGE); this one is a CD-ROM\n"},
        {"tape write on a disk", {"--disk", "disk.img", "tape", "write", "disk.img"}, 2,
         "pcata: tape commands need a tape drive (--tape IMAGE); this one is an ATA disk\n"},
        {"mkiso of a missing input", {"mkiso", "out.iso", "missing.txt"}, 2, "pcata: cannot open missing.txt: " + missing + "\n"},
        {"help", {"--help"}, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const ToolResult r = RunExe(row.args, "", dir.path());
        // EXPECT, not ASSERT, so one wrong row does not hide the results of those after it.
        EXPECT_EQ(r.code, row.code) << r.out << r.err;
        EXPECT_EQ(r.err, row.err);
        // Refused input shows nothing on standard output.
        if (row.code == 2) {
            // Held to status 2 only: help prints its text there, and a device failure may still
            // have a result to show.
            EXPECT_EQ(r.out, "");
        }
    }
    // A refusal must come before anything is created: new.img belongs to the row with --new and a
    // bad size suffix, out.iso to the mkiso row whose input is missing.
    EXPECT_FALSE(std::ifstream(dir / "new.img").good());
    EXPECT_FALSE(std::ifstream(dir / "out.iso").good());
    // The help names every status of the table.
    const std::string help = RunExe({"--help"}).out;
    // Searches for fragments rather than whole lines, so the help may word the rest of each status
    // freely.
    for (const char* status : {"0 success", "1 the device", "2 bad flags", "3 a fault", "130 ended by Ctrl-C"})
        EXPECT_NE(help.find(status), std::string::npos) << status;
}

// A request that failed brought no data: nothing of it is decoded (none in
// the text, null in JSON) and no bytes are dumped; a good one still decodes.
TEST(ExitStatus, AFailedRequestDecodesNoData)
{
    TempDir dir;
    // A new row needs a command, the opcode it sends, and the same decoded value under its two
    // names. The opcode must be the one the command really issues, or the fault never triggers.
    struct Case {
        std::string command;
        int opcode;
        std::string field;  // a decoded value of a good answer, as the text labels it
        std::string key;    // and as JSON names it
    } cases[] = {
        {"readcap", 0x25, "last block", "last_block"},
        {"inquiry", 0x12, "device type", "device_type"},
        {"modesense", 0x5A, "header", "header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // to_string writes the opcode in decimal, as JSON requires: 0x25 becomes 37, 0x12 becomes
        // 18 and 0x5A becomes 90.
        WriteFile(dir / "fail.json", R"({"faults": {"fail_opcode": )" + std::to_string(c.opcode) + "}}");
        // The run without a fault proves that the label is really printed; otherwise its absence
        // from the failed run below would prove nothing.
        const ToolResult good = RunExe({c.command});
        ASSERT_EQ(good.code, 0) << good.err;
        EXPECT_NE(good.out.find(c.field), std::string::npos) << good.out;

        const ToolResult text = RunExe({"--machine", dir / "fail.json", c.command});
        EXPECT_EQ(text.code, 1);
        EXPECT_NE(text.out.find("CHECK CONDITION"), std::string::npos) << text.out;
        // The label itself must be gone, not just its value: a zero or blank after it would look
        // like an answer from the device.
        EXPECT_EQ(text.out.find(c.field), std::string::npos) << text.out;
        EXPECT_EQ(CountLines(text.out), 2u) << text.out;  // the status and the sense

        const ToolResult json = RunExe({"--machine", dir / "fail.json", c.command, "--json"});
        EXPECT_EQ(json.code, 1);
        const auto data = nlohmann::json::parse(json.out)["data"];
        // The key has to stay, holding null, so that a reader can tell no data from an unknown
        // field. ASSERT, because indexing a const object with a missing key is not allowed.
        ASSERT_TRUE(data.contains(c.key)) << data;
        EXPECT_TRUE(data[c.key].is_null()) << data;
        EXPECT_TRUE(data["data_hex"].is_null()) << data;
    }
    // raw: a failed read dumps nothing and saves nothing.
    WriteFile(dir / "fail.json", R"({"faults": {"fail_opcode": 40}})");
    // Opcode 40 is 0x28, the first byte of this command, so the READ(10) for one 2048-byte block
    // is the request that fails.
    const ToolResult raw = RunExe({"--machine", dir / "fail.json", "raw", "28", "00", "00", "00", "00", "10", "00", "00", "01",
                                   "00", "--request", "2048", "--outfile", dir / "out.bin"});
    EXPECT_EQ(raw.code, 1);
    // The count in the message must agree with the empty file checked next.
    EXPECT_NE(raw.out.find("0 bytes written to"), std::string::npos) << raw.out;
    EXPECT_EQ(ReadFile(dir / "out.bin"), "");
}
