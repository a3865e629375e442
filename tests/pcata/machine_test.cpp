// Machine descriptions: the example files load, flags override a file, and
// a malformed file is named with the key at fault.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "pcata/tool_runner.h"
#include "host/session.h"
#include "support/adapter_of.h"

using namespace pcata;
using namespace pcata_test;

// Loads each example description on top of the defaults, gives it a fresh medium and checks that
// the device found is of the kind the file names. The image is named after the example, so no two
// of them share a medium.
TEST(MachineFile, EveryExampleLoadsAndFindsItsDevice)
{
    TempDir dir;
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(PCATA_SOURCE_DIR "/examples")) {
        if (entry.path().extension() != ".json") continue;
        // Counted so that an empty or misplaced folder cannot pass as a success; the check after
        // the loop needs at least four.
        ++seen;
        SCOPED_TRACE(entry.path().filename().string());
        // Started anew for each file, because ApplyMachineFile changes the description in place
        // and settings would carry over.
        MachineDesc m = DefaultMachine();
        ApplyMachineFile(m, entry.path().string());
        // The examples leave the medium to the command line.
        m.device.image = dir / (entry.path().stem().string() + ".img");
        m.device.create = true;
        m.device.create_size = 4 * 1024 * 1024;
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

// The file's "mmio" must give way to the flag's "pio", while the interrupt, the head count and the
// LBA setting have no flag here and must come through from the file. The image has 20 * 4 * 17
// sectors of 512 bytes, 696320 in all, to match the geometry.
TEST(MachineFile, FlagsOverrideTheFile)
{
    TempDir dir;
    WriteFile(dir / "m.json", R"({"options": "mmio", "irq": 11, "device": {"kind": "disk", "chs": "20/4/17", "lba": false}})");
    WriteFile(dir / "d.img", std::string(20 * 4 * 17 * 512, '\0'));
    ToolResult r = RunLib({"--machine", dir / "m.json", "--options", "pio", "--disk", dir / "d.img", "info", "--json"});
    // Stops here on failure, since the output of a failed run need not be JSON and parsing it
    // would throw.
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out)["data"];
    EXPECT_EQ(j["adapter"]["argument_string"], "pio");
    EXPECT_EQ(j["configuration_given_to_the_port_driver"]["interrupt_level"], 11);
    EXPECT_EQ(j["device_0"]["geometry_as_found"]["heads"], 4);
    EXPECT_EQ(j["device_0"]["lba"], false);
}

TEST(MachineFile, AMalformedFileIsNamedWithTheKeyAtFault)
{
    TempDir dir;
    // Nested keys are expected with their path, as in window.base, whose 0xD0001 is one past a
    // multiple of 4096. The misspelt "optoins" shows that an unknown key is an error and is not
    // skipped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "not valid JSON"},
        {"[1, 2]", "must be an object"},
        {R"({"optoins": "mmio"})", "optoins: unknown key"},
        {R"({"io": "zz"})", "io: 'zz' is not a number"},
        {R"({"irq": 300})", "irq: value 300 is too large"},
        {R"({"window": {"base": "0xD0001"}})", "window.base: must be a multiple of 4096"},
        {R"({"socket": {"timings": [1, 2]}})", "socket.timings"},
        {R"({"device": {"kind": "disk", "chs": "1/2"}})", "device.chs"},
        {R"({"faults": {"fail_sense": "nonsense"}})", "faults.fail_sense"},
        {R"({"port": {"bios": "shiny"}})", "port.bios"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        WriteFile(dir / "m.json", text);
        MachineDesc m = DefaultMachine();
        try {
            ApplyMachineFile(m, dir / "m.json");
            // Reached only if nothing was thrown. An exception of a type other than InputError is
            // not caught here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(dir / "m.json"), std::string::npos) << message;
            EXPECT_NE(message.find(expected), std::string::npos) << message;
            // The message must stay on one line.
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}
