#pragma once

// One-time pairing: a new Ed25519 key signs the code from the service's
// screen, both go to the gateway's pairing endpoint, and the answer becomes
// the agent's credential. Saving it is the caller's job; a failed pairing
// leaves nothing behind (the new key is simply dropped).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "credential/credential.h"
#include "tunnel/client.h"

namespace durev::pairing {

// The 32 characters a code is made of: digits and capitals without I, L, O, U.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kCodeLength = 8;
// The most of the endpoint's answer that is read.
inline constexpr size_t kMaxAnswerBytes = 65536;
// Appended to the gateway address.
inline constexpr std::string_view kPairPath = "/agent/v1/pair";

// Problem types the gateway sends that have a message of their own.
inline constexpr std::string_view kProblemBadRequest = "connect.agent_pairing_bad_request";
inline constexpr std::string_view kProblemContractUnsupported = "connect.agent_contract_unsupported";
inline constexpr std::string_view kProblemCodeInvalid = "connect.agent_pairing_code_invalid";
inline constexpr std::string_view kProblemRateLimited = "connect.agent_pairing_rate_limited";

// The endpoint answered with a status other than 200. Found in an error
// chain with durev::As<pairing::Error>(err); its text is Message.
struct Error final : ErrorNode {
  Error(int64_t status, std::string type, std::string message, Duration retryAfter)
      : Status(status), Type(std::move(type)), Message(std::move(message)), RetryAfter(retryAfter) {}
  std::string text() const override { return Message; }

  int64_t Status;       // the HTTP status
  std::string Type;     // the problem document's type ("" when none)
  std::string Message;  // for people
  Duration RetryAfter;  // from "Retry-After" in whole seconds; zero when absent or not one
};

// The message for a problem type and status.
std::string ProblemMessage(std::string_view type, int64_t status);

// Upper case, spaces, tabs and "-" dropped; then exactly kCodeLength
// characters of kCodeAlphabet.
Result<std::string> NormalizeCode(std::string_view text);

// Pairs with the gateway at gateway (its base address; one trailing "/" is
// dropped). client gives the proxy and the trusted roots. agentVersion "dev"
// also allows an http:// gateway and a ws:// tunnel address. os and arch are
// sent as they are when known ("windows"/"linux"/"darwin",
// "amd64"/"arm64"), else as "other". The caller bounds ctx in time;
// cancelling it ends the exchange at once.
Result<credential::Credential> Pair(const Context& ctx, const tunnel::HTTPClient& client, std::string_view gateway,
                                    std::string_view code, std::string_view agentVersion, std::string_view os,
                                    std::string_view arch, std::string_view hostname);

}  // namespace durev::pairing
