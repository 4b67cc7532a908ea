// End to end, side by side: a GET of 1 KiB from a local API through
// gateway -> tunnel -> agent -> API against the same GET made directly, at 1
// and 8 requests in flight; the agent's resident memory idle and under load.
// With DUREV_BENCH_FB_DATABASE (and _USER, _PASSWORD, _HOST, _PORT) set to a
// Firebird database, also rows/s of 100,000 rows through the tunnel against
// the same rows through Query alone. bench/e2e/run.sh sets all of it up.
//
//   build/bench/e2e/bench_e2e [seconds-per-case]
//   DUREV_BENCH_AGENT=/path/to/durev-iziru (default: this build's agent)

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "allowlist/allowlist.h"
#include "contract/contract.h"
#include "gateway.h"
#include "sql/sql.h"
#include "support/http/http_server.h"
#include "tunnel/executor.h"

namespace json = boost::json;
namespace contract = durev::contract;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Results of one case: latencies in ms from successful calls, and req/s over the real elapsed
// time. The agent fields are filled only for tunnel cases.
struct Figures {
  double p50ms = 0, p99ms = 0, rps = 0;
  long errors = 0;
  long count = 0;
  double agentCPUms = 0;   // tunnel cases: the agent's CPU time over the case
  long agentSwitches = 0;  // and its threads' voluntary context switches
};

// Sorts in place. p50 is element size/2, and p99 is element min(size-1, size*99/100): with 250
// samples these are lat[125] and lat[247]. With no samples only errors is set.
Figures summarize(std::vector<double>& lat, double seconds, long errors) {
  Figures f;
  f.errors = errors;
  if (lat.empty()) return f;
  std::sort(lat.begin(), lat.end());
  f.p50ms = lat[lat.size() / 2];
  f.p99ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  f.rps = static_cast<double>(lat.size()) / seconds;
  f.count = static_cast<long>(lat.size());
  return f;
}

