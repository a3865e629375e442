// The scenario runner inside the guest: loads the driver on the secondary
// IDE channel, runs the scenario named on the command line and reports each
// step on the serial port as "STEP key=value ..." lines for the host to check.
#include "frame/driver.h"
#include "metal/hw.h"
#include "metal/port.h"
#include "metal/scenarios.h"

namespace {

char command_line[512];
char options[256];

bool Equal(const char* a, const char* b)
{
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Finds key=value in the command line; copies the value, '+' read as a space
// (the driver's argument string may hold several words).
bool Param(const char* key, char* out, unsigned size)
{
    const char* p = command_line;
    while (*p) {
        while (*p == ' ') ++p;
        const char* k = key;
        const char* q = p;
        while (*k && *q == *k) ++k, ++q;
        if (!*k && *q == '=') {
            ++q;
            unsigned n = 0;
            while (*q && *q != ' ' && n + 1 < size) out[n++] = (*q == '+') ? ' ' : *q, ++q;
            out[n] = 0;
            return true;
        }
        while (*p && *p != ' ') ++p;
    }
    return false;
}

unsigned ParamNumber(const char* key, unsigned fallback)
{
    char value[16];
    if (!Param(key, value, sizeof(value))) return fallback;
    unsigned n = 0;
    for (const char* p = value; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
    return n;
}

}  // namespace

extern "C" void metal_main(std::uint32_t magic, const std::uint32_t* info)
{
    metal::SerialInit();
    metal::Print("BOOT pcata metal\n");
    if (magic == 0x2BADB002 && (info[0] & 0x4)) {
        const char* cmd = reinterpret_cast<const char*>(info[4]);
        unsigned i = 0;
        while (cmd[i] && i + 1 < sizeof(command_line)) command_line[i] = cmd[i], ++i;
        command_line[i] = 0;
    }
    metal::CalibrateClock();
    metal::InterruptsInit();

    char scenario[32] = "none";
    Param("scenario", scenario, sizeof(scenario));
    options[0] = 0;
    Param("options", options, sizeof(options));
    metal::PlatformSettings settings;
    settings.emulate_window = ParamNumber("window", 0) != 0;
    settings.hide_lba = ParamNumber("nolba", 0) != 0;

    // SeaBIOS has touched the drives already: start from a software reset.
    metal::outb(0x376, 0x0C);
    metal::StallUs(5000);
    metal::outb(0x376, 0x08);
    metal::StallUs(5000);

    metal::ScenarioContext context{options, settings, ParamNumber("seed", 1)};
    bool ok = false;
    if (Equal(scenario, "cd")) ok = metal::RunCdScenario(context);
    else if (Equal(scenario, "cdchange")) ok = metal::RunCdChangeScenario(context);
    else if (Equal(scenario, "disk")) ok = metal::RunDiskScenario(context);
    else metal::Print("FAIL unknown scenario\n");
    metal::Print(ok ? "DONE ok\n" : "DONE failed\n");
    metal::Exit(ok ? 0 : 1);
}
