// A finished request in words and in JSON, the same for every front end.
#pragma once

#include <string>

#include "host/output.h"
#include "host/session.h"

namespace pcata {

// The status of a finished request in one line; name is the request as
// sent ("READ(10)", "WRITE(10) of blocks 8 to 15").
std::string StatusLine(const std::string& name, const ScsiResult& result);
// The same as a JSON object: statuses, counts, what moved, the sense decoded.
Json ResultJson(const std::string& name, const ScsiResult& result);

}  // namespace pcata
