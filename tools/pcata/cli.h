// The pcata command-line program.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace pcata {

int Main(int argc, char** argv);

// The whole program on given streams (tests call this). Never throws: every
// error becomes one line on err and a non-zero status.
struct Streams {
    std::istream* in;
    bool in_terminal = false;
    std::ostream* out;
    std::ostream* err;
    bool err_terminal = false;
};
int Run(const std::vector<std::string>& args, const Streams& streams);

}  // namespace pcata
