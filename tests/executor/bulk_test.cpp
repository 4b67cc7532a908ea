/*
 * Runs the bulk pager end to end against local HTTP servers that serve generated lists. Bulk::Do
 * starts or reuses one background load per listing key, waits for it until the call's deadline
 * minus a margin, then answers a 202 placeholder, a page object with itens, total, offset and
 * proximo, a passed-through error response, or an executor Error. The fixture supplies a shared
 * allowlist that is read again on every call, a log writer whose lines the tests count, a
 * FakeClock that drives elapsed times and idle expiry, and a cancellable base context that stands
 * for the agent's life. Limits in lim_ take effect only if they are set before start().
 */
#include "executor/bulk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "allowlist/allowlist.h"
#include "base/base64.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"
#include "support/bulklist/bulk_list_server.h"
#include "support/eventually.h"
#include "support/http/http_server.h"

namespace durev::executor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::HttpServer;
using testsupport::ListShape;

// Keeps every log line; safe to read while loads write.
class LogLines final : public logging::Writer {
 public:
  // Appends under the lock and reports every byte as written, with no error.
  logging::WriteResult Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return {data.size(), {}};
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  int count(std::string_view needle) const {
    const std::string t = text();
    int n = 0;
    // The search resumes one byte past each hit, so overlapping matches are counted: "aa" occurs
    // twice in "aaa".
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A clock the test moves by hand; it starts at the real time.
class FakeClock {
 public:
  Context::Clock::time_point now() const {
    std::lock_guard lk(mu_);
    return t_;
  }
  void advance(Context::Clock::duration d) {
    std::lock_guard lk(mu_);
    t_ += d;
  }

 private:
  mutable std::mutex mu_;
  // Time moves only through advance; real waiting never changes it.
  Context::Clock::time_point t_ = Context::Clock::now();
};

// Digs the executor Error out of a failed result so tests can compare Code and Message directly.
const Error& failure(const Result<contract::HTTPResult>& r) {
  static const Error kNone("(none)", "(sucesso)", false);
  // A successful result maps to a static placeholder Error, so a comparison of its Code fails
  // readably instead of reading an error that is absent.
  if (r.ok()) return kNone;
  const Error* e = findIn<Error>(r.error());
  // Also records a test failure when the error is of another kind.
  EXPECT_NE(e, nullptr) << "not an executor Error: " << r.error().text();
  return e ? *e : kNone;
}

// Joins v[from] up to v[to - 1] with commas, clamped to v.size(). With 25 elements, from = 20 and
// to = 30 gives elements 20 to 24, the text a page's itens array should hold.
std::string joined(const std::vector<std::string>& v, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < v.size(); ++i) {
    if (i > from) out += ',';
    out += v[i];
  }
  return out;
}

class BulkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list_ = std::make_shared<allowlist::List>();
    auto http = std::make_shared<HTTP>();
    // Counts each allowlist lookup and hands out the shared list, so rules added by allow() after
    // start() still apply to the next call.
    http->Allow = [this] {
      allowCalls_++;
      return std::shared_ptr<const allowlist::List>(list_);
    };
    http->UserAgent = "durev-iziru/test";
    http->Log = logging::New(log_, "debug", true);
    http->Dialer.connectTimeout = 2s;
    http_ = http;
    // stop_ cancels base_, which is how AgentStopLeavesNoLoadRunning ends every load.
    std::tie(base_, stop_) = WithCancel(Context::Background());
    // A short sweep period lets the background janitor run soon after the clock moves.
    lim_.sweepEvery = 20ms;
  }
  void TearDown() override { bulk_.reset(); }

  // The limits are handed over here, so tests change lim_ before calling start(). The clock
  // callback makes the pager read FakeClock.
  void start() {
    bulk_ = newBulk(
        base_, http_, [this] { return clock_.now(); }, lim_);
  }

  // Adds a rule for loopback on the given port with GET and POST. Validate returns an empty error
  // on success, and its text is printed only on failure.
  void allow(uint16_t port) {
    allowlist::HTTPRule r;
    r.Host = "127.0.0.1";
    r.Ports = {port};
    r.Methods = {"GET", "POST"};
    list_->HTTP.push_back(r);
    ASSERT_FALSE(list_->Validate()) << list_->Validate().text();
  }

  // Every call is a GET whose BulkPage carries the path into the response, plus the page's offset
  // and limit.
  static contract::HTTPCall call(const std::string& url, std::string path, int64_t offset, int64_t limit) {
    contract::HTTPCall c;
    c.method = "GET";
    c.url = url;
    c.bulk = contract::BulkPage{std::move(path), offset, limit};
    return c;
  }

  // Without a deadline a call waits for the load to end.
  Result<contract::HTTPResult> page(const contract::HTTPCall& c) { return bulk_->Do(Context::Background(), &c); }
  // Less time than the default wait margin: the placeholder comes at once, and
  // a slow machine (Wine under load) still answers well before the deadline.
  static constexpr std::chrono::milliseconds kUnderMargin{1000};

  // CancelOnExit releases the timeout context when the call returns.
  Result<contract::HTTPResult> within(const contract::HTTPCall& c, std::chrono::milliseconds d) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    CancelOnExit guard(cancel);
    return bulk_->Do(ctx, &c);
  }

  std::shared_ptr<allowlist::List> list_;
  std::shared_ptr<const HTTP> http_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::atomic<int> allowCalls_{0};
  FakeClock clock_;
  bulkLimits lim_;
  Context base_ = Context::Background();
  Canceller stop_;
  std::unique_ptr<Bulk> bulk_;
};