// Runs `one` from `inFlight` threads for `seconds`, each call timed.
Figures load(int inFlight, double seconds, const std::function<bool(int worker)>& one) {
  // One vector per worker, so threads append without locking; they are merged after join.
  std::vector<std::vector<double>> per(static_cast<size_t>(inFlight));
  std::atomic<long> errors{0};
  // All workers share one deadline, and a call started just before it still runs to the end and
  // counts. That is why the elapsed time is measured after join.
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int w = 0; w < inFlight; ++w) {
    ts.emplace_back([&, w] {
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        bool ok = one(w);
        auto t1 = Clock::now();
        if (ok) {
          per[static_cast<size_t>(w)].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++errors;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // req/s uses the real elapsed time, not the requested seconds.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return summarize(all, took, errors.load());
}

// Returns the full size so libcurl keeps the transfer going while the bytes are dropped.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// VmRSS in kB; 0 when the file or the line cannot be read.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// User and system CPU time of a process so far, in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Searches for the last ')' because the process name in parentheses can itself hold spaces or
  // ')'; close+2 skips ") ".
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  // Clock ticks become milliseconds: 250 ticks at 100 ticks/s is 2500 ms.
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary context switches of all the threads of a process so far: a
// thread going to sleep, mostly for a hand over to another thread. The
// machine's other load moves them little (unlike the switches forced by
// it). Threads that ended are not counted: the agent keeps its request
// threads parked for seconds.
long switches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  // The error_code form does not throw; an unreadable task directory yields 0.
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        // Parses the number after the colon; the values of all threads are summed.
        total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return total;
}

std::string env(const char* name, const std::string& dflt = "") {
  const char* v = std::getenv(name);
  // An unset or empty variable both give the default.
  return v && *v ? v : dflt;
}

int run(const std::string& exe, double seconds) {
  char tmpl[] = "/tmp/durev-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string config = dir + "/config.yaml", data = dir + "/data", ca = dir + "/ca.pem";
  ::mkdir(data.c_str(), 0700);

  // The wrapper {"data":""} is 11 bytes, so 1013 x's make the body exactly 1024 bytes.
  const std::string body1k = "{\"data\":\"" + std::string(1024 - 11, 'x') + "\"}";
  durev::testsupport::HttpServer api(
      "127.0.0.1", [&](const durev::testsupport::HttpRequest&, durev::testsupport::ResponseWriter& w) {
        durev::testsupport::HttpReply r;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = body1k;
        w.reply(r);
      });
  std::string url = api.url("/item");

  durev::devgateway::Options o;
  o.HeartbeatSeconds = 5;
  durev::devgateway::Gateway gw(o);
  // The gateway's CA is written to a file that the agent is later given as SSL_CERT_FILE.
  std::ofstream(ca) << gw.caPEM();
  // The YAML allows only the API's port; a Firebird rule is appended when a database is named.
  std::string allow = "allow:\n  http:\n    - host: 127.0.0.1\n      ports: [" + std::to_string(api.port()) + "]\n";
  std::string fbDb = env("DUREV_BENCH_FB_DATABASE");
  std::string fbHost = env("DUREV_BENCH_FB_HOST", "127.0.0.1"), fbPort = env("DUREV_BENCH_FB_PORT", "3050");
  if (!fbDb.empty()) {
    allow += "  sql:\n    - engine: firebird\n      host: " + fbHost + "\n      port: " + fbPort +
             "\n      databases: [" + fbDb + "]\n";
  }
  // Written before the fork so the agent finds it when it starts.
  std::ofstream(config) << allow;

  // The child sets the pairing, gateway, CA and log-format variables, sends stderr to agent.log
  // and execs the agent. If exec fails it leaves with _exit(127).
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ZIROD_PAIR_CODE", gw.firstCode().c_str(), 1);
    ::setenv("ZIROD_AGENT_GATEWAY", gw.baseURL().c_str(), 1);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ::setenv("ZIROD_AGENT_LOG_FORMAT", "json", 1);
    std::string log = dir + "/agent.log";
    std::freopen(log.c_str(), "w", stderr);
    ::execl(exe.c_str(), exe.c_str(), "--config", config.c_str(), "--data-dir", data.c_str(), "run",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // From here on, every return from run sends SIGTERM to the agent, waits for it and deletes the
  // temporary directory.
  struct Stop {
    pid_t pid;
    std::string dir;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
      std::filesystem::remove_all(dir);
    }
  } stop{pid, dir};

  // Waits up to 20 s for an agent, any name, to show as connected.
  if (!gw.waitFor(
          "", [](const durev::devgateway::AgentInfo& a) { return a.connected; }, 20s)) {
    std::cerr << "the agent did not connect; its log is in " << dir << "/agent.log\n";
    return 1;
  }
  std::string agent = gw.defaultAgent();
  std::this_thread::sleep_for(1s);
  // Idle RSS is read one second after the connection was seen.
  long rssIdle = rssKiB(pid);

  // A 10 s deadline inside the request, while the gateway waits up to 15 s for the answer.
  json::object req{{"kind", "http"}, {"deadlineMs", 10000}, {"http", json::object{{"method", "GET"}, {"url", url}}}};
  std::once_flag firstFailure;
  auto viaTunnel = [&](int) {
    auto r = gw.send(agent, req, 15s);
    // A call counts as a success only when the final frame type is "response".
    bool ok = r.ok() && r->finalType == "response";
    if (!ok) {
      // The first failure says what kind they are.
      std::call_once(firstFailure, [&] {
        std::cerr << "first failure: "
                  << (!r.ok()             ? r.error().text()
                      : r->frames.empty() ? ""
                                          : r->frames.back())
                  << "\n";
      });
    }
    return ok;
  };
  // One handle per worker, for up to 8 in flight; a handle is never used by two threads at once. A
  // reused handle keeps its connection between calls. NOPROXY "*" ignores proxy variables, and
  // NOSIGNAL is needed for threaded use.
  std::vector<CURL*> handles;
  for (int i = 0; i < 8; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    handles.push_back(h);
  }
  auto direct = [&](int w) { return curl_easy_perform(handles[static_cast<size_t>(w)]) == CURLE_OK; };
  // The agent never reuses a connection to the API: this is the direct GET
  // under the same rule, the floor the tunnel can come down to.
  std::vector<CURL*> freshHandles;
  for (int i = 0; i < 8; ++i) {
    // duphandle copies the options above; then every request opens a new connection and closes it
    // after.
    CURL* h = curl_easy_duphandle(handles[static_cast<size_t>(i)]);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    freshHandles.push_back(h);
  }
  auto directFresh = [&](int w) { return curl_easy_perform(freshHandles[static_cast<size_t>(w)]) == CURLE_OK; };

  // Warm both paths.
  load(2, 0.5, viaTunnel);
  // Two workers for half a second on each path before any figure is taken.
  load(2, 0.5, direct);

  std::atomic<long> rssPeak{0};
  std::atomic<bool> sampling{true};
  // Samples every 50 ms through all the cases, direct ones included, keeping the largest value;
  // only this thread writes rssPeak.
  std::thread sampler([&] {
    while (sampling) {
      rssPeak = std::max(rssPeak.load(), rssKiB(pid));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::printf("%-40s %10s %10s %12s %8s\n", "case", "p50 ms", "p99 ms", "req/s", "errors");
  // The first index is 0 for 1 in flight and 1 for 8 in flight. The second is 0 for direct, 1 for
  // tunnel, 2 for direct with a new connection. Cases skipped by DUREV_BENCH_ONLY stay at zero.
  Figures res[2][3];
  int col = 0;
  // DUREV_BENCH_ONLY=tunnel (or direct) runs one side alone, for profiling.
  const std::string only = env("DUREV_BENCH_ONLY");
  for (int inFlight : {1, 8}) {
    if (only != "tunnel") res[col][0] = load(inFlight, seconds, direct);
    if (only != "direct") {
      // CPU and switch counts are taken around the tunnel case alone.
      double cpu0 = cpuMs(pid);
      long sw0 = switches(pid);
      res[col][1] = load(inFlight, seconds, viaTunnel);
      res[col][1].agentCPUms = cpuMs(pid) - cpu0;
      res[col][1].agentSwitches = switches(pid) - sw0;
    }
    if (only != "tunnel") res[col][2] = load(inFlight, seconds, directFresh);
    for (int k = 0; k < 3; ++k) {
      std::string name = std::string(k == 0   ? "direct"
                                     : k == 1 ? "tunnel"
                                              : "direct, new conn.") +
                         " GET 1 KiB, " + std::to_string(inFlight) + " in flight";
      std::printf("%-40s %10.3f %10.3f %12.0f %8ld\n", name.c_str(), res[col][k].p50ms, res[col][k].p99ms,
                  res[col][k].rps, res[col][k].errors);
    }
    // Added p50 is tunnel minus direct; the share is the tunnel's req/s as a percentage of direct,
    // so 800 against 2000 prints 40%.
    std::printf("%-40s %10.3f %10s %11.0f%%\n", "  tunnel: added p50 / share of direct",
                res[col][1].p50ms - res[col][0].p50ms, "",
                res[col][0].rps > 0 ? 100.0 * res[col][1].rps / res[col][0].rps : 0.0);
    std::printf("%-40s %10.3f %10s %11.0f%%\n", "  the same against new conn.", res[col][1].p50ms - res[col][2].p50ms,
                "", res[col][2].rps > 0 ? 100.0 * res[col][1].rps / res[col][2].rps : 0.0);
    // Divided by successful tunnel calls only.
    std::printf("%-40s %10.3f ms\n", "  agent CPU per tunnelled request",
                res[col][1].count > 0 ? res[col][1].agentCPUms / static_cast<double>(res[col][1].count) : 0.0);
    std::printf("%-40s %10.1f\n", "  agent thread sleeps per request",
                res[col][1].count > 0
                    ? static_cast<double>(res[col][1].agentSwitches) / static_cast<double>(res[col][1].count)
                    : 0.0);
    ++col;
  }
  // The sampler stops before the final report, so the peak covers all the load cases.
  sampling = false;
  sampler.join();
  for (auto* h : handles) curl_easy_cleanup(h);
  for (auto* h : freshHandles) curl_easy_cleanup(h);
  std::printf("%-40s %10ld KiB\n", "agent RSS idle-connected", rssIdle);
  std::printf("%-40s %10ld KiB\n", "agent RSS peak under load", rssPeak.load());

  if (!fbDb.empty()) {
    // One request returns at most 5000 rows, so 100,000 rows are 20 pages,
    // each made by the server (no table needed), run one after the other.
    constexpr int kPages = 20;
    // The recursive d yields 0 to 9, and the four-way join with a.i < 5 gives 5×10×10×10 = 5000
    // rows. n runs page*5000+1 to page*5000+5000, so page 3 covers 15001 to 20000, and 20 pages
    // cover 1 to 100000 without overlap.
    auto pageQuery = [](int page) {
      return "with recursive d(i) as (select 0 from rdb$database union all select i + 1 from d where i < 9) "
             "select " +
             std::to_string(page * 5000) +
             " + a.i * 1000 + b.i * 100 + c.i * 10 + e.i + 1 as n, 'linha ação ' || (a.i * 1000 + b.i * 100) as t, "
             "cast(a.i * 1000 + b.i * 100 + c.i * 10 + e.i as numeric(12, 2)) / 7 as v "
             "from d a, d b, d c, d e where a.i < 5";
    };
    // maxRows matches the 5000 rows each page produces.
    auto request = [&](int page) {
      contract::SQLQuery q;
      q.engine = "firebird";
      q.host = fbHost;
      q.port = std::stoll(fbPort);
      q.database = fbDb;
      q.username = env("DUREV_BENCH_FB_USER", "SYSDBA");
      q.password = env("DUREV_BENCH_FB_PASSWORD");
      q.query = pageQuery(page);
      q.maxRows = 5000;
      q.maxBytes = 0;
      q.timeoutMs = 120000;
      return q;
    };
    // Copies each field under the same name into the JSON body of the sql request.
    auto asJSON = [](const contract::SQLQuery& q) {
      return json::object{{"engine", q.engine},      {"host", q.host},         {"port", q.port},
                          {"database", q.database},  {"username", q.username}, {"password", q.password},
                          {"query", q.query},        {"maxRows", q.maxRows},   {"maxBytes", q.maxBytes},
                          {"timeoutMs", q.timeoutMs}};
    };

    // Through gateway -> tunnel -> agent.
    int64_t tunnelRows = 0;
    bool tunnelOK = true;
    auto t0 = Clock::now();
    // Pages run one after another and stop at the first failure. Rows are summed from each frame's
    // rowCount, and error frames are printed; the callback returns true for every frame.
    for (int page = 0; page < kPages && tunnelOK; ++page) {
      auto r = gw.send(agent, json::object{{"kind", "sql"}, {"deadlineMs", 120000}, {"sql", asJSON(request(page))}},
                       130s, [&](const std::string& frame) {
                         json::error_code ec;
                         auto v = json::parse(frame, ec);
                         if (ec || !v.is_object()) return true;
                         if (auto* n = v.as_object().if_contains("rowCount")) tunnelRows += n->as_int64();
                         if (v.as_object().at("type").as_string() == "error") std::cerr << frame << "\n";
                         return true;
                       });
      // A page is OK only when its final frame type is sql_end.
      tunnelOK = r.ok() && r->finalType == "sql_end";
    }
    double tunnelSecs = std::chrono::duration<double>(Clock::now() - t0).count();

    // The same pages through Query in this process, frames discarded.
    struct Discard final : durev::tunnel::RowSink {
      int64_t rows = 0;
      durev::Error Columns(const std::vector<contract::Column>&) override { return {}; }
      durev::Error Rows(const std::vector<std::vector<contract::RawJSON>>& r) override {
        rows += static_cast<int64_t>(r.size());
        return {};
      }
      durev::Error End(int64_t, bool) override { return {}; }
    } sink;
    durev::sql::SQL exec;
    auto list = std::make_shared<durev::allowlist::List>();
    // The same engine, host, port and database as the YAML rule given to the agent.
    durev::allowlist::DBRule rule;
    rule.Engine = "firebird";
    rule.Host = fbHost;
    rule.Port = std::stoll(fbPort);
    rule.Databases = {fbDb};
    list->SQL.push_back(rule);
    (void)list->Validate();  // the same rule the agent accepted above
    std::shared_ptr<const durev::allowlist::List> allowed = list;
    exec.Allow = [allowed] { return allowed; };
    bool directOK = true;
    // An untimed first query, whose rows are then reset to zero.
    auto warm = request(0);
    (void)exec.Query(durev::Context::Background(), &warm, sink);  // opens the pool; failures show below
    sink.rows = 0;
    auto t1 = Clock::now();
    for (int page = 0; page < kPages && directOK; ++page) {
      auto q = request(page);
      if (auto err = exec.Query(durev::Context::Background(), &q, sink)) {
        std::cerr << "Query: " << err.text() << "\n";
        directOK = false;
      }
    }
    double directSecs = std::chrono::duration<double>(Clock::now() - t1).count();
    exec.Close();

    // Rates are printed only when both sides finished every page; the percentage is tunnel rows/s
    // over Query rows/s.
    if (tunnelOK && directOK) {
      double tunnelRate = static_cast<double>(tunnelRows) / tunnelSecs;
      double alone = static_cast<double>(sink.rows) / directSecs;
      std::printf("%-28s %10lld rows %10.0f rows/s\n", "firebird Query alone", static_cast<long long>(sink.rows),
                  alone);
      std::printf("%-28s %10lld rows %10.0f rows/s %5.0f%%\n", "firebird via tunnel",
                  static_cast<long long>(tunnelRows), tunnelRate, alone > 0 ? 100.0 * tunnelRate / alone : 0.0);
    } else {
      std::printf("firebird: failed (tunnel %s, Query %s)\n", tunnelOK ? "ok" : "failed", directOK ? "ok" : "failed");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A missing or non-numeric argument gives 0 or less, which falls back to 3 s below.
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // DUREV_BENCH_AGENT runs another build of the agent against the same
  // gateway and API (before/after comparisons).
  return run(env("DUREV_BENCH_AGENT", DUREV_EXE), seconds > 0 ? seconds : 3.0);
}
