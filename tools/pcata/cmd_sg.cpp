// pcata sg: one machine for a whole tool session. The tool (and every
// process it starts) runs with the SCSI generic door preloaded; each SG_IO
// comes here over a Unix socket and goes through the driver, one request at
// a time in the order they arrive.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <iostream>

#include "host/door.h"
#include "tools/pcata/commands.h"

namespace pcata {
namespace {

int Sg(Context& ctx, const ParsedArgs& a)
{
    // The program's own output goes to standard output: the document never
    // goes there with it.
    if (ctx.json) {
        ctx.json->to_standard_error = true;
        // Refused (an input, the device's image, no such folder) before the program runs.
        if (auto file = a.Value("json-out"))
            ctx.json->to_file = std::make_shared<OutputFile>(*file, ctx.Out(), CommandInputs(ctx, a), "sg");
    } else if (a.Has("json-out")) {
        throw UsageError("sg: --json-out FILE goes with --json");
    }
    SgDoorRun run;
    run.command = a.positionals();
    if (auto name = a.Value("drive-name")) {
        // Answered for in place of the path: never a file the user has.
        struct stat st;
        if (name->empty() || (*name)[0] != '/') throw UsageError("sg: --drive-name takes an absolute path, such as /dev/sr5");
        if (::lstat(name->c_str(), &st) == 0)
            throw UsageError("sg: --drive-name " + *name + " exists; name a drive that is not there, such as /dev/sr5");
        run.drive_name = *name;
    }
    ctx.Out().flush();
    ctx.Err().flush();
    RunSgDoor(ctx.S(), run);
    if (ctx.json) {
        for (const SgServed& s : run.served) {
            const std::string name = s.cdb.empty() ? "?" : OpcodeName(s.cdb[0]);
            AddRequestJson(ctx, name, s.result);
            if (s.error) ctx.json->requests.back()["refused"] = std::strerror(s.error);
        }
        PrintJson(ctx, Json{{"requests_served", run.served_count}});
    }
    const int status = run.wait_status;
    const std::vector<std::string>& command = run.command;
    PrintJson(ctx, Json{{"command_line", command},
                        {"command_status", WIFEXITED(status) ? Json(WEXITSTATUS(status)) : Json(nullptr)},
                        {"command_signal", WIFSIGNALED(status) ? Json(WTERMSIG(status)) : Json(nullptr)}});
    if (ctx.json && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        ctx.json->error = command[0] + (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                        : " was killed by signal " + std::to_string(WTERMSIG(status)));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitInternal;
}

}  // namespace

std::vector<Command> SgCommands()
{
    ArgSpec spec = FlagsOnly({{"json-out", "FILE", "with --json: write the document to FILE (default: standard error)"},
                              {"drive-name", "PATH", "answer for PATH (such as /dev/sr5) as the drive; it must not exist"}});
    spec.positional_name = "COMMAND [ARGS...]";
    spec.min_positionals = 1;
    spec.max_positionals = 100000;
    return {{"sg", "[MACHINE FLAGS] [--json-out FILE] [--drive-name PATH] -- COMMAND [ARGS...]",
             "run a program with the device as a SCSI generic node (sg3_utils, libcdio, cdparanoia, ...)",
             "Loads the machine once and runs COMMAND with a library preloaded that makes\n"
             "the file named by $PCATA_SG look like a Linux SCSI generic device (char\n"
             "21:0) and, for a CD-ROM, the file named by $PCATA_SR like its block device\n"
             "(block 11:0), for a tape the files named by $PCATA_NST and $PCATA_ST like\n"
             "its st nodes (char 9:128, not rewound at close, and 9:0) for mt, tar and\n"
             "dd. Every SG_IO of COMMAND and of the processes it starts goes\n"
             "through the driver, one at a time; state (an ejected medium, a block\n"
             "length, a unit attention) lasts for the whole session. The node files\n"
             "and the socket live in a scratch folder removed at the end (if pcata is\n"
             "killed, at the next start); no kernel device is created. The exit status\n"
             "is COMMAND's. With --json the document (the requests served among it)\n"
             "goes to standard error, or to --json-out FILE, never into COMMAND's\n"
             "standard output. With --drive-name /dev/srN the door answers for that\n"
             "path as the drive (the block node of a CD-ROM; /dev/sgN: the generic\n"
             "node), for programs such as xorriso that take only such names for a\n"
             "drive; it is exported as $PCATA_DRIVE.\n\n"
             "  pcata sg --cdrom disc.iso -- sh -c 'sg_inq $PCATA_SG'\n"
             "  pcata sg --cdrom disc.iso --drive-name /dev/sr5 -- xorriso -indev /dev/sr5 -toc\n"
             "  pcata sg --tape t.tap -- sh -c 'mt -f $PCATA_NST status'\n"
             "  pcata sg --disk disk.img -- bash",
             spec, true, Sg}};
}

}  // namespace pcata
