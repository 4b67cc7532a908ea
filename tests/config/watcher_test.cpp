/*
 * Tests the config watcher. It holds the current Config behind a shared_ptr, looks at the file at
 * most once per minEvery as measured by an injectable clock, and treats a change in size or
 * modification time as an edit. Each fixture test wires a manual clock and a Recorder into the
 * watcher's callbacks. reload(true) loads at once without calling onReload, while Current()
 * reloads when minEvery has passed and the file looks different. A broken file yields the empty
 * Config and one onError for each new failure. A missing file yields the empty Config and does not
 * count as broken. A threaded test checks that readers only ever get whole, unchanging records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/watcher.h"
#include "support/temp_dir.h"

namespace durev::config {
namespace {

using namespace std::chrono_literals;

class TempDir : public support::TempDir {
 public:
  TempDir() : support::TempDir("watcher-test") {}
};

// Unlike the file_safety helper, this one leaves the mode to the process defaults.
void spit(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Every write gets its own modification time: the kernel's timestamps are
// coarse, so two writes in a row could otherwise share one.
void setMTime(const std::string& path, int64_t sec) {
  std::error_code ec;
  // The error_code overload lets a failure show up as a test assertion instead of an exception.
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(sec))), ec);
  ASSERT_FALSE(ec) << ec.message();
}

// A valid file whose gateway and only rule both carry n.
std::string validText(int n) {
  // For one-digit n the text has the same length whatever the digit. For example, validText(1) and
  // validText(2) are the same size, and validText(22) is two bytes longer.
  return "gateway: https://gw" + std::to_string(n) + ".example\nallow:\n  http:\n    - host: api" + std::to_string(n) +
         ".example\n";
}

// A manual clock for minEvery.
struct FakeClock {
  Watcher::Clock::time_point t{std::chrono::hours(1)};
  std::function<Watcher::Clock::time_point()> fn() {
    // Captures this, so the clock must outlive the watcher's calls. The fixture destroys w before
    // clock.
    return [this] { return t; };
  }
};

struct Recorder {
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<const Config>> reloads;
  void attach(Watcher& w) {
    // Storing the shared_ptrs lets tests check identity against what Current() returns.
    w.onError = [this](const Error& e) { errors.push_back(e.text()); };
    w.onReload = [this](const std::shared_ptr<const Config>& c) { reloads.push_back(c); };
  }
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path() + "/config.yaml";
    w.path = file;
    w.minEvery = 1s;
    w.now = clock.fn();
    rec.attach(w);
  }

  // Members are destroyed in reverse order, so w goes first and its callbacks never point at a
  // destroyed rec or clock.
  TempDir dir;
  std::string file;
  FakeClock clock;
  Recorder rec;
  Watcher w;
};

TEST_F(WatcherTest, ForcedFirstLoadOfAValidFileCallsNoCallback) {
  spit(file, validText(1));
  w.reload(true);
  EXPECT_EQ(w.Current()->Gateway, "https://gw1.example");
  ASSERT_EQ(w.Current()->Allow.HTTP.size(), 1u);
  EXPECT_FALSE(w.Broken());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(rec.reloads.empty());
}

TEST_F(WatcherTest, ForcedFirstLoadOfAMissingFileIsTheEmptyConfig) {
  w.reload(true);
  EXPECT_EQ(*w.Current(), Config{});
  EXPECT_FALSE(w.Broken());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(rec.reloads.empty());
}

TEST_F(WatcherTest, ForcedFirstLoadOfABrokenFileCallsOnError) {
  spit(file, "log_level: LOUD\n");
  w.reload(true);
  EXPECT_TRUE(w.Broken());
  EXPECT_EQ(*w.Current(), Config{});
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0], "config inválida: log_level inválido \"LOUD\"");
  EXPECT_TRUE(rec.reloads.empty());
}

TEST_F(WatcherTest, EditsAreSeenAfterMinEveryAndNotBefore) {
  spit(file, validText(1));
  setMTime(file, 1000);
  w.reload(true);
  auto first = w.Current();

  spit(file, validText(22));
  setMTime(file, 2000);
  clock.t += 999ms;
  EXPECT_EQ(w.Current()->Gateway, "https://gw1.example");
  EXPECT_TRUE(rec.reloads.empty());

  // The look happens once elapsed time is at least minEvery: 999ms after the forced load is too
  // early, 1000ms is not.
  clock.t += 1ms;  // exactly minEvery since the forced load
  auto second = w.Current();
  EXPECT_EQ(second->Gateway, "https://gw22.example");
  ASSERT_EQ(rec.reloads.size(), 1u);
  EXPECT_EQ(rec.reloads[0], second);
  // A new record: the one handed out before is untouched.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->Gateway, "https://gw1.example");
  EXPECT_EQ(first->Allow.HTTP.at(0).Host, "api1.example");
}

TEST_F(WatcherTest, TwoCallsWithinMinEveryLookOnce) {
  spit(file, validText(1));
  setMTime(file, 1000);
  w.reload(true);

  // The look at the next check also restarts the window. After it, +500ms and then +499ms total
  // 999ms with no look, and +1ms more reaches 1s.
  clock.t += 1s;
  spit(file, validText(2));
  setMTime(file, 2000);
  EXPECT_EQ(w.Current()->Gateway, "https://gw2.example");  // looks: the change is seen

  spit(file, validText(33));
  setMTime(file, 3000);
  clock.t += 500ms;
  EXPECT_EQ(w.Current()->Gateway, "https://gw2.example");  // within minEvery: no look
  clock.t += 499ms;
  EXPECT_EQ(w.Current()->Gateway, "https://gw2.example");
  EXPECT_EQ(rec.reloads.size(), 1u);
  clock.t += 1ms;
  EXPECT_EQ(w.Current()->Gateway, "https://gw33.example");
  EXPECT_EQ(rec.reloads.size(), 2u);
}

TEST_F(WatcherTest, SameSizeAndTimeIsNotNoticed) {
  spit(file, validText(1));
  setMTime(file, 1000);
  w.reload(true);

  // Same size and same mtime 1000 means the watcher sees no change, so the new content is missed.
  spit(file, validText(2));  // same length, other content
  setMTime(file, 1000);
  clock.t += 5s;
  EXPECT_EQ(w.Current()->Gateway, "https://gw1.example");
  EXPECT_TRUE(rec.reloads.empty());

  // Only the time moves: noticed.
  setMTime(file, 1001);
  clock.t += 5s;
  EXPECT_EQ(w.Current()->Gateway, "https://gw2.example");
  EXPECT_EQ(rec.reloads.size(), 1u);

  // Only the size moves (same time): noticed too.
  spit(file, validText(3) + "# x\n");
  setMTime(file, 1001);
  clock.t += 5s;
  EXPECT_EQ(w.Current()->Gateway, "https://gw3.example");
  EXPECT_EQ(rec.reloads.size(), 2u);
}

TEST_F(WatcherTest, BrokenFileEmptiesTheConfigOnceUntilMended) {
  spit(file, validText(1));
  setMTime(file, 1000);
  w.reload(true);
  ASSERT_FALSE(w.Current()->Allow.Empty());

  // The unknown field "portas" makes the load fail. The watcher drops the earlier valid config for
  // the empty one.
  spit(file, "allow:\n  http:\n    - host: api.example\n      portas: [1]\n");
  setMTime(file, 2000);
  clock.t += 1s;
  auto cur = w.Current();
  EXPECT_TRUE(w.Broken());
  EXPECT_EQ(*cur, Config{});
  EXPECT_TRUE(cur->Allow.Empty());
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0], "config inválida: yaml: line 4: field portas not found in type allowlist.HTTPRule");

  // Unchanged broken file: not loaded again, no second error.
  for (int i = 0; i < 5; i++) {
    clock.t += 2s;
    EXPECT_EQ(*w.Current(), Config{});
    EXPECT_TRUE(w.Broken());
  }
  EXPECT_EQ(rec.errors.size(), 1u);
  // Going from valid to broken is reported only through onError, never through onReload.
  EXPECT_TRUE(rec.reloads.empty());

  // A different broken file is a new failure.
  spit(file, "gateway: http://gw.example\n");
  setMTime(file, 3000);
  clock.t += 1s;
  (void)w.Current();
  ASSERT_EQ(rec.errors.size(), 2u);
  EXPECT_EQ(rec.errors[1], "config inválida: gateway precisa começar com https://");

  // Mended: back in force, onReload with the new record.
  spit(file, validText(7));
  setMTime(file, 4000);
  clock.t += 1s;
  auto mended = w.Current();
  EXPECT_FALSE(w.Broken());
  EXPECT_EQ(mended->Gateway, "https://gw7.example");
  ASSERT_EQ(rec.reloads.size(), 1u);
  EXPECT_EQ(rec.reloads[0], mended);
  EXPECT_EQ(rec.errors.size(), 2u);
}

TEST_F(WatcherTest, DeletedFileIsTheEmptyConfigAndNotBroken) {
  spit(file, validText(1));
  w.reload(true);
  // Deletion counts as a change. onReload gets the empty Config once, and onError is not called.
  ASSERT_TRUE(std::filesystem::remove(file));
  clock.t += 1s;
  auto cur = w.Current();
  EXPECT_EQ(*cur, Config{});
  EXPECT_FALSE(w.Broken());
  EXPECT_TRUE(rec.errors.empty());
  ASSERT_EQ(rec.reloads.size(), 1u);
  EXPECT_EQ(*rec.reloads[0], Config{});

  // Still missing: nothing more happens.
  clock.t += 1s;
  (void)w.Current();
  EXPECT_EQ(rec.reloads.size(), 1u);
}

TEST_F(WatcherTest, DeletingABrokenFileClearsBroken) {
  // An unknown top-level field makes the first load broken. Deleting the file then clears broken,
  // and onReload is called.
  spit(file, "nada: 1\n");
  w.reload(true);
  ASSERT_TRUE(w.Broken());
  ASSERT_TRUE(std::filesystem::remove(file));
  clock.t += 1s;
  EXPECT_EQ(*w.Current(), Config{});
  EXPECT_FALSE(w.Broken());
  EXPECT_EQ(rec.reloads.size(), 1u);
}

TEST_F(WatcherTest, FollowsALinkToTheFile) {
  const std::string real = dir.path() + "/real.yaml";
  spit(real, validText(1));
  setMTime(real, 1000);
  std::error_code ec;
  std::filesystem::create_symlink(real, file, ec);
#ifdef _WIN32
  if (ec) GTEST_SKIP() << "making a link needs a privilege on Windows: " << ec.message();
#endif
  ASSERT_FALSE(ec) << ec.message();
  w.reload(true);
  EXPECT_EQ(w.Current()->Gateway, "https://gw1.example");

  // The link itself is untouched; the file behind it changes.
  spit(real, validText(2));
  setMTime(real, 2000);
  clock.t += 1s;
  EXPECT_EQ(w.Current()->Gateway, "https://gw2.example");
}

TEST_F(WatcherTest, UnreadableFolderInPlaceOfTheFileIsBroken) {
  // A folder where the file should be fails at reading, not at parsing, so the error carries the
  // read-failure prefix.
  ASSERT_TRUE(std::filesystem::create_directory(file));
  w.reload(true);
  EXPECT_TRUE(w.Broken());
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].rfind("não leu a config: ", 0), 0u) << rec.errors[0];
  // The same failure on a later look does not raise a second error.
  clock.t += 1s;
  (void)w.Current();
  EXPECT_EQ(rec.errors.size(), 1u);
}

TEST_F(WatcherTest, ForcedReloadLoadsAnUnchangedFileWithoutOnReload) {
  spit(file, validText(1));
  setMTime(file, 1000);
  w.reload(true);
  auto a = w.Current();
  // A forced reload reads an unchanged file again: new pointer, equal contents, and still no
  // onReload.
  w.reload(true);
  auto b = w.Current();
  EXPECT_NE(a, b);  // loaded again: a new record
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(rec.reloads.empty());
}

TEST_F(WatcherTest, CurrentWithoutAForcedLoadLooksAtOnce) {
  spit(file, validText(4));
  // With no forced load before it, the first Current() looks at once and reports through onReload.
  EXPECT_EQ(w.Current()->Gateway, "https://gw4.example");
  EXPECT_EQ(rec.reloads.size(), 1u);
}

// Readers on many threads while the file is replaced over and over: every
// record they get is one whole file, never a mix, never changed later.
TEST(WatcherConcurrency, ReadersSeeOnlyWholeConfigurations) {
  TempDir dir;
  const std::string file = dir.path() + "/config.yaml";
  // Each text has n%5+1 rules tagged with n and their index. For n=7 that is three rules, api7-0
  // to api7-2. A record mixing two files would mismatch the count or the tags.
  auto textFor = [](int n) {
    std::string s = "gateway: https://gw" + std::to_string(n) + ".example\nallow:\n  http:\n";
    for (int i = 0; i <= n % 5; i++)
      s += "    - host: api" + std::to_string(n) + "-" + std::to_string(i) + ".example\n";
    return s;
  };
  ASSERT_FALSE(WriteFileAtomic(file, textFor(0), 0644));

  Watcher w;
  w.path = file;
  w.minEvery = 0s;  // every call looks
  std::atomic<int> errors{0};
  w.onError = [&](const Error&) { errors++; };
  w.reload(true);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> seen{0};
  auto whole = [&](const Config& c) {
    const std::string pre = "https://gw";
    if (c.Gateway.rfind(pre, 0) != 0) return false;
    const std::string n = c.Gateway.substr(pre.size(), c.Gateway.find('.') - pre.size());
    const int k = std::atoi(n.c_str());
    if (c.Allow.HTTP.size() != static_cast<size_t>(k % 5 + 1)) return false;
    for (size_t i = 0; i < c.Allow.HTTP.size(); i++) {
      if (c.Allow.HTTP[i].Host != "api" + n + "-" + std::to_string(i) + ".example") return false;
    }
    return true;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&] {
      // Each thread keeps up to 50 pairs of a pointer and a copy taken at read time, then compares
      // them after the loop.
      std::vector<std::pair<std::shared_ptr<const Config>, Config>> kept;
      while (!stop) {
        auto c = w.Current();
        if (!whole(*c)) bad++;
        if (kept.size() < 50) kept.emplace_back(c, *c);
        seen++;
      }
      // What was handed out earlier still reads exactly as it did.
      for (const auto& [ptr, copy] : kept) {
        if (!(*ptr == copy)) bad++;
      }
    });
  }
  // Sixty whole-file replacements while the readers run. Some may fall between looks, and the
  // checks hold either way.
  for (int n = 1; n <= 60; n++) {
    ASSERT_FALSE(WriteFileAtomic(file, textFor(n), 0644));
  }
  while (seen < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // No onError means no read ever found a file it could not load.
  EXPECT_EQ(errors.load(), 0);
  EXPECT_FALSE(w.Broken());
}

}  // namespace
}  // namespace durev::config
