/*
 * Maps a failed SQL run to an executor error. classifyDB first tries the SQL Server and Oracle
 * client errors found anywhere in the error's chain, then the Firebird one (for the Firebird
 * engine only), then TLS failures, and otherwise falls back to a query failure. Each result
 * carries the error's text with the password scrubbed out, and where the client gave a code, that
 * code as an encoded JSON value under "dbCode".
 */
#include "sql/db_errors.h"

#include <cstdio>
#include <map>
#include <string>

#include "base/json_writer.h"
#include "base/strings.h"
#include "executor/errors.h"
#include "executor/http.h"

namespace durev::sql {
namespace {

using executor::findIn;
using executor::newError;

// The detail map carries encoded JSON values.
std::map<std::string, std::string> dbCode(int64_t code) { return {{"dbCode", std::to_string(code)}}; }

// The string is encoded with its quotes, so it stays a valid JSON value in the detail map.
std::map<std::string, std::string> dbCode(const std::string& code) {
  std::string json;
  JsonWriter::appendString(json, code);
  return {{"dbCode", json}};
}

std::string oraCode(int32_t code) {
  char buf[32];
  // Zero-padded to five digits: code 1017 gives "ORA-01017".
  std::snprintf(buf, sizeof buf, "ORA-%05d", code);
  return buf;
}

// True when the text of err, or of any error it wraps, holds part.
bool anyTextHas(const Error& err, std::string_view part) {
  if (err.text().find(part) != std::string::npos) return true;
  // Walks the cause chain until a null or empty error.
  for (const Error* e = err.cause(); e && *e; e = e->cause()) {
    if (e->text().find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Error mssqlError(const Error& err, std::string_view password) {
  const auto* e = findIn<MSSQLError>(err);
  if (!e) return {};
  // These three numbers are classed as login failures; any other number is a query failure. The
  // client's own message is scrubbed here, not err's text.
  bool auth = e->Number == 4060 || e->Number == 18452 || e->Number == 18456;
  return newError(auth ? executor::kAuthFailed : executor::kQueryFailed, executor::scrub(e->Message, password), false,
                  dbCode(e->Number));
}

Error oracleError(const Error& err, std::string_view scrubbed) {
  const auto* e = findIn<OracleError>(err);
  if (!e) return {};
  std::string_view code = executor::kQueryFailed;
  // Only the connect failures below are marked retryable.
  bool retry = false;
  switch (e->Code) {
    case 1005:
    case 1017:
    case 28000: code = executor::kAuthFailed; break;
    case 12170:
    case 12505:
    case 12514:
    case 12541:
      code = executor::kConnectFailed;
      retry = true;
      break;
    default: break;
  }
  return newError(code, std::string(scrubbed), retry, dbCode(oraCode(e->Code)));
}

Error firebirdError(const Error& err, std::string_view scrubbed) {
  const auto* e = findIn<FirebirdError>(err);
  if (!e) return {};
  // The first status in order that matches decides; otherwise the first status becomes the code.
  for (int64_t s : e->Status) {
    if (s == 335544344 || s == 335544734) {
      return newError(executor::kConnectFailed, std::string(scrubbed), false, dbCode(s));
    }
    if (s == 335544472) return newError(executor::kAuthFailed, std::string(scrubbed), false, dbCode(s));
  }
  // With no status there is no code, so dbCode is left out.
  if (e->Status.empty()) return newError(executor::kQueryFailed, std::string(scrubbed), false);
  return newError(executor::kQueryFailed, std::string(scrubbed), false, dbCode(e->Status.front()));
}

bool isTLSErr(const Error& err) {
  if (findIn<TLSCertError>(err) || findIn<executor::CertVerifyError>(err)) return true;
  return anyTextHas(err, "TLS Handshake failed");
}

Error classifyDB(std::string_view engine, const Error& err, std::string_view password) {
  // Scrubbed once and shared by the Oracle, Firebird and fallback cases.
  std::string scrubbed = executor::scrub(err.text(), password);
  if (auto e = mssqlError(err, password)) return e;
  if (auto e = oracleError(err, scrubbed)) return e;
  if (EqualFoldASCII(engine, "firebird")) {
    if (auto e = firebirdError(err, scrubbed)) return e;
  }
  // Prefixed with the hint that names the settings to change.
  if (isTLSErr(err)) return newError(executor::kConnectFailed, std::string(kTLSHint) + scrubbed, false);
  return newError(executor::kQueryFailed, scrubbed, false);
}

}  // namespace durev::sql
