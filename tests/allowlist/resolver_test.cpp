/*
 * Tests the system resolver against local names and literals, and tests NewWorkerResolver with a
 * lookup function the test supplies. Gate holds that function blocked until the test releases it.
 * This lets a test cancel, time out or fill the worker limit while a lookup is known to be in
 * flight. Each such test releases the gate at the end so the blocked worker can finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "allowlist/resolver.h"
#include "platform/net.h"

namespace durev::allowlist {
namespace {

using namespace std::chrono_literals;

// A lookup that blocks until released, to stand for a slow DNS server.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;

  // Counts the entry and notifies before blocking, so waitEntered can tell that the lookup has
  // started. A single condition variable serves both waits, which is why notify_all is used. Once
  // released, the lookup always returns 10.0.0.1.
  Result<std::vector<IP>> wait() {
    std::unique_lock<std::mutex> lk(mu);
    entered++;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return std::vector<IP>{IP::V4(10, 0, 0, 1)};
  }
  // Sets open under the lock, so a waiter cannot check the flag and then miss the wakeup.
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  void waitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
};

TEST(Resolver, SystemResolvesLocalhost) {
  // A bare build root may have no hosts file at all; then there is no name
  // this test could rely on without the network.
  if (!platform::LookupHost("localhost", 0).ok()) GTEST_SKIP() << "this machine cannot resolve localhost";
  auto r = SystemResolver();
  auto addrs = r->LookupNetIP(Context::Background(), "ip", "localhost");
  ASSERT_TRUE(addrs.ok()) << addrs.error().text();
  ASSERT_FALSE(addrs->empty());
  for (const auto& a : *addrs) {
    EXPECT_TRUE(a.String() == "127.0.0.1" || a.String() == "::1") << a.String();
  }
}

TEST(Resolver, LiteralsAndBadNames) {
  auto r = SystemResolver();
  // An IPv4-mapped IPv6 literal is reported as plain IPv4. An empty name, a 12-byte name with an
  // embedded NUL, the network "tcp" and an .invalid name must each fail.
  auto lit = r->LookupNetIP(Context::Background(), "ip", "::ffff:10.1.2.3");
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ((*lit)[0].String(), "10.1.2.3");
  EXPECT_FALSE(r->LookupNetIP(Context::Background(), "ip", "").ok());
  EXPECT_FALSE(r->LookupNetIP(Context::Background(), "ip", std::string_view("localhost\0.x", 12)).ok());
  EXPECT_FALSE(r->LookupNetIP(Context::Background(), "tcp", "localhost").ok());
  EXPECT_FALSE(r->LookupNetIP(Context::Background(), "ip", "no-such-host.invalid").ok());
}

TEST(Resolver, CancelReturnsWhileLookupHangs) {
  auto gate = std::make_shared<Gate>();
  // The lambda holds a shared_ptr, so any copy of the lookup function that is still running keeps
  // the Gate alive.
  auto r = NewWorkerResolver([gate](const std::string&, int) { return gate->wait(); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [&, c = ctx] { return r->LookupNetIP(c, "ip", "slow.local"); });
  // Cancels only after the lookup has entered the gate. The call must still return ErrCanceled
  // while the gate stays closed.
  gate->waitEntered(1);
  cancel();
  auto res = fut.get();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  gate->release();
}

TEST(Resolver, DeadlineBoundsLookup) {
  auto gate = std::make_shared<Gate>();
  auto r = NewWorkerResolver([gate](const std::string&, int) { return gate->wait(); });
  // The gate is not opened until LookupNetIP returns, so after 20ms the call can only fail with
  // ErrDeadlineExceeded.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto res = r->LookupNetIP(ctx, "ip", "slow.local");
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded));
  cancel();
  gate->release();
}

// The context is cancelled before the call, and the counter proves the lookup function is never
// invoked.
TEST(Resolver, AlreadyCancelledDoesNotLookUp) {
  int calls = 0;
  auto r = NewWorkerResolver([&calls](const std::string&, int) -> Result<std::vector<IP>> {
    calls++;
    return std::vector<IP>{};
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(r->LookupNetIP(ctx, "ip", "x.local").ok());
  EXPECT_EQ(calls, 0);
}

TEST(Resolver, WorkerLimitFailsFast) {
  auto gate = std::make_shared<Gate>();
  // The trailing 1 is the worker limit used by this test.
  auto r = NewWorkerResolver([gate](const std::string&, int) { return gate->wait(); }, 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [&, c = ctx] { return r->LookupNetIP(c, "ip", "a.local"); });
  gate->waitEntered(1);
  // The one worker is busy: a second lookup fails at once instead of queueing.
  auto second = r->LookupNetIP(Context::Background(), "ip", "b.local");
  EXPECT_FALSE(second.ok());
  gate->release();
  auto first = fut.get();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)[0].String(), "10.0.0.1");
  cancel();
}

TEST(Resolver, PassesFamily) {
  std::mutex mu;
  std::vector<int> families;
  // The mutex guards the vector because the lookups may run on worker threads. The expected values
  // map "ip" to 0, "ip4" to 4 and "ip6" to 6.
  auto r = NewWorkerResolver([&](const std::string&, int family) -> Result<std::vector<IP>> {
    std::lock_guard<std::mutex> g(mu);
    families.push_back(family);
    return std::vector<IP>{IP::V4(1, 2, 3, 4)};
  });
  for (auto net : {"ip", "ip4", "ip6"}) ASSERT_TRUE(r->LookupNetIP(Context::Background(), net, "h.local").ok());
  EXPECT_EQ(families, (std::vector<int>{0, 4, 6}));
}

}  // namespace
}  // namespace durev::allowlist
