// `pcata info`'s view of the driver: what it made of the machine, as a
// person studies it. The driver's private record (the device extension the
// port driver handed it) is read here and nowhere else on the host side,
// for the host build and the image alike (the image's runner keeps the
// record in this build's layout); front ends learn the device by asking it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/output.h"
#include "host/session.h"

namespace pcata {

// The driver image under emulation: its file, sections, imports, calls.
std::vector<Field> ImageFields(Session& s);
// The start: load time, entry points' results, violations.
std::vector<Field> LoadFields(Session& s, std::uint64_t load_us, const std::vector<std::string>& violations);
// Options in force, transfer mode and why, window, socket controller, interrupt.
std::vector<Field> AdapterFields(Session& s);
// What the driver answered the port driver in its configuration.
std::vector<Field> ConfigFields(Session& s);
// What the driver found at discovery; ask_capacity adds READ CAPACITY's answer.
std::vector<Field> DeviceFields(Session& s, bool ask_capacity);

// The IDENTIFY data as the driver last read it: the 512 bytes, and decoded.
std::vector<std::uint8_t> IdentifyWords(Session& s);
std::vector<Field> IdentifyFields(Session& s);

// Whether the driver moves data through the card's memory window.
bool DriverUsesWindow(Session& s);

}  // namespace pcata
