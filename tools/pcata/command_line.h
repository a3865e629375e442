// The command line of pcata, and of each line of the shell, read against
// the command table and the machine flags.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/pcata/commands.h"

namespace pcata {

struct CommandLine {
    const Command* command = nullptr;  // null: a help or the version was asked for, and shown
    const Command* runner = nullptr;   // the command that runs it ("trace"), if any
    ParsedArgs args;                   // the flags of all of them, machine flags included
};

// Machine flags stand before the command or among its flags, a runner's
// flags before or after the command it runs. In the shell the machine is
// made already: machine flags are refused, and tokens start at the command.
// Help and the version go to out. Throws UsageError for a mistake; *name is
// the command's name as soon as it is known (for the JSON document).
CommandLine ParseCommandLine(const std::vector<std::string>& tokens, bool in_shell, std::ostream& out,
                             std::string* name = nullptr);

}  // namespace pcata
