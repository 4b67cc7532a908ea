// Do against a loopback HTTP server, beside plain libcurl doing the same
// GET the same way (a fresh handle and a fresh connection per request), so
// the difference is what the executor adds: allowlist decision, pinned
// dial, header handling, result building, logging.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "executor/http.h"
#include "support/http/http_server.h"

namespace {

using namespace durev;
using Clock = std::chrono::steady_clock;

// Every response carries this 1 KiB body, and both benchmarks check the received length against
// it.
const std::string kBody(1024, 'x');

// Created once and never freed, so both benchmarks use the same server and port.
testsupport::HttpServer& server() {
  static auto* s =
      new testsupport::HttpServer("127.0.0.1", [](const testsupport::HttpRequest&, testsupport::ResponseWriter& w) {
        w.reply({200, "", {{"Content-Type", "text/plain"}}, kBody});
      });
  return *s;
}

// Sorts in place. With 1000 samples, p50 is us[500] and p99 is us[990]. No samples means no
// counters.
void reportLatency(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

void BM_Do(benchmark::State& state) {
  auto& srv = server();
  auto list = std::make_shared<allowlist::List>();
  allowlist::HTTPRule r;
  r.Host = "127.0.0.1";
  r.Ports = {srv.port()};
  list->HTTP.push_back(r);
  if (auto err = list->Validate()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  executor::HTTP h;
  h.Allow = [list] { return std::shared_ptr<const allowlist::List>(list); };
  h.UserAgent = "durev-iziru/bench";
  contract::HTTPCall call{"GET", srv.url("/bench")};
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto res = h.Do(Context::Background(), &call);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // A failed call or a short body skips the benchmark, so reportLatency is not reached.
    if (!res || res->body.size() != kBody.size()) {
      state.SkipWithError(res ? "short body" : res.error().text().c_str());
      return;
    }
  }
  reportLatency(state, us);
}
BENCHMARK(BM_Do)->UseRealTime()->MinTime(2.0);

// Appends placeholder bytes rather than the data, since only the length is compared.
size_t sink(char*, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<size_t>(size * n), 'x');
  return size * n;
}

void BM_PlainCurl(benchmark::State& state) {
  auto& srv = server();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = srv.url("/bench");
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string body;
    // A new handle per request with FORBID_REUSE, matching an executor that opens a fresh
    // connection each time; the empty proxy disables proxy variables.
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    CURLcode rc = curl_easy_perform(e);
    // Cleanup happens before the clock is read, so its cost is counted as it is in the executor's
    // call.
    curl_easy_cleanup(e);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (rc != CURLE_OK || body.size() != kBody.size()) {
      state.SkipWithError(curl_easy_strerror(rc));
      return;
    }
  }
  reportLatency(state, us);
}
BENCHMARK(BM_PlainCurl)->UseRealTime()->MinTime(2.0);

}  // namespace
