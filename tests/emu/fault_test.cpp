// Faults inside the image end the run with one line naming the guest
// address and the last import called, instead of taking the process down.
#include <gtest/gtest.h>

#include "image_stack.h"

namespace image_test {
namespace {

struct FaultCase {
    const char* image;
    const char* says;    // what the line must name
    const char* where;   // the guest address it must name
};

TEST(ImageFaults, EachFaultEndsTheRunWithOneClearLine)
{
    const FaultCase cases[] = {
        {"fault-wild-access.mpd", "a write of 4 bytes outside the image's memory at 0x7FFF0000", "(image+0x"},
        {"fault-unknown-service.mpd", "int 20h service 0x00280042", "(image+0x"},
        {"fault-endless-loop.mpd", "watchdog: DriverEntry did not return within 200 ms", "(image+0x"},
        // The stack and the port driver's memory hold data only.
        {"fault-stack-code.mpd", "an instruction fetch of 1 bytes in memory that holds data only", "at 0x002"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.image);
        sim::Machine machine(sim::MachineConfig{}, nullptr);
        emu::RunnerOptions options;
        options.watchdog_ms = 200;
        emu::Runner runner(machine, ImagePath(c.image), options);
        try {
            machine.Load();
            FAIL() << "the image ran to the end";
        } catch (const emu::ImageFault& e) {
            const std::string line = e.what();
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_EQ(line.rfind("image fault: ", 0), 0u) << line;
            EXPECT_NE(line.find(c.says), std::string::npos) << line;
            EXPECT_NE(line.find(c.where), std::string::npos) << line;
            EXPECT_NE(line.find("last import called: ScsiPortStallExecution"), std::string::npos) << line;
        }
    }
}

// A fault deep inside nested calls (DriverEntry -> the port driver's
// ScsiPortInitialize -> the image's HwFindAdapter, which never returns)
// still ends in the one line, naming where the image was stopped.
TEST(ImageFaults, TheWatchdogStopsAnEntryPointDeepInsideNestedCalls)
{
    sim::Machine machine(sim::MachineConfig{}, nullptr);
    emu::RunnerOptions options;
    options.watchdog_ms = 50;
    emu::Runner runner(machine, ImagePath("fault-nested-loop.mpd"), options);
    try {
        machine.Load();
        FAIL() << "the image's endless HwFindAdapter returned";
    } catch (const emu::ImageFault& e) {
        const std::string line = e.what();
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_NE(line.find("watchdog: DriverEntry did not return within 50 ms; stopped at 0x"), std::string::npos)
            << line;
        EXPECT_NE(line.find("(image+0x"), std::string::npos) << line;
        EXPECT_NE(line.find("last import called: ScsiPortStallExecution"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace image_test
