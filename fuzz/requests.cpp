// Arbitrary requests, in sequences, through the port driver to each device
// model: the state a request leaves (block length, a tape's pending
// positioning, a medium change, a reset, the system state word, a pulled
// card) meets the requests after it.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const fuzz::MachineChoice choice = fuzz::ChooseMachine(in);
    fuzz::Rig rig(fuzz::Config(choice.options), fuzz::MakeModel(choice.kind));
    fuzz::CheckQuiet(rig, "the load of a " + choice.name);
    fuzz::PlaySequence(in, rig, choice);
    return 0;
}
