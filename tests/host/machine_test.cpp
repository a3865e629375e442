// Machine descriptions: the example files load, flags override a file, and
// a malformed file is named with the key at fault.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/tool_runner.h"
#include "host/session.h"
#include "support/adapter_of.h"

using namespace pcata;
using namespace pcata_test;

// Each example is laid over DefaultMachine and given a fresh blank image, so that a failure points
// at the description and not at a missing medium. The kind the file names must then agree with
// what the Session reports after Load.
TEST(MachineFile, EveryExampleLoadsAndFindsItsDevice)
{
    TempDir dir;
    // Counts the files tried; without the check after the loop, a directory with no .json file
    // would pass.
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(PCATA_SOURCE_DIR "/examples")) {
        if (entry.path().extension() != ".json") continue;
        ++seen;
        SCOPED_TRACE(entry.path().filename().string());
        MachineDesc m = DefaultMachine();
        ApplyMachineFile(m, entry.path().string());
        // The examples leave the medium to the command line.
        m.device.image = dir / (entry.path().stem().string() + ".img");
        m.device.create = true;
        m.device.create_size = 4 * 1024 * 1024;
        // A cylinder count from the file would describe a disk of its own size, not this 4 MiB
        // one.
        if (m.device.kind == DeviceKind::Disk) m.device.cylinders = 0;
        Session s(m);
        s.Load();
        EXPECT_TRUE(s.device_present());
        EXPECT_TRUE(s.NewViolations().empty());
        switch (m.device.kind) {
        case DeviceKind::Disk: EXPECT_TRUE(s.is_disk()); break;
        case DeviceKind::Tape: EXPECT_TRUE(s.is_tape()); break;
        case DeviceKind::Optical: EXPECT_EQ(s.packet_type(), DEVICE_TYPE_OPTICAL); break;
        default: EXPECT_TRUE(s.is_cdrom()); break;
        }
    }
    EXPECT_GE(seen, 4);

    MachineDesc fast = DefaultMachine();
    ApplyMachineFile(fast, PCATA_SOURCE_DIR "/examples/cdrom-fast-window.json");
    Session s(fast);
    s.Load();
    EXPECT_EQ(AdapterOf(s.machine()).TransferMode, TRANSFER_MODE_WINDOW);
    EXPECT_EQ(AdapterOf(s.machine()).ControllerSocket, 1);
    EXPECT_EQ(AdapterOf(s.machine()).InterruptDrq, 1);
}

// The file and the command line disagree on options, while irq and the geometry come from the file
// alone. The flag must win where both speak and the rest of the file must stay in force, so
// overriding works setting by setting.
TEST(MachineFile, FlagsOverrideTheFile)
{
    TempDir dir;
    WriteFile(dir / "m.json", R"({"options": "mmio", "irq": 11, "device": {"kind": "disk", "chs": "20/4/17", "lba": false}})");
    // The image has exactly the sectors of the geometry in the file: 20 * 4 * 17 = 1360 sectors,
    // or 696320 bytes.
    WriteFile(dir / "d.img", std::string(20 * 4 * 17 * 512, '\0'));
    ToolResult r = RunLib({"--machine", dir / "m.json", "--options", "pio", "--disk", dir / "d.img", "info", "--json"});
    // Stops here on failure, since parsing output that is not JSON would throw and hide the tool's
    // error text.
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out)["data"];
    EXPECT_EQ(j["adapter"]["argument_string"], "pio");
    EXPECT_EQ(j["configuration_given_to_the_port_driver"]["interrupt_level"], 11);
    EXPECT_EQ(j["device_0"]["geometry_as_found"]["heads"], 4);
    EXPECT_EQ(j["device_0"]["lba"], false);
}

