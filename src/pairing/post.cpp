#include "outbound/transfer.h"
#include "pairing/post_internal.h"

namespace durev::pairing {

Result<Answer> post(const Context& ctx, const tunnel::HTTPClient& client, const PostRequest& req) {
  outbound::Request r;
  r.Method = "POST";
  r.URL = req.url;
  r.Body = req.body;
  r.Headers = {"Content-Type: application/json", "Accept:", "Expect:"};
  r.UserAgent = req.userAgent;
  r.AllowPlain = req.allowPlain;
  std::string body;
  auto out = outbound::Do(ctx, client, r, [&](const outbound::Head&, std::string_view piece) {
    const size_t room = req.maxBody - body.size();
    if (piece.size() > room) {
      // Keep exactly the cap and stop the transfer.
      body.append(piece.substr(0, room));
      return false;
    }
    body.append(piece);
    return true;
  });
  if (!out) return out.error();
  if (!out->gotHead) return out->err ? out->err : durev::Error::New("sem resposta");
  // The answer came; a body that broke off (the cap, a cancel, a dropped
  // connection) leaves what had arrived.
  Answer answer;
  answer.status = out->head.status;
  answer.headers = std::move(out->head.headers);
  answer.body = std::move(body);
  return answer;
}

}  // namespace durev::pairing
