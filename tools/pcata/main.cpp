/*
 * Passes the command line to pcata::Main and returns its result as the exit status.
 */
#include "tools/pcata/cli.h"

int main(int argc, char** argv) { return pcata::Main(argc, argv); }
