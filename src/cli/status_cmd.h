#pragma once

#include <iosfwd>
#include <string>

#include "base/time.h"
#include "status/status.h"

namespace durev::cli {

// "container Docker" inside a container, else the service's state label.
std::string serviceState();

// For people: "há 5 s", "há 3 min", "há 47 h", or the local date and time
// from 48 h on.
std::string ago(Time now, Time t);

// The connection lines of the report for a status record read at now.
void writeConnection(std::ostream& out, const status::Status& st, Time now);

// Go-style indentation (two spaces) of JSON text, whatever its layout, for
// values embedded in an indented document.
std::string indentJSON(std::string_view compact, int depth);

}  // namespace durev::cli