// Builds a list of n elements produced by testsupport::SmallObject.
ListShape objects(size_t n) {
  ListShape s;
  s.count = n;
  s.element = testsupport::SmallObject;
  return s;
}

// Invalid paging values and a missing bulk are refused as non-retryable bad_request errors before
// the allowlist is read or any request is sent. All six refusals are logged, and the boundary
// limits 1 and 10000 pass.
TEST_F(BulkTest, PagingParametersAreRefusedBeforeAnyUpstreamRequest) {
  HttpServer srv("127.0.0.1", testsupport::ServeList(objects(3)));
  allow(srv.port());
  start();
  const std::string msg = "bulk: offset precisa ser >= 0 e limit entre 1 e 10000";
  struct Case {
    int64_t offset, limit;
  };
  for (Case k : {Case{0, 0}, Case{0, 10001}, Case{-1, 10}, Case{0, -5}}) {
    auto r = page(call(srv.url("/l"), "", k.offset, k.limit));
    EXPECT_EQ(failure(r).Code, "bad_request");
    EXPECT_EQ(failure(r).Message, msg);
    EXPECT_FALSE(failure(r).Retryable);
  }
  contract::HTTPCall noBulk = call(srv.url("/l"), "", 0, 10);
  noBulk.bulk.reset();
  EXPECT_EQ(failure(page(noBulk)).Message, "pedido de carga sem bulk");
  EXPECT_EQ(failure(bulk_->Do(Context::Background(), nullptr)).Message, "pedido de carga sem bulk");
  EXPECT_EQ(allowCalls_, 0);
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(log_->count("carga longa: pedido recusado ou falhou"), 6);
  // The edges themselves are accepted.
  EXPECT_TRUE(page(call(srv.url("/l"), "", 0, 10000)).ok());
  EXPECT_TRUE(page(call(srv.url("/l"), "", 0, 1)).ok());
}

TEST_F(BulkTest, TwentyFiveElementsByTens) {
  ListShape shape = objects(25);
  HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
  allow(srv.port());
  start();
  const auto all = testsupport::ListElements(shape);
  struct Case {
    int64_t offset;
    std::string next;
    size_t from, to;
  };
  // Offset 30 is past the 25 elements and offset 25 is exactly at the end; both give an empty
  // itens and proximo null. Offset 3 gives elements 3 to 12 with proximo 13.
  for (const Case& k : {Case{0, "10", 0, 10}, Case{10, "20", 10, 20}, Case{20, "null", 20, 25},
                        Case{30, "null", 25, 25}, Case{25, "null", 25, 25}, Case{3, "13", 3, 13}}) {
    auto r = page(call(srv.url("/l"), "", k.offset, 10));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->bodyEncoding, "utf8");
    EXPECT_EQ(r->headers, (contract::StringMap{{"content-type", "application/json"}}));
    EXPECT_EQ(r->body, "{\"itens\":[" + joined(all, k.from, k.to) +
                           "],\"total\":25,\"offset\":" + std::to_string(k.offset) + ",\"proximo\":" + k.next + "}");
  }
  // All six pages come from one upstream load.
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(allowCalls_, 6);  // asked again on every call
  const std::string logs = log_->text();
  EXPECT_THAT(logs, HasSubstr("\"msg\":\"carga longa iniciada\",\"carga\":1,\"method\":\"GET\",\"target\":\"" +
                              srv.url("/l") + "\""));
  EXPECT_THAT(logs, HasSubstr("\"msg\":\"carga longa pronta\",\"carga\":1,\"status\":200,\"ms\":"));
  EXPECT_THAT(logs, HasSubstr("\"itens\":25"));
  EXPECT_THAT(logs, HasSubstr("\"msg\":\"carga longa: página\",\"carga\":1,\"offset\":20,\"itens\":5,\"total\":25"));
}

