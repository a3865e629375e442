// `pcata info`: what the driver made of the machine, in words; and
// `pcata identify`: the device's IDENTIFY data, as hdparm -I shows it.
#include <cstring>

#include "host/driver_view.h"
#include "tools/pcata/commands.h"
#include "host/scsi.h"
#include "tools/pcata/trace_out.h"

namespace pcata {
namespace {

// Answers two commands from the open session. Info gathers the driver's findings into named groups
// of fields, Identify shows the device's own IDENTIFY data, and both build one Field list that
// becomes either a JSON document or indented text. InfoCommands hands the two handlers to the rest
// of the program, which has no other way to reach them.
int Info(Context& ctx, const ParsedArgs& a)
{
    Session& s = ctx.S();
    const std::uint64_t load_us = s.loaded_at_us();
    // Fetched once and kept, because the same list goes to LoadFields and, in text mode, to the
    // violation lines at the end.
    const std::vector<std::string> violations = s.NewViolations();
    std::vector<sim::Event> load_trace;
    // A copy made before the field builders below use the session, so it holds only the events
    // recorded up to this point.
    if (a.Has("trace")) load_trace = s.machine().trace().events();
    std::vector<Field> all;
    if (s.image_runner()) all.push_back(Field::Group("driver_image", ImageFields(s)));
    all.push_back(Field::Group("start", LoadFields(s, load_us, violations)));
    all.push_back(Field::Group("adapter", AdapterFields(s)));
    all.push_back(Field::Group("configuration_given_to_the_port_driver", ConfigFields(s)));
    all.push_back(Field::Group("device_0", DeviceFields(s, true)));
    if (ctx.mode == OutputMode::Json) {
        Json j = FieldsToJson(all);
        if (a.Has("trace")) {
            Json events = Json::array();
            TraceStyle style{s.is_packet()};
            for (const auto& e : load_trace) events.push_back({{"time_us", e.time_us}, {"event", DescribeEvent(e, style)}});
            j["trace"] = events;
        }
        PrintJson(ctx, j);
    } else {
        PrintFields(ctx.Out(), all, 0, 32);
        for (const auto& v : violations) ctx.Out() << "  violation: " << v << '\n';
        if (a.Has("trace")) {
            ctx.Out() << "\nregister trace of the start:\n";
            PrintTrace(ctx.Out(), load_trace, TraceStyle{s.is_packet()});
        }
    }
    return kExitOk;
}

int Identify(Context& ctx, const ParsedArgs&)
{
    RequireDevice(ctx);
    // Hex mode leaves early and dumps the bytes alone, without decoding them.
    if (ctx.mode == OutputMode::Hex) {
        const std::vector<std::uint8_t> words = IdentifyWords(ctx.S());
        HexDump(ctx.Out(), words.data(), words.size());
        return kExitOk;
    }
    const std::vector<Field> f = IdentifyFields(ctx.S());
    if (ctx.mode == OutputMode::Json) {
        Json j = FieldsToJson(f);
        // The temporary vector lives until the end of the statement, so its pointer stays valid
        // for HexBytes. The fixed 512 (256 words of two bytes) needs IdentifyWords to return at
        // least that many bytes.
        j["words_hex"] = HexBytes(IdentifyWords(ctx.S()).data(), 512, "");
        PrintJson(ctx, j);
    } else {
        ctx.Out() << "IDENTIFY data as the driver last read it (IdentifyBuffer)\n";
        PrintFields(ctx.Out(), f, 2);
    }
    return kExitOk;
}

}  // namespace

std::vector<Command> InfoCommands()
{
    std::vector<Command> v;
    v.push_back({"info", "[--trace]", "load the driver and tell what it made of the machine",
                 "Options in force (read back from the adapter record), the transfer mode and\n"
                 "why, the memory window, the socket controller and its timings, interrupt or\n"
                 "polling, the configuration answered to the port driver, and what the device\n"
                 "is: kind, model, firmware, geometry as found and as rewritten, LBA, capacity,\n"
                 "multiple-block count, packet device type, model flags, block size.",
                 FlagsOnly({{"trace", "", "also print the register trace of the start"}}), true, Info});
    v.push_back({"identify", "", "show the device's IDENTIFY data, as the driver read it", "", {}, true, Identify});
    return v;
}

}  // namespace pcata
