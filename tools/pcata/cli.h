// The pcata command-line program.
#pragma once

namespace pcata {
int Main(int argc, char** argv);
}
