// The loopback control API of the development gateway. Plain HTTP/1.1 with a
// bearer token; one request per connection, answered with "Connection:
// close" so that a streamed answer simply ends when the socket does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/task_group.h"
#include "gateway.h"

namespace durev::devgateway {

namespace json = boost::json;

namespace {

// Limits for one request: the header block may reach 16 KiB (16384 bytes) before a 413, and the
// body 1 MiB (1048576 bytes).
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1u << 20;

// Sends all of data, looping over partial sends and retrying on EINTR. MSG_NOSIGNAL makes a closed
// peer return an error instead of raising SIGPIPE. Returns false as soon as a send fails or sends
// nothing, and part of the data may already have been written by then.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Gives the reason phrase for the status line. Only the statuses this file sends get their own
// text; any other status gets "Error".
std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

// Writes one complete JSON response with an exact Content-Length. A send failure is not reported,
// because the worker closes the socket right after serve returns.
void reply(int fd, int status, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  writeAll(fd, head + body);
}

// Builds the error body as {"error": message}, serialized by Boost.JSON so the message is escaped.
void replyError(int fd, int status, const std::string& message) {
  reply(fd, status, json::serialize(json::object{{"error", message}}));
}

// Returns the value of the first name=value pair after '?', splitting on '&' with no
// percent-decoding. A missing query, a missing name, "name=" and a bare "name" all give an empty
// string. Example: for "/close?agent=a1&code=4000" and "code", the pairs are "agent=a1" and then
// "code=4000", so "4000" is returned.
std::string queryParam(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    std::string kv = rest.substr(pos, amp - pos);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return eq == std::string::npos ? "" : kv.substr(eq + 1);
    pos = amp + 1;
  }
  return "";
}

}  // namespace

// State shared by the acceptor thread and the worker tasks. mu guards clients, and the destructor
// sets stopping to end acceptLoop.
struct Control::Impl {
  Gateway& gw;
  std::string token;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;
  std::set<int> clients;  // open client sockets, each served by a worker of `workers`
  TaskGroup workers;      // after what the workers touch: destroyed (joined) first

  explicit Impl(Gateway& g) : gw(g) {}

