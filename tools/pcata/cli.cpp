#include "tools/pcata/cli.h"

#include <cstdio>

namespace pcata {
int Main(int, char**)
{
    std::fprintf(stderr, "pcata: not built yet\n");
    return 1;
}
}  // namespace pcata
