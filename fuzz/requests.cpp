// Arbitrary requests, in sequences, through the port driver to each device
// model: the state a request leaves (block length, a tape's pending
// positioning, a medium change, a reset, the system state word, a pulled
// card) meets the requests after it.
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.h"

namespace {

constexpr std::size_t kMaxSteps = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool verbose = std::getenv("PCATA_FUZZ_VERBOSE") != nullptr;
    fuzz::Input in(data, size);
    const fuzz::Kind kind = in.From(fuzz::kKinds);
    const std::string options = fuzz::kOptionStrings[in.Pick(fuzz::kOptionStringCount)];
    fuzz::Rig rig(fuzz::Config(options), fuzz::MakeModel(kind));
    const std::string machine = std::string(fuzz::KindName(kind)) + " \"" + options + "\"";
    fuzz::CheckQuiet(rig, "the load of a " + machine);

    for (std::size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const std::string what = machine + ", step " + std::to_string(step);
        const std::uint8_t action = in.Byte();
        if (verbose) std::fprintf(stderr, "%s: action %d\n", what.c_str(), action % 16);
        rig.m().ClearLongestEntry();
        switch (action % 16) {
        case 0: {  // time passes
            rig.m().RunFor(std::uint64_t{in.Word()} * 100);
            fuzz::CheckQuiet(rig, what + ": time passing");
            break;
        }
        case 1: {  // the medium goes or comes
            if (auto* packet = sim::AsPacketDevice(rig.meter->inner())) {
                packet->ChangeMedium(in.Bit() ? nullptr : fuzz::MakeMedium(kind));
            } else if (auto* disk = sim::AsDisk(rig.meter->inner())) {
                if (in.Bit()) {
                    disk->RemoveMedium();
                } else {
                    disk->InsertMedium(fuzz::MakeMedium(kind));
                }
            }
            break;
        }
        case 2:
            rig.m().CallResetBus(in.Byte() & 1);
            fuzz::CheckQuiet(rig, what + ": bus reset");
            break;
        case 3: rig.m().SetGlobalState(in.Bit() ? 0x40 : 0); break;
        case 4: {
            // The card pulled for one request, then back. (Left out for
            // longer, each bus reset of a disk polls the floating bus a
            // million times before it gives up, which would slow every run
            // that finds it; the fault walks pull the card at every access.)
            rig.m().SetCardPresent(false);
            const sim::RequestSpec rq = fuzz::ArbitraryRequest(in);
            fuzz::RunChecked(rig, rq, what + " with the card pulled");
            rig.m().SetCardPresent(true);
            break;
        }
        case 5:
            rig.m().CallAdapterState(in.Bit());
            fuzz::CheckQuiet(rig, what + ": adapter state");
            break;
        default: {
            const sim::RequestSpec rq = fuzz::ArbitraryRequest(in);
            fuzz::RunChecked(rig, rq, what);
            break;
        }
        }
    }
    return 0;
}
