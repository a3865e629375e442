// Bring-up against a hostile platform: the argument string, the socket
// controller, the Windows 9x services (Configuration Manager, Card and
// Socket Services and their windows, the mapping of the window, the system
// state word), the port driver's facts and the card all come from the
// fuzzer, and so does every register read of the device. The load keeps
// the port's manners and its waits' bounds, and the adapter then serves
// requests by the same rules as any other.
#include "fuzz/harness.h"

namespace {

sim::SocketWindowSetup SocketWindow(fuzz::Input& in)
{
    sim::SocketWindowSetup w;
    const std::uint8_t flags = in.Byte();
    w.io0_enabled = flags & 1;
    w.io1_enabled = flags & 2;
    constexpr std::uint16_t kStarts[] = {0x170, 0x376, 0x1F0, 0x3F6, 0x000, 0xFFFF};
    w.io0_start = (flags & 4) ? in.Word() : in.From(kStarts);
    w.io1_start = (flags & 8) ? in.Word() : in.From(kStarts);
    for (auto& t : w.timings) t = in.Byte();
    return w;
}

sim::SsWindow Window(fuzz::Input& in)
{
    sim::SsWindow w;
    w.socket = in.Byte();
    w.size = in.Bit() ? 4096 : in.Word();
    w.state = in.Byte();
    w.speed = in.Byte();
    w.base_units = in.Bit() ? 0xD0 : in.Word();
    w.base32 = in.Bit() ? 0xD0000 : in.Dword();
    w.fail_get = (in.Byte() & 7) == 0;
    return w;
}

sim::MachineConfig HostileConfig(fuzz::Input& in)
{
    sim::MachineConfig cfg;
    const std::uint8_t port = in.Byte();
    if (port & 1) {
        // Any argument string, bytes and all.
        const auto bytes = in.Bytes(in.Byte() % 48);
        cfg.port.arguments.assign(bytes.begin(), bytes.end());
        for (char& c : cfg.port.arguments) {
            if (c == '\0') c = ' ';
        }
    } else {
        cfg.port.arguments = fuzz::kOptionStrings[in.Pick(fuzz::kOptionStringCount)];
        if (port & 2) cfg.port.arguments += " fast mmspd=" + std::to_string(in.Byte());
    }
    cfg.port.null_arguments = (port & 0x1C) == 0x1C;
    cfg.port.copy_entry_code_matches = !(port & 0x20);
    cfg.port.copy_entry_code_present = !(port & 0x40);
    cfg.port.bios_mappable = !(port & 0x80);
    if (in.Bit()) {
        for (auto& b : cfg.port.bios_reset_vector) b = in.Byte();
    }
    const std::uint8_t maps = in.Byte();
    cfg.port.map_command_block_fails = (maps & 0x0F) == 0x0F;
    cfg.port.map_control_block_fails = (maps & 0xF0) == 0xF0;

    const std::uint8_t card = in.Byte();
    cfg.card.window_present = card & 1;
    cfg.card.window_signature = (card & 2) ? in.Byte() : 0x69;
    if (card & 4) cfg.card.interrupt_level = cfg.card.interrupt_vector = in.Byte() & 0x1F;
    cfg.card.empty = (card & 0xF8) == 0xF8;

    constexpr sim::SocketControllerKind kControllers[] = {
        sim::SocketControllerKind::Cirrus, sim::SocketControllerKind::Absent, sim::SocketControllerKind::IntelOnly,
        sim::SocketControllerKind::OtherVendor};
    cfg.socket.kind = in.From(kControllers);
    cfg.socket.chip_information = in.Bytes(in.Byte() % 5);
    cfg.socket.socket_a = SocketWindow(in);
    if (in.Bit()) cfg.socket.socket_b = SocketWindow(in);

    const std::uint8_t services = in.Byte();
    constexpr std::uint16_t kVersions[] = {0x040A, 0x045A, 0x0459, 0x0400, 0x0000, 0xFFFF};
    cfg.services.config_manager_version = (services & 1) ? in.Word() : in.From(kVersions);
    cfg.services.header_signature = (services & 2) ? in.Word() : 0x4442;
    cfg.services.alloc_conf_fails = (services & 0x0C) == 0x0C;
    // Any base above the I/O ports: the port's check that no part of the
    // window is asked for in I/O space goes by address alone.
    cfg.services.mem_base = (services & 0x10) ? 0x10000 + in.Dword() % 0xFFFF0000u : 0xD0000;
    cfg.services.card_services_present = !(services & 0x20);
    cfg.services.ss_entry_zero = (services & 0xC0) == 0xC0;
    const std::uint8_t adapters = in.Byte();
    cfg.services.adapters.resize(adapters % 3);
    for (auto& a : cfg.services.adapters) {
        const std::uint8_t flags = in.Byte();
        a.fail_info = (flags & 0x07) == 0x07;
        a.fail_inquire = (flags & 0x38) == 0x38;
        a.reported_windows = (flags & 0x40) ? in.Byte() : 0;
        a.report_zero_windows = flags & 0x80;
        a.windows.resize(in.Byte() % 3);
        for (auto& w : a.windows) w = Window(in);
    }
    cfg.services.map_phys_fails = (adapters & 0x30) == 0x30;
    cfg.services.map_phys_all_ones = (adapters & 0xC0) == 0xC0;
    cfg.services.global_state = (adapters & 0x08) ? 0x40 : 0;
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    sim::MachineConfig cfg = HostileConfig(in);
    const std::uint8_t device = in.Byte();
    std::unique_ptr<sim::AtaBusDevice> model;
    std::string name;
    if (device < 0xC0) {
        model = std::make_unique<fuzz::HostileDevice>(in);
        name = "hostile device";
    } else {
        const fuzz::Kind kind = fuzz::kKinds[device % 4];
        model = fuzz::MakeModel(kind);
        name = fuzz::KindName(kind);
    }
    fuzz::Rig rig(std::move(cfg), std::move(model));
    const std::string machine = name + " on a hostile platform \"" + rig.m().config().port.arguments + "\"";
    fuzz::CheckQuiet(rig, "the load of a " + machine);
    if (!rig.load.initialize_result) return 0;

    rig.m().ClearLongestEntry();
    rig.m().CallAdapterState(true);
    rig.m().CallAdapterState(false);
    fuzz::CheckQuiet(rig, machine + ": adapter state");
    sim::RequestSpec tur;
    tur.cdb = {0, 0, 0, 0, 0, 0};
    fuzz::RunChecked(rig, tur, machine + ", TEST UNIT READY");
    sim::RequestSpec read;
    read.cdb = {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0};
    read.flags = SRB_FLAGS_DATA_IN;
    read.transfer_length = rig.packet() ? 2048 : 512;
    fuzz::RunChecked(rig, read, machine + ", READ(10)");
    return 0;
}
