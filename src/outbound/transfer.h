#pragma once

// One outbound HTTP request of the agent's own (pairing, self-update) through
// libcurl: names looked up by the agent's resolver under the Context, the
// client's proxy (or the environment's), TLS 1.2 or newer against the
// client's roots, no redirects, cancel at once when the Context ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/client.h"

namespace durev::outbound {

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::string Body;                  // sent only with POST
  std::vector<std::string> Headers;  // "Name: value"; "Name:" drops a default header
  std::string UserAgent;
  bool AllowPlain = false;  // http:// besides https://
  // The whole request, connect to last byte; zero: none but the Context.
  std::chrono::milliseconds Timeout{0};
};

// The final response head (after any 1xx).
struct Head {
  int64_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received, in order
};

// Takes each piece of the body as it arrives, with the final head; false
// stops the transfer there.
using BodySink = std::function<bool(const Head& head, std::string_view piece)>;

struct Outcome {
  // True once the final head arrived; the body may still have broken off.
  bool gotHead = false;
  Head head;
  // The transfer's own end: empty after a complete body; the Context's
  // error, or the transport's, otherwise. A stop asked by the sink is not
  // an error here: the sink knows why it stopped.
  Error err;
  bool stoppedBySink = false;
};

// Runs the request. An error result means it could not even start (a bad
// address, a failed lookup, libcurl refusing an option).
Result<Outcome> Do(const Context& ctx, const tunnel::HTTPClient& client, const Request& req, const BodySink& sink);

}  // namespace durev::outbound
