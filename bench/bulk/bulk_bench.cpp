// The bulk pager's costs: decoding a 120 MiB list of small objects (beside
// Boost.JSON's SAX parser doing nothing at all over the same bytes), the
// whole load from a loopback server then paging it out with limit 10000,
// with the process's peak resident memory during it, and the UTF-8 check
// every result goes through.
#include <benchmark/benchmark.h>

#include <boost/json/basic_parser_impl.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "allowlist/allowlist.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "executor/bulk.h"
#include "support/bulklist/bulk_list_server.h"

namespace {

using namespace durev;

// Just under the load cap: 120 MiB of {"id":..,"nome":"..","ativo":..,"saldo":..}.
constexpr size_t kBodyTarget = 125829120 - 4096;

// Counts how many SmallObject elements fit below target bytes: the count starts at 2 bytes of
// framing, and each element adds its own size plus one byte. With 50-byte elements and a target of
// 200, bytes goes 2, 53, 104, 155; the next would make 206, so it returns 3.
size_t elementsFor(size_t target) {
  size_t n = 0, bytes = 2;
  while (bytes + testsupport::SmallObject(n).size() + 1 < target) bytes += testsupport::SmallObject(n++).size() + 1;
  return n;
}

// Built on first call and never freed, so every benchmark shares one shape and nothing is
// destroyed at exit.
const testsupport::ListShape& bigList() {
  static auto* shape = [] {
    auto* s = new testsupport::ListShape;
    s->count = elementsFor(kBodyTarget);
    s->element = testsupport::SmallObject;
    return s;
  }();
  return *shape;
}

// Rendered once from bigList and kept for the whole run; each benchmark calls it before its timed
// loop, so building the roughly 120 MiB text is never timed.
const std::string& bigBody() {
  static auto* body = new std::string(testsupport::ListBodyText(bigList()));
  return *body;
}

void BM_DecodeList(benchmark::State& state) {
  const std::string& body = bigBody();
  // The body goes in as slices of this many bytes (Arg 16384), as network reads would arrive.
  const size_t piece = static_cast<size_t>(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    // A fresh decoder each iteration, so no state carries over between the three passes.
    executor::ListDecoder dec("", body.size());
    // Stops at the end of the body or as soon as feed returns false; substr clips the last slice,
    // so a 40000-byte body would go in as 16384, 16384 and 7232 bytes.
    for (size_t i = 0; i < body.size() && dec.feed(std::string_view(body).substr(i, piece)); i += piece) {}
    dec.finish();
    auto items = dec.take();
    // Only the last iteration's count is reported below.
    n = items.size();
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["itens"] = static_cast<double>(n);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
// Fixed at three iterations, since each pass decodes the whole body.
BENCHMARK(BM_DecodeList)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(3);

// What every way of keeping the list pays before looking at a byte: a
// buffer for the body (large pages asked for, as the decoder does) filled
// piece by piece.
void BM_BufferFillOnly(benchmark::State& state) {
  const std::string& body = bigBody();
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Allocated and freed every iteration, so each pass pays the allocation and the first touch of
    // every page, as the decoder's own buffer would.
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::malloc(body.size())), &std::free);
#if defined(__linux__)
    // Start is rounded up and end rounded down to 2 MiB, so madvise covers only whole huge pages
    // inside the buffer: a buffer at 3 MiB + 256 of 6 MiB gives the range 4 MiB to 8 MiB.
    const uintptr_t huge = uintptr_t{2} << 20;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(buf.get()) + huge - 1) & ~(huge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(buf.get()) + body.size()) & ~(huge - 1);
    // Skipped when the buffer holds no whole 2 MiB page; the result is ignored because it is only
    // a hint.
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
    for (size_t i = 0; i < body.size(); i += piece) {
      // std::min clips the last piece to the bytes left in the body.
      std::memcpy(buf.get() + i, body.data() + i, std::min(piece, body.size() - i));
    }
    benchmark::DoNotOptimize(buf.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BufferFillOnly)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(3);

// Boost.JSON's basic_parser with a handler that does nothing: the floor of
// what it costs to let that parser check the same body.
struct NullHandler {
  // basic_parser reads these limits from the handler; setting them to the largest size_t means no
  // size is ever rejected.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  // Every callback returns true and keeps nothing, so parsing continues to the end and builds no
  // values.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

void BM_BoostJsonNullParser(benchmark::State& state) {
  const std::string& body = bigBody();
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    boost::json::parse_options opt;
    // Turns off the parser's UTF-8 check on strings.
    opt.allow_invalid_utf8 = true;
    boost::json::basic_parser<NullHandler> p(opt);
    boost::system::error_code ec;
    for (size_t i = 0; i < body.size() && !ec; i += piece) {
      const size_t n = std::min(piece, body.size() - i);
      // The more flag is true for every slice but the last, so the parser treats the document as
      // complete only at the final write; the loop stops at the first error.
      p.write_some(i + n < body.size(), body.data() + i, n, ec);
    }
    // A parse error marks the benchmark as failed with the parser's message.
    if (ec) state.SkipWithError(ec.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostJsonNullParser)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory since the last reset, in bytes (Linux).
int64_t peakRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The VmHWM value is in kB; stoll skips the spaces after the label, and the result is scaled
    // to bytes. Returns -1 when the line is absent.
    if (HasPrefix(line, "VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
int64_t currentRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The same parse for the current resident size, VmRSS.
    if (HasPrefix(line, "VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
// On Linux, writing 5 to clear_refs resets VmHWM to the current resident size.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Arg 0: the server generates the list as it sends it (its own cost is in
// the figures); arg 1: it sends a body built beforehand, in 256 KiB writes,
// so the figures are the agent's side alone.
void BM_LoadAndPageOut(benchmark::State& state) {
  testsupport::ListShape shape = bigList();
  const bool prebuilt = state.range(0) == 1;
  // In the generated case the text is rendered once here only to learn its size, then discarded.
  const size_t bodySize = prebuilt ? bigBody().size() : testsupport::ListBodyText(shape).size();
  // By default the server streams the generated list; the prebuilt case replaces the handler
  // below.
  testsupport::Handler handler = testsupport::ServeList(shape);
  if (prebuilt) {
    handler = [](const testsupport::HttpRequest&, testsupport::ResponseWriter& w) {
      const std::string& body = bigBody();
      w.close();
      // Content-Length comes from the real body size; a failed write ends the handler at once, and
      // so does each write in the loop.
      if (!w.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n")) {
        return;
      }
      // Writes of 256 KiB; substr clips the last one.
      for (size_t i = 0; i < body.size(); i += 256 * 1024) {
        if (!w.write(std::string_view(body).substr(i, 256 * 1024))) return;
      }
    };
  }
  // The allowlist admits only this host and this server's port; if validation fails the benchmark
  // is skipped before any load.
  testsupport::HttpServer srv("127.0.0.1", handler);
  auto list = std::make_shared<allowlist::List>();
  allowlist::HTTPRule r;
  r.Host = "127.0.0.1";
  r.Ports = {srv.port()};
  list->HTTP.push_back(r);
  if (auto err = list->Validate()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  auto http = std::make_shared<executor::HTTP>();
  // Every call hands back the same list.
  http->Allow = [list] { return std::shared_ptr<const allowlist::List>(list); };
  http->UserAgent = "durev-iziru/bench";

  double loadSec = 0, pageSec = 0;
  int64_t peakOverBase = 0, pages = 0;
  for (auto _ : state) {
    // A new bulk object each iteration, so every iteration loads the whole list again instead of
    // reusing the last one.
    auto bulk = executor::newBulk(Context::Background(), http, nullptr, executor::defaultBulkLimits());
    // The base is read before the reset, so peakRSS() minus base is the growth during the load
    // alone.
    const int64_t base = currentRSS();
    resetPeakRSS();
    contract::HTTPCall call{"GET", srv.url("/lista")};
    call.bulk = contract::BulkPage{"", 0, 10000};
    auto t0 = std::chrono::steady_clock::now();
    auto first = bulk->Do(Context::Background(), &call);  // no deadline: waits for the load
    auto t1 = std::chrono::steady_clock::now();
    if (!first.ok()) {
      state.SkipWithError(first.error().text().c_str());
      return;
    }
    // Read right after the first Do, so it covers the load and not the page-out; the largest value
    // over all iterations is kept.
    peakOverBase = std::max<int64_t>(peakOverBase, peakRSS() - base);
    // Asks for offsets 10000, 20000, and so on until a request fails or a body holds
    // "proximo":null. pages counts every one of these requests across all iterations and is
    // divided per iteration below.
    for (int64_t off = 10000;; off += 10000) {
      call.bulk->offset = off;
      auto p = bulk->Do(Context::Background(), &call);
      ++pages;
      if (!p.ok() || p->body.find("\"proximo\":null") != std::string::npos) break;
    }
    auto t2 = std::chrono::steady_clock::now();
    loadSec += std::chrono::duration<double>(t1 - t0).count();
    pageSec += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mib = static_cast<double>(bodySize) / (1 << 20);
  state.counters["body_MiB"] = mib;
  // Decimal megabytes per second (1e6), while body_MiB is in binary MiB.
  state.counters["load_MBps"] = static_cast<double>(bodySize) * state.iterations() / loadSec / 1e6;
  state.counters["pageout_MBps"] = static_cast<double>(bodySize) * state.iterations() / pageSec / 1e6;
  state.counters["pages"] = static_cast<double>(pages) / state.iterations();
  // For example, 1.5 means the peak grew by one and a half times the body size.
  state.counters["peak_rss_over_body"] = static_cast<double>(peakOverBase) / static_cast<double>(bodySize);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakOverBase) / (1 << 20);
}
// Real time is used because the work happens in server and executor threads, not in this one.
BENCHMARK(BM_LoadAndPageOut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A 6 MiB page of JSON text, mostly ASCII with some accents.
const std::string& page6() {
  static auto* s = [] {
    auto* out = new std::string;
    // Appends objects until the text reaches 6291456 bytes, so it can overshoot by one element.
    // Every i divisible by 7 (0, 7, 14 and so on) adds an extra "ação" string, and every other i
    // adds only a comma.
    for (size_t i = 0; out->size() < 6291456; ++i) *out += testsupport::SmallObject(i) + (i % 7 ? "," : ",\"ação\",");
    return out;
  }();
  return *s;
}

// Decodes one code point at a time, and DecodeUTF8 advances i. A U+FFFD result means invalid input
// unless the three bytes it consumed are EF BF BD, the encoded U+FFFD itself present in the text.
bool slowValid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    if (DecodeUTF8(s, i) == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

void BM_ValidUTF8(benchmark::State& state) {
  const std::string& s = page6();
  for (auto _ : state) benchmark::DoNotOptimize(ValidUTF8(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ValidUTF8);

void BM_ValidUTF8ByDecoding(benchmark::State& state) {
  const std::string& s = page6();
  for (auto _ : state) benchmark::DoNotOptimize(slowValid(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ValidUTF8ByDecoding);

void BM_JSONStringLength(benchmark::State& state) {
  const std::string& s = page6();
  // The same 6 MiB page as the two UTF-8 benchmarks, so their throughputs compare directly.
  for (auto _ : state) benchmark::DoNotOptimize(executor::jsonStringLength(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_JSONStringLength);

}  // namespace
