// A hostile device: after discovery, every register read the driver makes
// (status, alternate status, error, interrupt reason, byte count, data) and
// every interrupt is the fuzzer's choice. Whatever the card shows, each
// request of the kinds below ends once, in bounded time, and never reports
// data that did not arrive.
#include "fuzz/harness.h"

namespace {

constexpr std::size_t kMaxRequests = 6;

sim::RequestSpec Command(std::vector<std::uint8_t> cdb, std::uint32_t flags, std::uint32_t length)
{
    sim::RequestSpec rq;
    rq.cdb = std::move(cdb);
    rq.flags = flags;
    rq.transfer_length = length;
    if (flags & SRB_FLAGS_DATA_OUT) {
        rq.data_out.resize(length);
        for (std::uint32_t i = 0; i < length; ++i) rq.data_out[i] = static_cast<std::uint8_t>(i * 13 + 1);
    } else {
        rq.data_out.assign(std::min<std::uint32_t>(length, 64), 0xA5);
    }
    return rq;
}

// The request kinds of every device: reads and writes in blocks of each
// size (odd ones too), the mode commands, identification and status.
sim::RequestSpec Pick(fuzz::Input& in)
{
    constexpr std::uint32_t kIn = SRB_FLAGS_DATA_IN;
    constexpr std::uint32_t kOut = SRB_FLAGS_DATA_OUT;
    constexpr std::uint32_t kBlocks[] = {512, 2048, 2352, 1, 3, 511, 513, 4096, 1023};
    const std::uint32_t block = in.From(kBlocks);
    const std::uint8_t count = static_cast<std::uint8_t>(1 + in.Pick(4));
    const std::uint32_t bytes = block * count;
    switch (in.Pick(14)) {
    case 0: return Command({0x28, 0, 0, 0, 0, 5, 0, 0, count, 0}, kIn, bytes);
    case 1: return Command({0x2A, 0, 0, 0, 0, 7, 0, 0, count, 0}, kOut, bytes);
    case 2: return Command({0x08, 0x01, 0, 0, count, 0}, kIn, bytes);  // a tape's READ(6)
    case 3: return Command({0x0A, 0x01, 0, 0, count, 0}, kOut, bytes);
    case 4: return Command({0x1A, 0, 0x3F, 0, 0xFF, 0}, kIn, in.Byte());
    case 5: return Command({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 0xFF, 0}, kIn, in.Byte());
    case 6: return Command({0x15, 0x10, 0, 0, 20, 0}, kOut, 20);
    case 7: return Command({0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0}, kOut, 16);
    case 8: return Command({0x12, 0, 0, 0, 36, 0}, kIn, 36);
    case 9: return Command({0x03, 0, 0, 0, 18, 0}, kIn, in.Byte() % 19);
    case 10: return Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kIn, 8);
    case 11: return Command({0x00, 0, 0, 0, 0, 0}, 0, 0);
    case 12: {
        sim::RequestSpec rq = Command({0xBE, 0, 0, 0, 0, 4, 0, 0, count, 0x10, 0, 0}, kIn, bytes);
        rq.record_byte_count = bytes;
        return rq;
    }
    default: return Command({0x2F, 0, 0, 0, 0, 5, 0, 0, count, 0}, 0, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::string options = fuzz::kOptionStrings[in.Pick(fuzz::kOptionStringCount)];
    const std::size_t requests = 1 + in.Pick(kMaxRequests);
    // The requests are chosen before the device takes the rest.
    std::vector<sim::RequestSpec> menu;
    for (std::size_t i = 0; i < requests; ++i) menu.push_back(Pick(in));

    // Discovery meets a well-behaved device of the kind chosen (hostile
    // discovery is the bring-up target's); then the device turns.
    const fuzz::Kind kind = in.From(fuzz::kKinds);
    auto device = std::make_unique<fuzz::HostileDevice>(in, fuzz::MakeModel(kind));
    fuzz::HostileDevice* hostile = device.get();
    fuzz::Rig rig(fuzz::Config(options), std::move(device));
    const std::string machine = std::string(fuzz::KindName(kind)) + " turned hostile \"" + options + "\"";
    fuzz::CheckQuiet(rig, "the load of a " + machine);
    hostile->Turn();
    for (std::size_t i = 0; i < menu.size(); ++i) {
        fuzz::RunChecked(rig, menu[i], machine + ", request " + std::to_string(i));
    }
    return 0;
}