  // Runs on its own thread until stopping is set. The 200 ms poll timeout lets it notice stopping
  // even when no connection arrives. Each accepted socket is registered in clients and handed to a
  // worker, which serves one request and then closes the socket.
  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r <= 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A 10 s receive timeout makes recv fail for a silent client, so serve returns without
      // answering instead of holding a worker indefinitely.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard lk(mu);
      // A socket accepted just as stopping was set is closed here rather than handed to a worker.
      if (stopping) {
        ::close(fd);
        break;
      }
      clients.insert(fd);
      // The worker removes its socket from clients under mu before closing it. This way the
      // destructor's shutdown loop never touches a descriptor number that has been closed and
      // possibly reused.
      Error err = workers.start([this, fd](const Context&) {
        serve(fd);
        std::lock_guard lk2(mu);
        clients.erase(fd);
        ::close(fd);
      });
      if (err) {
        // No thread for this client: it sees its connection closed unanswered.
        clients.erase(fd);
        ::close(fd);
      }
    }
  }

  // Reads and answers a single request. It reads the head up to the blank line, parses the request
  // line and headers, checks the bearer token, reads the body up to Content-Length, and only then
  // dispatches on the path. Any read error or timeout returns without writing anything.
  void serve(int fd) {
    std::string data;
    char buf[8192];
    size_t headEnd;
    for (;;) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) break;
      // The size is checked before each read, so the head can exceed kMaxHead by up to one
      // 8192-byte buffer before this 413 is sent.
      if (data.size() > kMaxHead) return replyError(fd, 413, "cabeçalho grande demais");
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, headEnd);
    // Bytes that arrived after the blank line in the same reads are the start of the body.
    std::string body = data.substr(headEnd + 4);
    auto lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return replyError(fd, 400, "pedido ilegível");
    std::string method = requestLine.substr(0, sp1);
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    std::string auth;
    // Header lines start after the request line. A head with no CRLF holds only the request line
    // and has no headers.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are matched case-insensitively, only leading whitespace is trimmed from the
      // value, and a repeated header keeps its last value.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      if (name == "content-length") {
        try {
          contentLength = std::stoul(value);
        } catch (...) {
          return replyError(fd, 400, "Content-Length inválido");
        }
      } else if (name == "authorization") {
        auth = value;
      }
    }
    // The token is checked before the body is read, so the body of an unauthorized request is
    // never read. Lengths are compared first because CRYPTO_memcmp compares a fixed number of
    // bytes, in time that does not depend on where they differ.
    std::string want = "Bearer " + token;
    if (auth.size() != want.size() || CRYPTO_memcmp(auth.data(), want.data(), want.size()) != 0) {
      return replyError(fd, 401, "token de controle ausente ou errado");
    }
    if (contentLength > kMaxBody) return replyError(fd, 413, "corpo grande demais");
    while (body.size() < contentLength) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    // Bytes received beyond Content-Length are dropped, since only one request is served per
    // connection.
    body.resize(contentLength);
    std::string path = target.substr(0, target.find('?'));
    std::string agent = queryParam(target, "agent");
    // Without an agent query parameter, revoke, close and send act on the gateway's default agent.
    if (agent.empty()) agent = gw.defaultAgent();

    if (method == "GET" && path == "/agents") {
      json::array arr;
      for (const auto& a : gw.agents()) arr.push_back(ToJSON(a));
      return reply(fd, 200, json::serialize(arr));
    }
    if (method == "POST" && path == "/codes") {
      std::string code = gw.newCode();
      return reply(fd, 200, json::serialize(json::object{{"code", DisplayCode(code)}}));
    }
    if (method == "POST" && path == "/revoke") {
      if (!gw.revoke(agent)) return replyError(fd, 404, "agente desconhecido");
      return reply(fd, 200, "{}");
    }
    if (method == "POST" && path == "/close") {
      // 1000 is the WebSocket normal-closure code. std::stoi throws on a non-number, which becomes
      // a 400, but accepts a numeric prefix, so "4000x" gives 4000.
      int code = 1000;
      try {
        std::string c = queryParam(target, "code");
        if (!c.empty()) code = std::stoi(c);
      } catch (...) {
        return replyError(fd, 400, "code inválido");
      }
      if (!gw.close(agent, code, queryParam(target, "reason"))) return replyError(fd, 404, "agente não conectado");
      return reply(fd, 200, "{}");
    }
    if (method == "POST" && path == "/send") {
      json::error_code ec;
      auto v = json::parse(body, ec);
      if (ec || !v.is_object()) return replyError(fd, 400, "o corpo precisa ser um objeto JSON");
      if (agent.empty()) return replyError(fd, 409, "nenhum agente conectado");
      // The wait is the request's own deadlineMs plus 5 s, or 120 s when deadlineMs is absent, not
      // an int64 or not positive. For example, deadlineMs 30000 gives 35000 ms.
      long long timeoutMs = 120000;
      if (auto* d = v.as_object().if_contains("deadlineMs"); d && d->is_int64() && d->as_int64() > 0) {
        timeoutMs = d->as_int64() + 5000;
      }
      // The 200 head goes out lazily on the first frame, so a failure before any frame can still
      // be answered as a plain 409. This head has no Content-Length because the length of the
      // stream is not known in advance.
      bool started = false;
      auto startStream = [&] {
        if (started) return true;
        started = true;
        return writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n");
      };
      auto res = gw.send(agent, v.as_object(), Millis(timeoutMs),
                         [&](const std::string& frame) { return startStream() && writeAll(fd, frame + "\n"); });
      if (!res) {
        if (!started) return replyError(fd, 409, res.error().text());
        // Once streaming has begun the status can no longer change, so the error is sent as a
        // final NDJSON line of type devgateway_error.
        writeAll(fd,
                 json::serialize(json::object{{"type", "devgateway_error"}, {"message", res.error().text()}}) + "\n");
      }
      return;
    }
    replyError(fd, 404, "caminho desconhecido");
  }
};

// Creates a fresh token from 24 random bytes and listens only on 127.0.0.1. Passing port 0 lets
// the system choose a port, which getsockname reads back for port().
Control::Control(Gateway& gw, int port) : impl_(std::make_unique<Impl>(gw)) {
  impl_->token = Base64URL(RandomBytes(24));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // errno is saved before close, which could overwrite it.
    int e = errno;
    ::close(fd);
    throw std::runtime_error("controle: não escutou em 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

// Shuts down in this order: stop and join the acceptor so no new client appears, then shut down
// every open client socket so blocked recv and send calls return. Next it waits for the workers,
// and only then closes the listening socket the acceptor was polling.
Control::~Control() {
  impl_->stopping = true;
  impl_->acceptor.join();
  {
    std::lock_guard lk(impl_->mu);
    // Wakes workers blocked on a slow or silent client.
    for (int fd : impl_->clients) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->workers.wait();
  ::close(impl_->listenFd);
}

int Control::port() const { return impl_->port; }
const std::string& Control::token() const { return impl_->token; }

}  // namespace durev::devgateway
