/*
 * Tests the status record and its file. Encoding must use a fixed key order, leave optional keys
 * out, escape text and print fractional-second times, and decoding must give the record back.
 * Further tests check the label of each state, the staleness cutoff, the Writer that applies
 * updates and rewrites the file, and Read's error texts. Writer tests drive time through a clock
 * callback so updatedAt is predictable. They also list the directory to confirm that each write
 * leaves exactly one file.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "status/status.h"
#include "support/temp_dir.h"

namespace durev::status {
namespace {

// Adds a listing of the directory's entries, minus . and .., so tests can check that no stray file
// sits beside status.json.
class TempDir : public support::TempDir {
 public:
  TempDir() : support::TempDir("status-test") {}
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = opendir(path().c_str());
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
  }
};

// The file is read whole and in binary, so a trailing newline or CR would show up in comparisons.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const Time kT0 = Time::FromUnix(1797217445, 123400000);  // 2026-12-14T03:04:05.1234Z

// With only state, version, pid and updatedAt set, the output holds just those keys plus inFlight,
// which is written even at zero. The fraction 123400000 ns prints as .1234, with trailing zeros
// dropped.
TEST(StatusJSON, FirstRecordHasOnlyTheAlwaysKeys) {
  Status s;
  s.state = std::string(kStarting);
  s.version = "1.1.0";
  s.pid = 4242;
  s.updatedAt = kT0;
  EXPECT_EQ(Encode(s),
            "{\n"
            "  \"state\": \"starting\",\n"
            "  \"version\": \"1.1.0\",\n"
            "  \"inFlight\": 0,\n"
            "  \"pid\": 4242,\n"
            "  \"updatedAt\": \"2026-12-14T03:04:05.1234Z\"\n"
            "}");
}

TEST(StatusJSON, EveryKeyInOrderWithEscapes) {
  Status s;
  s.state = std::string(kUnpaired);
  s.version = "1.1.0";
  s.contract = 1;
  s.agentId = "ag_123";
  s.name = "Loja \"Centro\"";
  s.companyName = "Açaí & Cia";
  s.tunnelUrl = "wss://gw.zirod.example/agent/v1/tunnel";
  s.connectedAt = Time::FromUnix(1797217440);
  s.lastSeenAt = Time::FromUnix(1797217441, 500000000);
  s.disconnectedAt = Time::FromUnix(1797217442, 1);
  s.lastError = "credencial ausente: rode durev-iziru pair <código>";
  s.inFlight = 3;
  s.configBroken = true;
  s.pid = 7;
  s.updatedAt = kT0;
  EXPECT_EQ(Encode(s),
            "{\n"
            "  \"state\": \"unpaired\",\n"
            "  \"version\": \"1.1.0\",\n"
            "  \"contract\": 1,\n"
            "  \"agentId\": \"ag_123\",\n"
            "  \"name\": \"Loja \\\"Centro\\\"\",\n"
            "  \"companyName\": \"Açaí \\u0026 Cia\",\n"
            "  \"tunnelUrl\": \"wss://gw.zirod.example/agent/v1/tunnel\",\n"
            "  \"connectedAt\": \"2026-12-14T03:04:00Z\",\n"
            "  \"lastSeenAt\": \"2026-12-14T03:04:01.5Z\",\n"
            "  \"disconnectedAt\": \"2026-12-14T03:04:02.000000001Z\",\n"
            "  \"lastError\": \"credencial ausente: rode durev-iziru pair \\u003ccódigo\\u003e\",\n"
            "  \"inFlight\": 3,\n"
            "  \"configBroken\": true,\n"
            "  \"pid\": 7,\n"
            "  \"updatedAt\": \"2026-12-14T03:04:05.1234Z\"\n"
            "}");
  auto back = Decode(Encode(s));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);
}

// Times absent from the JSON decode as empty optionals, not as a zero time, and a timestamp
// without a fraction decodes to whole seconds.
TEST(StatusJSON, DecodeKeepsAbsentTimesAbsent) {
  auto s =
      Decode(R"({"state":"connecting","version":"1.1.0","inFlight":0,"pid":1,"updatedAt":"2026-12-14T03:04:05Z"})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(s->connectedAt.has_value());
  EXPECT_FALSE(s->lastSeenAt.has_value());
  EXPECT_FALSE(s->disconnectedAt.has_value());
  EXPECT_EQ(s->updatedAt, Time::FromUnix(1797217445));
}

TEST(StatusLabels, EveryStateAndUnknown) {
  struct Case {
    std::string_view state, label;
  } cases[] = {
      {kStarting, "iniciando"},
      {kUnpaired, "não pareado"},
      {kConnecting, "conectando"},
      {kConnected, "conectado"},
      {kDisconnected, "desconectado (tentando de novo)"},
      {kAuthFailing, "credencial recusada pelo Zirod"},
      {kRevoked, "revogado na tela do Zirod"},
      {kContractUnsupported, "versão antiga demais: atualize o agente"},
      {kReplaced, "outra instância com a mesma credencial conectou"},
      {"something_new", "something_new"},
  };
  // A state with no known label comes back as its own text.
  for (const auto& c : cases) EXPECT_EQ(Label(c.state), c.label) << c.state;
}

// Only an age strictly above 120 s counts as stale. Exactly 120 s is fresh and one nanosecond more
// is stale; a time 10 s before updatedAt is not stale.
TEST(StatusStale, BoundaryIsExclusive) {
  Status s;
  s.updatedAt = kT0;
  struct Case {
    Duration after;
    bool stale;
  } cases[] = {
      {std::chrono::seconds(0), false},   {std::chrono::seconds(119), false},
      {std::chrono::seconds(120), false}, {std::chrono::seconds(120) + std::chrono::nanoseconds(1), true},
      {std::chrono::minutes(5), true},    {-std::chrono::seconds(10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Stale(kT0.Add(c.after)), c.stale) << c.after.count();
}

TEST(StatusWriter, WritesWholeRecordAndKeepsConnectionTimes) {
  TempDir dir;
  const std::string path = dir.path() + "/status.json";
  Time now = kT0;
  Status first;
  first.state = std::string(kStarting);
  first.version = "1.1.0";
  first.pid = 99;
  // The clock lambda captures now by reference, so each change to now before an Update becomes
  // that write's updatedAt.
  Writer w(path, first, [&] { return now; });

  // This update changes nothing visible, yet it still writes the file stamped with the clock's
  // time.
  w.Update([](Status& s) { s.configBroken = false; });
  auto got = Read(path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->state, "starting");
  EXPECT_EQ(got->updatedAt, kT0);

  now = kT0.Add(std::chrono::seconds(1));
  w.Update([](Status& s) {
    s.state = std::string(kUnpaired);
    s.lastError = "não leu a credencial: ausente";
    s.agentId.clear();
  });
  now = kT0.Add(std::chrono::seconds(2));
  w.Update([&](Status& s) {
    s.state = std::string(kConnected);
    s.contract = 1;
    s.connectedAt = now;
    s.lastSeenAt = now;
    s.lastError.clear();
  });
  // Clearing lastError removes the key instead of writing an empty string, and the file has no
  // trailing newline.
  std::string text = slurp(path);
  EXPECT_EQ(text.find("lastError"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');

  now = kT0.Add(std::chrono::seconds(3));
  w.Update([&](Status& s) {
    s.state = std::string(kDisconnected);
    s.lastError = "conexão perdida";
    s.disconnectedAt = now;
    s.inFlight = 0;
  });
  text = slurp(path);
  // The file must equal the encoding of the writer's record. connectedAt, set two updates earlier,
  // survives because later updates leave it alone.
  EXPECT_EQ(text, Encode(w.Get()));
  got = Read(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, w.Get());
  EXPECT_EQ(got->connectedAt, kT0.Add(std::chrono::seconds(2)));
  EXPECT_EQ(got->disconnectedAt, kT0.Add(std::chrono::seconds(3)));
  EXPECT_EQ(got->updatedAt, kT0.Add(std::chrono::seconds(3)));

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
#ifndef _WIN32  // modes are POSIX's
  // On POSIX the file must be readable by everyone and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  // A single entry shows that no temporary file from the writes is left behind.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"status.json"});
}

// The folder in the path does not exist, so writing fails. Update still applies the change and the
// time stamp to the in-memory record, and nothing is created.
TEST(StatusWriter, UnwritableFileStillUpdatesRecord) {
  TempDir dir;
  const std::string path = dir.path() + "/missing-folder/status.json";
  Writer w(path, Status{.state = std::string(kStarting)}, [] { return kT0; });
  w.Update([](Status& s) { s.state = std::string(kConnecting); });
  EXPECT_EQ(w.Get().state, "connecting");
  EXPECT_EQ(w.Get().updatedAt, kT0);
  EXPECT_TRUE(dir.entries().empty());
}

// Four threads each add 1 to inFlight ten times, so the final file must show 40. A reader polls
// throughout and may see the file missing but never unreadable.
TEST(StatusWriter, ConcurrentUpdatesLeaveACompleteFile) {
  TempDir dir;
  const std::string path = dir.path() + "/status.json";
  Writer w(path, Status{.state = std::string(kConnected)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) w.Update([](Status& s) { s.inFlight++; });
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto r = Read(path);
      // Before the first write the file may be missing; never half-written.
      if (!r.ok()) {
        EXPECT_TRUE(Is(r.error(), ErrNotExist)) << r.error().text();
      }
#ifdef _WIN32
      // Where the system lacks POSIX rename semantics (before Windows 10
      // 1607, Wine) a reader that never lets go of the file would starve
      // the replace.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  auto r = Read(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->inFlight, 40);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"status.json"});
}

TEST(StatusRead, Failures) {
  TempDir dir;
  auto r = Read(dir.path() + "/none.json");
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix. A missing file must also
  // match ErrNotExist, so absence can be told apart from damage.
  EXPECT_EQ(r.error().text().rfind("não leu o status: ", 0), 0u) << r.error().text();
  EXPECT_TRUE(Is(r.error(), ErrNotExist));

  struct Case {
    const char* body;
  } broken[] = {{"{\"state\": "}, {"[]"}, {"{\"inFlight\": \"x\"}"}, {"{\"updatedAt\": \"yesterday\"}"}, {""}};
  for (const auto& c : broken) {
    std::ofstream(dir.path() + "/b.json", std::ios::trunc) << c.body;
    r = Read(dir.path() + "/b.json");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().text().rfind("status ilegível: ", 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace durev::status