// Each text must make ApplyMachineFile throw InputError with a message that holds the file's path
// and the expected fragment, on one line. Nested keys are named with dots, as in window.base.
TEST(MachineFile, AMalformedFileIsNamedWithTheKeyAtFault)
{
    TempDir dir;
    // Where a fragment is only the key, the rest of the wording is left open. 0xD0001 fails
    // because it is one past 0xD0000, a multiple of 4096.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "not valid JSON"},
        {"[1, 2]", "must be an object"},
        {R"({"optoins": "mmio"})", "optoins: unknown key"},
        {R"({"io": "zz"})", "io: 'zz' is not a number"},
        {R"({"irq": 300})", "irq: 300 is too large (at most 255)"},
        {R"({"window": {"base": "0xD0001"}})", "window.base: must be a multiple of 4096"},
        {R"({"socket": {"timings": [1, 2]}})", "socket.timings"},
        {R"({"device": {"kind": "disk", "chs": "1/2"}})", "device.chs"},
        {R"({"faults": {"fail_sense": "nonsense"}})", "faults.fail_sense"},
        {R"({"port": {"bios": "shiny"}})", "port.bios"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        WriteFile(dir / "m.json", text);
        // A new description for each text, so that nothing set before an earlier throw carries
        // over.
        MachineDesc m = DefaultMachine();
        try {
            ApplyMachineFile(m, dir / "m.json");
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(dir / "m.json"), std::string::npos) << message;
            EXPECT_NE(message.find(expected), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

// A setting that is both a flag and a key reads alike from either, and a
// mistake in it says the same words after its name.
TEST(MachineFile, AFlagAndItsKeyReadAlikeAndFailAlike)
{
    TempDir dir;
    // Both halves of a case say the same thing, at times in different notation: --global-state
    // 0x40 and the JSON number 64 are one value.
    struct Case {
        std::vector<std::string> flag;
        std::string json;
    } same[] = {
        {{"--io", "0x1F0"}, R"({"io": "0x1F0"})"},
        {{"--irq", "none"}, R"({"irq": null})"},
        {{"--size", "64K"}, R"({"device": {"size": "64K"}})"},
        {{"--chs", "20/4/17"}, R"({"device": {"chs": "20/4/17"}})"},
        {{"--no-lba"}, R"({"device": {"lba": false}})"},
        {{"--removable"}, R"({"device": {"removable": true}})"},
        {{"--block-length", "512"}, R"({"device": {"block_length": 512}})"},
        {{"--global-state", "0x40"}, R"({"services": {"global_state": 64}})"},
        {{"--null-options"}, R"({"options": null})"},
    };
    const auto flags = FlagsOnly(MachineFlags());
    for (const Case& c : same) {
        SCOPED_TRACE(c.json);
        // Both start from the same defaults, and every case compares all nine fields below, so a
        // route that also disturbs another of these settings is caught.
        MachineDesc by_flag = DefaultMachine(), by_file = DefaultMachine();
        ApplyMachineFlags(by_flag, ParseArgs(c.flag, flags, "test"));
        ApplyMachineJson(by_file, c.json, "", "m.json");
        EXPECT_EQ(by_flag.config.card.command_base, by_file.config.card.command_base);
        EXPECT_EQ(by_flag.config.card.interrupt_level, by_file.config.card.interrupt_level);
        EXPECT_EQ(by_flag.config.port.null_arguments, by_file.config.port.null_arguments);
        EXPECT_EQ(by_flag.config.services.global_state, by_file.config.services.global_state);
        EXPECT_EQ(by_flag.device.create_size, by_file.device.create_size);
        EXPECT_EQ(by_flag.device.cylinders, by_file.device.cylinders);
        EXPECT_EQ(by_flag.device.lba, by_file.device.lba);
        EXPECT_EQ(by_flag.device.removable, by_file.device.removable);
        EXPECT_EQ(by_flag.device.optical_block_size, by_file.device.optical_block_size);
    }
    struct Wrong {
        std::vector<std::string> flag;
        std::string json, says;
    } wrong[] = {
        {{"--io", "70000"}, R"({"io": 70000})", "70000 is too large (at most 65535)"},
        {{"--irq", "zz"}, R"({"irq": "zz"})", "'zz' is not a number"},
        {{"--size", "2MB"}, R"({"device": {"size": "2MB"}})", "'2MB' is not a size (a number of bytes"},
        {{"--chs", "1/2"}, R"({"device": {"chs": "1/2"}})", "'1/2' is not C/H/S (for example 1000/16/63)"},
        {{"--block-length", "1024"}, R"({"device": {"block_length": 1024}})", "must be 512 or 2048"},
        {{"--max-multiple", "256"}, R"({"device": {"max_multiple": 256}})", "256 is too large (at most 255)"},
    };
    for (const Wrong& w : wrong) {
        SCOPED_TRACE(w.json);
        MachineDesc m = DefaultMachine();
        // These stay empty if nothing is thrown, and the prefix checks below then fail.
        std::string by_flag, by_file;
        try {
            ApplyMachineFlags(m, ParseArgs(w.flag, flags, "test"));
        } catch (const UsageError& e) {
            by_flag = e.what();
        }
        try {
            ApplyMachineJson(m, w.json, "", "m.json");
        } catch (const InputError& e) {
            by_file = e.what();
        }
        // The same words after the name: "--io: ..." and "m.json: io: ...".
        ASSERT_EQ(by_flag.rfind(w.flag[0] + ": " + w.says, 0), 0u) << by_flag;
        // rfind with position 0 can match only at the start, so it tests for a prefix. Both
        // asserts must hold before the substr calls below, which throw when the start lies past
        // the end.
        ASSERT_EQ(by_file.rfind("m.json: ", 0), 0u) << by_file;
        // The file's name with its colon and space takes 8 characters, so the search from 8 finds
        // the end of the key. In "m.json: io: 70000 ..." that is position 10 and the words begin
        // at 12; in "--io: 70000 ..." they begin at 6. The whole tails are compared, beyond the
        // part given in says.
        EXPECT_EQ(by_file.substr(by_file.find(": ", 8) + 2), by_flag.substr(w.flag[0].size() + 2)) << by_file;
    }
}

// A new image larger than the driver can address is made, with a warning
// that says how much of it the driver reaches.
TEST(MachineFile, ANewImageBeyondWhatTheDriverAddressesIsNamed)
{
    TempDir dir;
    const auto flags = FlagsOnly(MachineFlags());
    // 128G is 268435456 sectors, one more than 28-bit LBA reaches here, so it warns and 127G does
    // not. Without LBA, 100/16/63 gives 100 * 16 * 63 = 100800 sectors. 8T in blocks of 2048 bytes
    // is exactly 4294967296 of them and still fits.
    struct Case {
        std::vector<std::string> args;
        std::string says;  // "" : no warning about the size
    } cases[] = {
        {{"--disk", dir / "a.img", "--new", "--size", "200G"},
         "--size 214748364800: the driver reaches 268435455 blocks of 512 bytes (128.00 GiB) of an ATA disk with 28-bit LBA"},
        {{"--disk", dir / "a.img", "--new", "--size", "128G"},
         "--size 137438953472: the driver reaches 268435455 blocks of 512 bytes"},
        {{"--disk", dir / "a.img", "--new", "--size", "127G"}, ""},
        {{"--disk", dir / "a.img", "--new", "--size", "100M", "--no-lba", "--chs", "100/16/63"},
         "--size 104857600: the driver reaches 100800 blocks of 512 bytes (49.2 MiB) of an ATA disk without LBA"},
        {{"--disk", dir / "a.img", "--new", "--size", "9G", "--no-lba"},
         "--size 9663676416: the driver reaches 16514064 blocks of 512 bytes (7.87 GiB) of an ATA disk without LBA"},
        {{"--disk", dir / "a.img", "--new", "--size", "7G", "--no-lba"}, ""},
        {{"--optical", dir / "a.img", "--new", "--size", "8T"}, ""},
        {{"--optical", dir / "a.img", "--new", "--size", "9T"},
         "--size 9895604649984: the driver reaches 4294967296 blocks of 2048 bytes (8192.00 GiB) of an optical disc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[4]);
        MachineDesc m = DefaultMachine();
        const ParsedArgs args = ParseArgs(c.args, flags, "test");
        ApplyMachineFlags(m, args);
        // Warnings on other matters are passed over; if several match, the last is kept.
        std::string found;
        for (const auto& w : MachineWarnings(m, args))
            if (w.find("the driver reaches") != std::string::npos) found = w;
        if (c.says.empty()) {
            EXPECT_EQ(found, "");
        } else {
            EXPECT_EQ(found.rfind(c.says, 0), 0u) << found;
        }
    }
}