// The first byte arrives after 1500ms. With an 800ms deadline and a 300ms margin, the call waits
// about 500ms and then gets the placeholder.
TEST_F(BulkTest, PlaceholderWhileLoadingThenPages) {
  ListShape shape = objects(5);
  shape.firstByteDelay = 1500ms;
  HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
  allow(srv.port());
  lim_.waitMargin = 300ms;
  start();
  auto c = call(srv.url("/l"), "", 0, 10);

  // Waits until the deadline minus the margin, then answers the placeholder.
  auto t0 = std::chrono::steady_clock::now();
  // The clock moves before the first call, yet decorridoMs below is 0, so elapsed time counts from
  // when the load started.
  clock_.advance(1234ms);
  auto r = within(c, 800ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->headers, (contract::StringMap{{"content-type", "application/json"}}));
  EXPECT_EQ(r->bodyEncoding, "utf8");
  EXPECT_EQ(r->body, "{\"carregando\":true,\"decorridoMs\":0}");
  EXPECT_GE(took, 400ms);

  // Less time left than the margin: the placeholder at once.
  clock_.advance(7000ms);
  t0 = std::chrono::steady_clock::now();
  // A 200ms deadline is already under the 300ms margin, so there is no wait at all.
  r = within(c, 200ms);
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 202);
  // 7000ms of fake time have passed since the load started.
  EXPECT_EQ(r->body, "{\"carregando\":true,\"decorridoMs\":7000}");
  EXPECT_LT(took, 150ms);

  // With no deadline, the call blocks until the load ends and gets the real page from the same
  // single request.
  auto done = page(c);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(BulkTest, DefaultMarginAnswersAtOnceUnderThreeSeconds) {
  ListShape shape = objects(5);
  shape.firstByteDelay = 1000ms;
  HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
  allow(srv.port());
  start();
  auto t0 = std::chrono::steady_clock::now();
  // A 2900ms deadline lies within the default margin, so the placeholder is expected in under
  // 500ms even though the load needs about a second.
  auto r = within(call(srv.url("/l"), "", 0, 10), 2900ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 202);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(BulkTest, RequestEndedBeforeOrDuringTheWait) {
  ListShape shape = objects(5);
  shape.firstByteDelay = 2000ms;
  HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
  allow(srv.port());
  start();
  auto c = call(srv.url("/l"), "", 0, 10);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // cancel is captured by copy because a structured binding cannot be captured by a lambda before
  // C++20.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // Cancelled 100ms into the wait, the call fails with cancelled while the load keeps its entry.
  auto r = bulk_->Do(ctx, &c);
  canceller.join();
  EXPECT_EQ(failure(r).Code, "cancelled");
  // The load goes on for the next call.
  EXPECT_EQ(bulk_->entryCount(), 1u);
  // ctx is already cancelled, so this call fails straight away. The undeadlined page afterwards
  // still reuses the first load.
  auto r2 = bulk_->Do(ctx, &c);
  EXPECT_EQ(failure(r2).Code, "cancelled");
  EXPECT_TRUE(page(c).ok());
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(BulkTest, EntryEndsAfterLastPageOrWhenIdle) {
  HttpServer srv("127.0.0.1", testsupport::ServeList(objects(25)));
  allow(srv.port());
  lim_.sweepEvery = 1h;  // only the sweeps of acquire here
  start();
  auto last = call(srv.url("/l"), "", 20, 10);
  ASSERT_TRUE(page(last).ok());
  // At 119s idle, an entry whose last page was served is still reused. The next 120s step below
  // ends it.
  clock_.advance(119s);
  ASSERT_TRUE(page(last).ok());
  clock_.advance(119s);
  ASSERT_TRUE(page(call(srv.url("/l"), "", 0, 10)).ok());  // a page with a next one keeps it alive
  EXPECT_EQ(srv.requests().size(), 1u);
  // 120s after the call above, entry 1 ends with motivo "fim", so this call starts load 2 and
  // makes the second request.
  clock_.advance(120s);
  ASSERT_TRUE(page(last).ok());
  EXPECT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(log_->count("\"msg\":\"carga longa descartada\",\"carga\":1,\"motivo\":\"fim\""), 1);

  // Never served to the end: kept for 30 minutes without use.
  ASSERT_TRUE(page(call(srv.url("/nova"), "", 0, 10)).ok());  // entry 3, with a next page
  clock_.advance(30min - 1s);
  // Entry 2 has sat idle for 30 minutes minus a second after serving its last page, so it ends
  // with "fim" and /l loads again as entry 4. Entry 3 (/nova), never served to its end, survives
  // because it is one second short of 30 minutes.
  ASSERT_TRUE(page(call(srv.url("/l"), "", 0, 10)).ok());  // entry 2 ends ("fim"), entry 4 starts
  EXPECT_EQ(bulk_->entryCount(), 2u);
  EXPECT_EQ(log_->count("\"motivo\":\"expirou sem uso\""), 0);
  // Now entry 3 reaches 30 idle minutes and expires unused, leaving only entry 4.
  clock_.advance(1s);
  ASSERT_TRUE(page(call(srv.url("/l"), "", 0, 10)).ok());
  EXPECT_EQ(bulk_->entryCount(), 1u);
  EXPECT_EQ(log_->count("\"carga\":3,\"motivo\":\"expirou sem uso\""), 1);
  EXPECT_EQ(log_->count("\"carga\":2,\"motivo\":\"fim\""), 1);
  EXPECT_EQ(srv.requests().size(), 4u);
}

TEST_F(BulkTest, JanitorSweepsIdleEntries) {
  HttpServer srv("127.0.0.1", testsupport::ServeList(objects(3)));
  allow(srv.port());
  start();
  ASSERT_TRUE(page(call(srv.url("/l"), "", 0, 10)).ok());
  ASSERT_EQ(bulk_->entryCount(), 1u);
  // The only page of this 3-element list was also its last, so 120s of idle time lets the janitor
  // drop the entry without any further call.
  clock_.advance(120s);
  EXPECT_TRUE(support::eventually([&] { return bulk_->entryCount() == 0; }));
  EXPECT_EQ(log_->count("\"motivo\":\"fim\""), 1);
}

// Two listings may load at once. A third distinct listing is refused as busy and retryable, and no
// request is sent for it.
TEST_F(BulkTest, ThirdListingIsBusy) {
  ListShape shape = objects(5);
  shape.firstByteDelay = 3000ms;
  HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
  allow(srv.port());
  start();
  EXPECT_EQ(within(call(srv.url("/a"), "", 0, 10), kUnderMargin)->status, 202);
  EXPECT_EQ(within(call(srv.url("/b"), "", 0, 10), kUnderMargin)->status, 202);
  auto r = within(call(srv.url("/c"), "", 0, 10), kUnderMargin);
  EXPECT_EQ(failure(r).Code, "busy");
  EXPECT_EQ(failure(r).Message, "o agente já tem 2 cargas longas em andamento; tente de novo depois");
  EXPECT_TRUE(failure(r).Retryable);
  // Another page of a listing held is no new listing.
  EXPECT_EQ(within(call(srv.url("/a"), "", 10, 5), kUnderMargin)->status, 202);
  // Only /a and /b reach the server; the second page of /a joins its existing load.
  EXPECT_TRUE(support::eventually([&] { return srv.requests().size() == 2; }));
}

TEST_F(BulkTest, PathsThroughTheServer) {
  struct Case {
    std::string body, path, error;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {R"({"dados":{"itens":[1,2]}})", "dados.itens", "", {"1", "2"}},
      {R"({"dados":[]})", "dados.itens", "o caminho \"dados.itens\" não existe na resposta", {}},
      {R"({"a":1})", "", "o caminho \"\" da resposta não é uma lista", {}},
      {R"({"x":{"itens":[9]},"dados":{"outro":[{"itens":[0]}],"itens":[ 3 , {"b" : [4]} ]}})",
       "dados.itens",
       "",
       {"3", R"({"b" : [4]})"}},
      {R"({"d\u0061dos":[5],"dados":[6]})", "dados", "", {"5"}},
      {R"({"Dados":[5]})", "dados", "o caminho \"dados\" não existe na resposta", {}},
      {R"({"dados":"texto"})", "dados", "o caminho \"dados\" da resposta não é uma lista", {}},
      {R"([1,2])", "dados", "o caminho \"dados\" não existe na resposta", {}},
      {R"({"dados":{"0":[1]}})", "dados.0", "", {"1"}},
      {R"("x")", "", "o caminho \"\" da resposta não é uma lista", {}},
  };
  size_t at = 0;
  // The handler reads at by reference, so each loop step serves its own case body, and each case
  // uses its own URL so it gets a separate entry.
  HttpServer srv("127.0.0.1", [&](const testsupport::HttpRequest&, testsupport::ResponseWriter& w) {
    w.reply({200, "", {{"Content-Type", "application/json"}}, cases[at].body});
  });
  allow(srv.port());
  start();
  for (; at < cases.size(); ++at) {
    const Case& k = cases[at];
    // The cases show that keys match after unescaping with the first duplicate winning, that
    // matching is case-sensitive, that decoy "itens" keys outside the path are ignored, and that a
    // numeric object key works as a segment.
    auto r = page(call(srv.url("/p" + std::to_string(at)), k.path, 0, 10));
    if (k.error.empty()) {
      ASSERT_TRUE(r.ok()) << k.body << ": " << r.error().text();
      EXPECT_EQ(r->body, "{\"itens\":[" + joined(k.items, 0, k.items.size()) +
                             "],\"total\":" + std::to_string(k.items.size()) + ",\"offset\":0,\"proximo\":null}")
          << k.body;
    } else {
      EXPECT_EQ(failure(r).Code, "bad_request") << k.body;
      EXPECT_EQ(failure(r).Message, k.error) << k.body;
      EXPECT_EQ(bulk_->entryCount(), 0u) << k.body;  // a failed load answers once
    }
    // Clears any entry so each case starts with none.
    bulk_->DropAll("erro");
  }
}

// A 404 is passed through once: the body is cut to 1048576 bytes, set-cookie is removed, other
// headers stay under lowercase names, and no entry is kept. The next call therefore loads again.
TEST_F(BulkTest, ErrorStatusPassesThroughOnceThenLoadsAgain) {
  const std::string big(2 * 1024 * 1024 + 7, 'e');
  std::atomic<int> n{0};
  HttpServer srv("127.0.0.1", [&](const testsupport::HttpRequest&, testsupport::ResponseWriter& w) {
    if (n++ == 0) {
      w.reply({404, "", {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=b"}, {"X-Id", "7"}}, big});
    } else {
      w.reply({200, "", {{"Content-Type", "application/json"}}, "[1]"});
    }
  });
  allow(srv.port());
  start();
  auto c = call(srv.url("/l"), "", 0, 10);
  auto r = page(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, big.substr(0, 1048576));
  EXPECT_EQ(r->headers.count("set-cookie"), 0u);
  EXPECT_EQ(r->headers.at("x-id"), "7");
  EXPECT_EQ(bulk_->entryCount(), 0u);
  EXPECT_EQ(log_->count("\"motivo\":\"resposta de erro do sistema\""), 1);
  EXPECT_THAT(log_->text(), HasSubstr("\"status\":404,\"ms\":"));
  auto again = page(c);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "{\"itens\":[1],\"total\":1,\"offset\":0,\"proximo\":null}");
  EXPECT_EQ(n.load(), 2);
}

// An endless body sent in 16KiB pieces must stop at the 1MiB cap with a non-retryable too_large
// error, and the failed entry is dropped with motivo "erro".
TEST_F(BulkTest, BodyOverTheCapStopsReadingAtOnce) {
  ListShape shape = objects(0);
  shape.endless = true;  // a body that never ends
  shape.chunk = 16 * 1024;
  HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
  allow(srv.port());
  lim_.maxBytes = 1 << 20;
  start();
  auto r = page(call(srv.url("/l"), "", 0, 10));
  EXPECT_EQ(failure(r).Code, "too_large");
  EXPECT_EQ(failure(r).Message, "a resposta da carga passou de 1048576 bytes");
  EXPECT_FALSE(failure(r).Retryable);
  EXPECT_EQ(log_->count("\"msg\":\"carga longa falhou\",\"carga\":1,\"code\":\"too_large\""), 1);
  EXPECT_EQ(log_->count("\"motivo\":\"erro\""), 1);
  EXPECT_EQ(bulk_->entryCount(), 0u);
  // A list that ends within the cap, with trailing text past it, is whole.
  ListShape fits = objects(100);
  // Two MiB of spaces follow the list. Reading stops at the closing bracket, so this text never
  // counts toward the cap.
  fits.after = std::string(2 << 20, ' ');
  HttpServer srv2("127.0.0.1", testsupport::ServeList(fits));
  allow(srv2.port());
  auto ok = page(call(srv2.url("/l"), "", 90, 100));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_THAT(ok->body, HasSubstr("\"total\":100"));
}

TEST_F(BulkTest, EndlessBodyRunsOutOfTime) {
  ListShape shape = objects(0);
  shape.endless = true;
  shape.chunk = 512;
  shape.pause = 20ms;
  HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
  allow(srv.port());
  // An endless body trickling 512 bytes every 20ms must fail with a retryable timeout once 300ms
  // have passed.
  lim_.timeout = 300ms;
  start();
  auto r = page(call(srv.url("/l"), "", 0, 10));
  EXPECT_EQ(failure(r).Code, "timeout");
  EXPECT_EQ(failure(r).Message, "a carga longa passou de 300ms");
  EXPECT_TRUE(failure(r).Retryable);
  // The default load timeout is six minutes.
  EXPECT_EQ(FormatDuration(defaultBulkLimits().timeout), "6m0s");
}

TEST_F(BulkTest, CutBodiesAndTrailingText) {
  const ListShape whole = objects(40);
  const std::string text = testsupport::ListBodyText(whole);
  start();
  // Cut inside a value, between elements, right after "[": the body ends
  // properly but the JSON does not.
  for (size_t cut : {size_t{1}, size_t{7}, text.size() / 3, text.size() / 2 + 1, text.size() - 1}) {
    // The server ends these bodies cleanly at the cut, so the failure is invalid JSON
    // (bad_request), not a transport error.
    ListShape shape = whole;
    shape.cutAt = cut;
    shape.chunk = 100;
    HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
    allow(srv.port());
    auto r = page(call(srv.url("/l"), "", 0, 10));
    EXPECT_EQ(failure(r).Code, "bad_request") << cut;
    EXPECT_EQ(failure(r).Message, "a resposta da carga não é JSON válido") << cut;
  }
  // The connection dropped mid-body: an interrupted transfer, worth retrying.
  {
    ListShape shape = whole;
    shape.cutAt = text.size() / 2;
    shape.cutAbruptly = true;
    shape.contentLength = true;
    HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
    allow(srv.port());
    auto r = page(call(srv.url("/l"), "", 0, 10));
    // With a Content-Length promising more than was sent, a dropped connection is a retryable
    // connect_failed.
    EXPECT_EQ(failure(r).Code, "connect_failed");
    EXPECT_TRUE(failure(r).Retryable);
  }
  // Anything after the closing "]", even a body that goes on and on, is not read.
  {
    ListShape shape = whole;
    shape.after = "}} not json at all";
    // The server holds the connection open for 10s after the list, so an answer in under 5s shows
    // the pager stops reading at the closing bracket.
    HttpServer srv("127.0.0.1", [shape](const testsupport::HttpRequest& req, testsupport::ResponseWriter& w) {
      testsupport::ServeList(shape)(req, w);
      (void)w.sleep(10s);
    });
    allow(srv.port());
    auto t0 = std::chrono::steady_clock::now();
    auto r = page(call(srv.url("/l"), "", 35, 10));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_THAT(r->body, HasSubstr("\"total\":40,\"offset\":35,\"proximo\":null"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

TEST_F(BulkTest, PageOverTheLimitKeepsTheEntry) {
  ListShape shape;
  shape.count = 30;
  shape.element = [](size_t i) { return "\"" + std::string(1000, 'a') + "<" + std::to_string(i) + "\""; };
  HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
  allow(srv.port());
  lim_.maxPage = 10000;
  start();
  auto r = page(call(srv.url("/l"), "", 0, 10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure(r).Code, "too_large");
  // Each element once written as a JSON string: 1000 letters, \u003c, digits, escaped quotes.
  // Not a regex: GoogleTest's simple regex on Windows has no brackets.
  EXPECT_THAT(failure(r).Message,
              ::testing::AllOf(::testing::StartsWith("a página tem "),
                               ::testing::EndsWith(" bytes e passa do limite de 10000; peça um limit menor")));
  // A page that is too large is refused without discarding the load, so a smaller page follows
  // without a new request.
  EXPECT_EQ(bulk_->entryCount(), 1u);
  auto small = page(call(srv.url("/l"), "", 0, 5));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(srv.requests().size(), 1u);
  // The size the pager measures must match the encoder's output for the same body.
  EXPECT_EQ(jsonStringLength(small->body), [&] {
    std::string out;
    JsonWriter::appendString(out, small->body);
    return out.size();
  }());
}

TEST_F(BulkTest, RevocationDropsEveryEntryAndStopsLoads) {
  ListShape slow = objects(0);
  slow.endless = true;
  slow.chunk = 256;
  slow.pause = 20ms;
  HttpServer srv("127.0.0.1", testsupport::ServeList(slow));
  HttpServer done("127.0.0.1", testsupport::ServeList(objects(3)));
  allow(srv.port());
  allow(done.port());
  start();
  ASSERT_TRUE(page(call(done.url("/l"), "", 0, 10)).ok());
  EXPECT_EQ(within(call(srv.url("/a"), "", 0, 10), kUnderMargin)->status, 202);
  ASSERT_EQ(bulk_->entryCount(), 2u);
  // The finished load's task may still be returning.
  EXPECT_TRUE(support::eventually([&] { return bulk_->loadsRunning() == 1; }, 2s));
  // Both entries, the finished one and the one still loading, go at once. The running load is
  // stopped and its connection closed.
  bulk_->DropAll("agente revogado");
  EXPECT_EQ(bulk_->entryCount(), 0u);
  EXPECT_TRUE(support::eventually([&] { return bulk_->loadsRunning() == 0; }, 2s));
  EXPECT_EQ(log_->count("\"motivo\":\"agente revogado\""), 2);
  EXPECT_TRUE(srv.waitOpen(0, 2s));
  // The next call starts afresh.
  ASSERT_TRUE(page(call(done.url("/l"), "", 0, 10)).ok());
  EXPECT_EQ(done.requests().size(), 2u);
}

TEST_F(BulkTest, AgentStopLeavesNoLoadRunning) {
  ListShape slow = objects(0);
  slow.endless = true;
  slow.chunk = 256;
  slow.pause = 20ms;
  HttpServer srv("127.0.0.1", testsupport::ServeList(slow));
  allow(srv.port());
  start();
  EXPECT_EQ(within(call(srv.url("/a"), "", 0, 10), kUnderMargin)->status, 202);
  EXPECT_EQ(within(call(srv.url("/b"), "", 0, 10), kUnderMargin)->status, 202);
  EXPECT_EQ(bulk_->loadsRunning(), 2);
  // Cancelling the base context ends both loads and drops both entries, each logged as "agente
  // parando".
  stop_();
  EXPECT_TRUE(support::eventually([&] { return bulk_->entryCount() == 0 && bulk_->loadsRunning() == 0; }, 2s));
  EXPECT_EQ(log_->count("\"motivo\":\"agente parando\""), 2);
  EXPECT_TRUE(srv.waitOpen(0, 2s));
}

TEST_F(BulkTest, DestroyingThePagerEndsItsLoads) {
  ListShape slow = objects(0);
  slow.endless = true;
  slow.chunk = 256;
  slow.pause = 20ms;
  HttpServer srv("127.0.0.1", testsupport::ServeList(slow));
  allow(srv.port());
  start();
  EXPECT_EQ(within(call(srv.url("/a"), "", 0, 10), kUnderMargin)->status, 202);
  auto t0 = std::chrono::steady_clock::now();
  // Destroying the pager must end an endless load promptly and close its connection.
  bulk_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(srv.waitOpen(0, 2s));
}

TEST_F(BulkTest, RandomListsComeBackByteForByte) {
  start();
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    ListShape shape;
    shape.count = 150 + seed * 37;
    shape.seed = seed;
    shape.spaced = seed % 2 == 0;
    shape.chunk = 61 + seed * 13;  // pieces that end anywhere
    // Every third seed wraps the list in an object whose earlier "meta" value holds a "]" inside a
    // string, and reads it through path "itens".
    shape.before = seed % 3 == 0 ? R"({"meta":{"n":[1,{"x":"]"}]},"itens":)" : "";
    shape.after = seed % 3 == 0 ? "}" : "";
    const bool bad = seed == 5;
    shape.element = [seed, bad](size_t i) { return testsupport::RandomElement(seed, i, bad); };
    HttpServer srv("127.0.0.1", testsupport::ServeList(shape));
    allow(srv.port());
    const auto all = testsupport::ListElements(shape);
    const std::string path = seed % 3 == 0 ? "itens" : "";
    for (size_t off = 0; off <= all.size(); off += 37) {
      auto r = page(call(srv.url("/r"), path, static_cast<int64_t>(off), 37));
      ASSERT_TRUE(r.ok()) << seed << ": " << r.error().text();
      const size_t end = std::min(all.size(), off + 37);
      const std::string want = "{\"itens\":[" + joined(all, off, end) + "],\"total\":" + std::to_string(all.size()) +
                               ",\"offset\":" + std::to_string(off) +
                               ",\"proximo\":" + (end < all.size() ? std::to_string(end) : std::string("null")) + "}";
      // A base64 body is accepted only for the seed built with bad elements, and once decoded it
      // must be the same page text.
      if (r->bodyEncoding == "base64") {
        EXPECT_TRUE(bad);
        EXPECT_EQ(*Base64StdDecode(r->body), want) << seed << " at " << off;
      } else {
        EXPECT_EQ(r->body, want) << seed << " at " << off;
      }
    }
    EXPECT_EQ(srv.requests().size(), 1u);
    // Clears entries so each seed starts from an empty pager.
    bulk_->DropAll("fim");
  }
}

TEST(BulkKey, SameListingSameKey) {
  auto u = [](std::string_view s) { return boost::urls::url(s); };
  contract::HTTPCall a;
  a.method = "GET";
  a.url = "http://h/x";
  a.headers = {{"X-B", "2"}, {"x-a", "1"}};
  a.bulk = contract::BulkPage{"dados", 0, 10};
  contract::HTTPCall b = a;
  b.bulk->offset = 50;
  b.bulk->limit = 3;
  b.maxResponseBytes = 99;
  // The key ignores offset, limit and maxResponseBytes, so every page of one listing shares a
  // load.
  EXPECT_EQ(bulkKey("GET", u("http://h/x"), a), bulkKey("GET", u("http://h/x"), b));
  // The key is always 64 characters long.
  EXPECT_EQ(bulkKey("GET", u("http://h/x"), a).size(), 64u);
  // Changing the path, body, body encoding, a header value, the method or the URL gives a
  // different key.
  for (const auto& change : std::vector<std::function<void(contract::HTTPCall&)>>{
           [](auto& c) { c.bulk->path = "outro"; }, [](auto& c) { c.body = "x"; },
           [](auto& c) { c.bodyEncoding = "utf8"; }, [](auto& c) { c.headers["X-B"] = "3"; }}) {
    contract::HTTPCall c = a;
    change(c);
    EXPECT_NE(bulkKey("GET", u("http://h/x"), a), bulkKey("GET", u("http://h/x"), c));
  }
  EXPECT_NE(bulkKey("GET", u("http://h/x"), a), bulkKey("POST", u("http://h/x"), a));
  EXPECT_NE(bulkKey("GET", u("http://h/x"), a), bulkKey("GET", u("http://h/y"), a));
  // Lengths keep the fields apart: moving a byte from one to the next changes the key.
  contract::HTTPCall p = a, q = a;
  // Both pairs concatenate to "abc", yet their keys must differ because each field's length is
  // part of the key.
  p.body = "ab";
  p.bulk->path = "c";
  q.body = "a";
  q.bulk->path = "bc";
  EXPECT_NE(bulkKey("GET", u("http://h/x"), p), bulkKey("GET", u("http://h/x"), q));
}

}  // namespace
}  // namespace durev::executor
