#include "allowlist/resolver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/net.h"

namespace durev::allowlist {
namespace {

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool abandoned = false;
  std::optional<Result<std::vector<IP>>> result;
};

class WorkerResolver final : public Resolver {
 public:
  WorkerResolver(BlockingLookup lookup, int maxWorkers)
      : lookup_(std::move(lookup)), maxWorkers_(maxWorkers), running_(std::make_shared<std::atomic<int>>(0)) {}

  Result<std::vector<IP>> LookupNetIP(const Context& ctx, std::string_view network, std::string_view host) override {
    int family = 0;
    if (network == "ip4") {
      family = 4;
    } else if (network == "ip6") {
      family = 6;
    } else if (network != "ip") {
      return Error::New(fmt::format("lookup {}: rede desconhecida {}", host, network));
    }
    // An empty name or one with a NUL would be cut short by the C interface.
    if (host.empty() || host.find('\0') != std::string_view::npos) {
      return Error::New(fmt::format("lookup {}: no such host", host));
    }
    if (ctx.done()) return ctx.err();
    if (auto ip = parseIP(host)) {
      if (family == 0 || (family == 4) == ip->Is4()) return std::vector<IP>{*ip};
    }
    if (running_->fetch_add(1) >= maxWorkers_) {
      running_->fetch_sub(1);
      return Error::New(fmt::format("lookup {}: consultas de nome demais em andamento", host));
    }
    auto p = std::make_shared<Pending>();
    try {
      // Detached on purpose: getaddrinfo cannot be interrupted, and a
      // cancelled caller must return at once, not when the system gives up on
      // the name. An owner that joined it (a task group here) would hold the
      // agent's shutdown and the process-wide SystemResolver's exit until
      // then. The thread touches only what it shares by value (p, the lookup,
      // the counter), and running_ bounds how many may be left behind.
      std::thread([p, lookup = lookup_, running = running_, name = std::string(host), family] {
        auto r = lookup(name, family);
        {
          std::lock_guard<std::mutex> g(p->mu);
          p->result.emplace(std::move(r));
          p->finished = true;
        }
        p->cv.notify_all();
        running->fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      running_->fetch_sub(1);
      return Error::New(fmt::format("lookup {}: {}", host, e.what()));
    }
    Subscription sub = ctx.onDone([p] {
      {
        std::lock_guard<std::mutex> g(p->mu);
        p->abandoned = true;
      }
      p->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(p->mu);
    p->cv.wait(lk, [&] { return p->finished || p->abandoned; });
    if (!p->finished) return ctx.err() ? ctx.err() : ErrCanceled;
    return std::move(*p->result);
  }

 private:
  BlockingLookup lookup_;
  int maxWorkers_;
  std::shared_ptr<std::atomic<int>> running_;
};

}  // namespace

std::shared_ptr<Resolver> NewWorkerResolver(BlockingLookup lookup, int maxWorkers) {
  return std::make_shared<WorkerResolver>(std::move(lookup), maxWorkers);
}

Result<std::vector<IP>> SystemLookup(const std::string& name, int family) {
  auto found = platform::LookupHost(name, family);
  if (!found.ok()) return found.error();
  std::vector<IP> out;
  for (const auto& a : *found) {
    IP ip;
    if (a.v4) {
      ip = IP::V4(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
    } else {
      ip = IP::V6(a.bytes);
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  if (out.empty()) return Error::New(fmt::format("lookup {}: no such host", name));
  return out;
}

std::shared_ptr<Resolver> SystemResolver() {
  static const std::shared_ptr<Resolver> kShared = NewWorkerResolver(SystemLookup);
  return kShared;
}

}  // namespace durev::allowlist
