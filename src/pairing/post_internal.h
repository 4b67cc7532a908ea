#pragma once

// The pairing exchange's one HTTP request, through libcurl.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/client.h"

namespace durev::pairing {

struct Answer {
  int64_t status = 0;
  // Header lines of the final response, names as received, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // At most the cap; a transfer that broke off after the head leaves what
  // had arrived.
  std::string body;
};

struct PostRequest {
  std::string url;
  std::string body;  // sent as application/json
  std::string userAgent;
  bool allowPlain = false;  // http:// besides https://
  size_t maxBody = 0;
};

// Sends the POST and reads the answer's body up to maxBody, stopping the
// transfer there. No redirects are followed; TLS 1.2 or newer against the
// client's roots (the system's when it names none); the client's proxy, or
// else the one the environment names. An error means no answer came.
Result<Answer> post(const Context& ctx, const tunnel::HTTPClient& client, const PostRequest& req);

}  // namespace durev::pairing
