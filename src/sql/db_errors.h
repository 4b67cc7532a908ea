#pragma once

// Database error classes: a failure of an SQL run that the general mapping
// did not place becomes an executor error with the database's own code, and
// never carries the password.

#include <string_view>

#include "base/error.h"
#include "sql/value.h"

namespace durev::sql {

// Prefix of the message given when a database's server certificate is
// refused; the scrubbed error text follows it.
inline constexpr std::string_view kTLSHint =
    "certificado do servidor não confere (configure ca_file, ou trust_server_certificate na lista local): ";

// Always an executor error (durev::As<executor::Error> finds it). The engine
// is the request's engine name; letter case does not matter.
Error classifyDB(std::string_view engine, const Error& err, std::string_view password);

// Each gives an executor error when err is, or wraps, its client's error,
// and an empty Error otherwise.
Error mssqlError(const Error& err, std::string_view password);
Error oracleError(const Error& err, std::string_view scrubbed);
Error firebirdError(const Error& err, std::string_view scrubbed);

// A refused server certificate (failed verification, unknown authority,
// names that do not match), at any depth, or a client's text that says the
// TLS handshake failed.
bool isTLSErr(const Error& err);

}  // namespace durev::sql
