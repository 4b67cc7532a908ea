#pragma once

#include <string>
#include <string_view>

namespace durev {

// Bytes from the system's cryptographic random source. Aborts if the source
// fails: nothing sane can continue without it.
std::string RandomBytes(size_t n);
// A random (version 4) UUID in its 36-character text form.
std::string NewUUID();

std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);

}  // namespace durev
