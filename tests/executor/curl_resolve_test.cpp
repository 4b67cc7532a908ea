// The libcurl name pinning shared by every libcurl user of the agent.

#include "executor/curl_resolve.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "allowlist/resolver.h"
#include "support/http/http_server.h"

namespace durev::executor {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::ResponseWriter;

class TableResolver final : public allowlist::Resolver {
 public:
  std::map<std::string, std::string> table;
  std::vector<std::string> asked;
  Result<std::vector<allowlist::IP>> LookupNetIP(const Context&, std::string_view, std::string_view host) override {
    asked.emplace_back(host);
    auto it = table.find(std::string(host));
    if (it == table.end()) return Error::New("no such host");
    return std::vector<allowlist::IP>{*allowlist::parseIP(it->second)};
  }
};

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

// Runs one GET with the names pinned; the transfer's result code.
CURLcode get(const Context& ctx, allowlist::Resolver& r, const std::string& url, const std::string& proxy,
             Error* setupErr) {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  CurlResolveList names;
  *setupErr = ResolveForCurl(ctx, r, easy.get(), names, url, proxy);
  if (*setupErr) return CURLE_FAILED_INIT;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 5000L);
  return curl_easy_perform(easy.get());
}

void ok(const HttpRequest&, ResponseWriter& w) { w.reply({200, "", {}, "ok"}); }

TEST(ResolveForCurl, NamesComeFromTheAgentsResolver) {
  HttpServer srv("127.0.0.1", ok);
  TableResolver r;
  r.table["svc.test"] = "127.0.0.1";
  Error err;
  EXPECT_EQ(get(Context::Background(), r, "http://svc.test:" + std::to_string(srv.port()) + "/x", "", &err), CURLE_OK)
      << err.text();
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].target, "/x");
  EXPECT_EQ(srv.requests()[0].header("Host").value_or(""), "svc.test:" + std::to_string(srv.port()));
  EXPECT_EQ(r.asked, std::vector<std::string>{"svc.test"});

  // An unknown name fails here, as a name lookup, before libcurl runs.
  get(Context::Background(), r, "http://nowhere.test/", "", &err);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("lookup nowhere.test"), std::string::npos) << err.text();
  // So does a host libcurl would turn into another name.
  get(Context::Background(), r, "http://caf\xC3\xA9.test/", "", &err);
  EXPECT_TRUE(err);
}

TEST(ResolveForCurl, OnlyTheProxyIsLookedUpAndGetsTheCredentials) {
  // A plain HTTP proxy gets the whole request, absolute URL and all.
  HttpServer proxy("127.0.0.1", ok);
  TableResolver r;
  r.table["proxy.test"] = "127.0.0.1";
  Error err;
  const std::string proxyURL = "http://svc:Pa@ss@proxy.test:" + std::to_string(proxy.port());
  EXPECT_EQ(get(Context::Background(), r, "http://internal.example/y", proxyURL, &err), CURLE_OK) << err.text();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://internal.example/y");
  // base64("svc:Pa@ss")
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization").value_or(""), "Basic c3ZjOlBhQHNz");
  EXPECT_EQ(r.asked, std::vector<std::string>{"proxy.test"});
}

TEST(ResolveForCurl, CancelEndsAStalledLookup) {
  struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, released = false;
  };
  auto stall = std::make_shared<Stall>();
  auto r = allowlist::NewWorkerResolver([stall](const std::string&, int) -> Result<std::vector<allowlist::IP>> {
    std::unique_lock lk(stall->mu);
    stall->started = true;
    stall->cv.notify_all();
    stall->cv.wait(lk, [&] { return stall->released; });
    return Error::New("released");
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([stall, cancel = cancel] {
    std::unique_lock lk(stall->mu);
    stall->cv.wait_for(lk, 10s, [&] { return stall->started; });
    lk.unlock();
    cancel();
  });
  Error err;
  get(ctx, *r, "http://stalled.test/", "", &err);
  canceller.join();
  bool stillStalled = false;
  {
    std::lock_guard lk(stall->mu);
    stillStalled = !stall->released;
    stall->released = true;
  }
  stall->cv.notify_all();
  EXPECT_TRUE(stillStalled);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
}

}  // namespace
}  // namespace durev::executor
