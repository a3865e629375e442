// The door itself: the nodes look like devices to stat, the session leaves
// nothing behind, COMMAND's exit status is pcata's, and the preloaded
// library exports only the names it interposes.
#include <filesystem>
#include <set>

#include "support/sg_door.h"

namespace {

using namespace sgdoor_test;

// The shell commands look at the nodes while the session lives; the checks for leftovers run after
// RunSession has returned, using the paths the first command printed.
TEST(Door, NodesLookLikeDevicesAndVanishAfterTheSession)
{
    TempDir dir;
    const SessionRun run = RunSession({"--sample"},
                                      {"echo $PCATA_SG; echo $PCATA_SR",
                                       // coreutils stat (statx), and ls (another stat path).
                                       "stat -c '%t:%T %F' $PCATA_SG $PCATA_SR", "ls -l $PCATA_SG | cut -c1",
                                       "exec 3<$PCATA_SG && stat -L -c '%t:%T %F' /dev/fd/3"},
                                      dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    // Each echo printed one path on its own line, so splitting at white space gives sg first and
    // sr second.
    std::stringstream paths(run.steps[0].out);
    std::string sg, sr;
    paths >> sg >> sr;
    // An empty path does not exist, so without this check the leftover checks at the end would
    // pass for nothing.
    ASSERT_FALSE(sg.empty());
    ASSERT_FALSE(sr.empty());
    // stat prints %t and %T in hex: 15 is major 21, Linux's SCSI generic driver, and b is major
    // 11, its SCSI CD-ROM driver.
    EXPECT_EQ(run.steps[1].out, "15:0 character special file\nb:0 block special file\n");
    EXPECT_EQ(run.steps[2].out, "c\n");
    EXPECT_EQ(run.steps[3].out, "15:0 character special file\n") << "an open node, by its descriptor";
    EXPECT_FALSE(std::filesystem::exists(sg)) << "left behind: " << sg;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sg).parent_path())) << "the node folder is left behind";
}

TEST(Door, DiskHasNoBlockNodeAndExitStatusPassesThrough)
{
    TempDir dir;
    pcata_test::WriteFile(dir / "disk.img", std::string(1 << 20, '\0'));
    // The shell reaches exit 7 only if PCATA_SR is empty and PCATA_SG is set; a failed test ends
    // it with status 1 instead, so 7 proves both the variables and the passed-on status.
    const pcata_test::ToolResult r =
        pcata_test::RunExe({"--disk", dir / "disk.img", "sg", "--", "sh", "-c", "test -z \"$PCATA_SR\" && test -n \"$PCATA_SG\" && exit 7"});
    EXPECT_EQ(r.code, 7) << r.err;
    const pcata_test::ToolResult missing = pcata_test::RunExe({"sg", "--", dir / "no-such-program"});
    // 127 is the shell's own status for a command it cannot find.
    EXPECT_EQ(missing.code, 127);
    EXPECT_TRUE(Has(missing.err, "cannot run")) << missing.err;
    // $$ is the pid of that sh, so it kills itself with SIGTERM, signal 15; the expected status is
    // 143, as a shell reports it.
    const pcata_test::ToolResult signalled = pcata_test::RunExe({"sg", "--", "sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(signalled.code, 128 + 15);
    const pcata_test::ToolResult usage = pcata_test::RunExe({"sg"});
    EXPECT_EQ(usage.code, 2) << "COMMAND is required";
}

// A drive name is answered for in place of a path: never one that exists
// (a real device would be hidden), never a relative one. Refused before
// COMMAND runs.
TEST(Door, DriveNameIsRefusedWhenItExistsOrIsRelative)
{
    TempDir dir;
    // One name that exists, one relative name and one empty name.
    for (const char* name : {"/dev/null", "sr5", ""}) {
        // COMMAND would create the file "ran", which serves as the witness: one check after the
        // loop covers all three names.
        const pcata_test::ToolResult r =
            pcata_test::RunExe({"--sample", "sg", "--drive-name", name, "--", "touch", dir / "ran"});
        EXPECT_EQ(r.code, 2) << name << ": " << r.err;
        // Exit status 2 also stands for other usage errors, so the message has to name the option.
        EXPECT_TRUE(Has(r.err, "--drive-name")) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << "COMMAND ran after a refused --drive-name";
}

// Names exported by a preloaded library come ahead of those in the libraries a program loads, so a
// stray helper name could take over a call that has nothing to do with the door.
TEST(Door, LibraryExportsOnlyTheInterposedNames)
{
    SKIP_WITHOUT(Tool{"nm", "binutils"});
    const std::string library = std::string(PCATA_BINARY_DIR) + "/libpcata_sgdoor.so";
    ASSERT_TRUE(std::filesystem::exists(library)) << library;
    TempDir dir;
    // -D reads the dynamic symbols, the ones the loader binds. --defined-only drops imports, whose
    // lines have no address and would throw off the three-word parsing below.
    const std::string command = "nm -D --defined-only " + pcata_test::Quote(library) + " >" + pcata_test::Quote(dir / "nm");
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::set<std::string> exported;
    std::stringstream in(pcata_test::ReadFile(dir / "nm"));
    std::string address, type, name;
    while (in >> address >> type >> name) exported.insert(name);
    // The sets must be equal, so adding or removing an interposed function means editing this
    // list. The __open_2 family is what glibc's fortified headers call, and the __xstat family is
    // what programs built against older glibc call for stat.
    const std::set<std::string> interposed = {
        "open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
        "creat", "creat64", "close", "dup", "dup2", "dup3", "ioctl", "read", "pread", "pread64", "write", "lseek", "lseek64",
        "readv", "preadv", "preadv64", "preadv2", "preadv64v2", "fopen", "fopen64", "freopen", "freopen64",
        "stat", "stat64", "lstat", "lstat64", "fstat", "fstat64", "fstatat", "fstatat64", "statx",
        "__xstat", "__xstat64", "__lxstat", "__lxstat64", "__fxstat", "__fxstat64", "__fxstatat", "__fxstatat64"};
    EXPECT_EQ(exported, interposed);
}

}  // namespace
