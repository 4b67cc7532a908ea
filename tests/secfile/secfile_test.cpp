/*
 * Tests the POSIX side of the secfile helpers against a real temporary folder. It covers folder
 * creation and mode enforcement for the three folder kinds, refusal of symlinks and foreign
 * owners, and WritePrivate's replacement through a temporary file and a rename. SecfileTest gives
 * each test a fresh TempDir plus helpers to read modes, contents and sorted folder listings.
 * WritePrivate's internal steps are watched or failed through SetWriteFaultHookForTest, whose hook
 * TearDown clears after every test so it cannot carry into the next. Tests that chown or setuid
 * skip themselves unless the process runs as root.
 */
#include "secfile/secfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/secfile_platform.h"
#include "support/temp_dir.h"

namespace durev::secfile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class SecfileTest : public ::testing::Test {
 protected:
  // root_ caches the TempDir path once per test, and path() joins relative names under it.
  void SetUp() override { root_ = tmp_.path(); }
  void TearDown() override { SetWriteFaultHookForTest(nullptr); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // lstat reports a symlink's own mode rather than its target's. Masking with 07777 keeps the
  // setuid, setgid and sticky bits, so an unexpected special bit fails the comparisons against
  // 0700 and the like; a missing path records a failure but still returns the zeroed mode.
  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Reads the whole file in binary; a missing file yields an empty string, not an error.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates, so rewriting a path replaces its content entirely.
  static void write(const std::string& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // Sorted so comparisons against a literal vector do not depend on iteration order; hidden names
  // such as leftover temporaries are included.
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Effective uid 0 is needed to chown to arbitrary ids and to setuid in the owner tests.
  static bool isRoot() { return ::geteuid() == 0; }

  support::TempDir tmp_{"secfile"};
  std::string root_;
};

// ---- folders ----

TEST_F(SecfileTest, EnsureDirCreatesParentsAndAppliesModeEveryCall) {
  // Three levels are missing, so EnsureDir must create a and a/b as well as the leaf.
  std::string dir = path("a/b/data");
  // The second EnsureDir inside the message only runs on failure, to show its text.
  ASSERT_FALSE(EnsureDir(dir)) << EnsureDir(dir).text();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode(dir), 0700u);
  // Widening to 0777 and calling again proves the mode is reset on an existing folder, not only
  // set at creation.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_FALSE(EnsureDir(dir));
  EXPECT_EQ(mode(dir), 0700u);
}

TEST_F(SecfileTest, EnsureDirModesPerKind) {
  struct Case {
    const char* name;
    Error (*fn)(const std::string&);
    unsigned want;
  };
  const Case cases[] = {
      {"private", EnsureDir, 0700},
      {"config", EnsureConfigDir, 0755},
      {"admin", EnsureAdminDir, 0700},
  };
  // A 077 umask would turn a 0755 mkdir into 0700, so a correct 0755 for the config kind shows the
  // mode is set explicitly rather than left to mkdir and the umask.
  mode_t old = ::umask(077);  // a strict umask must not leak into the result
  for (const auto& c : cases) {
    std::string fresh = path(std::string("fresh-") + c.name);
    Error err = c.fn(fresh);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(mode(fresh), c.want) << c.name;

    std::string existing = path(std::string("existing-") + c.name);
    // Created with mode 0 and then chmod to 0751, which matches none of the expected modes, so
    // each helper must actively change it.
    ASSERT_EQ(::mkdir(existing.c_str(), 0), 0);
    ASSERT_EQ(::chmod(existing.c_str(), 0751), 0);
    err = c.fn(existing);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(mode(existing), c.want) << c.name;
  }
  ::umask(old);
}

TEST_F(SecfileTest, EnsureOnPlainFileFailsAtCreation) {
  std::string file = path("file");
  write(file, "x");
  // The message names the requested folder and then the mkdir component that failed, here the same
  // path.
  const std::string want = "não criou " + file + ": mkdir " + file + ": not a directory";
  for (auto fn : {EnsureDir, EnsureConfigDir, EnsureAdminDir}) {
    Error err = fn(file);
    EXPECT_EQ(err.text(), want);
    // The blocking file's content is checked after each call, so no helper truncated or replaced
    // it.
    EXPECT_EQ(read(file), "x");
  }
  // A file in the middle of the path fails the same way.
  Error err = EnsureDir(file + "/sub");
  // With a file in the middle, mkdir fails on that file rather than on the requested sub path;
  // only the prefix is pinned, not the cause after it.
  EXPECT_THAT(err.text(), StartsWith("não criou " + file + "/sub: mkdir " + file + ": "));
}

TEST_F(SecfileTest, EnsureRefusesLinkAndLeavesTargetAlone) {
  std::string target = path("real");
  ASSERT_EQ(::mkdir(target.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  std::string link = path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link's target keeps 0750 through both calls, so the refusal comes before any permission
  // change.
  for (auto fn : {EnsureConfigDir, EnsureAdminDir}) {
    Error err = fn(link);
    EXPECT_EQ(err.text(), link + " não é uma pasta comum (junção ou link?): atualização recusada");
    EXPECT_EQ(mode(target), 0750u);
  }
  // checkPlainDir on its own returns the identical refusal text.
  EXPECT_EQ(checkPlainDir(link).text(), link + " não é uma pasta comum (junção ou link?): atualização recusada");
}

TEST_F(SecfileTest, CheckPlainDirCases) {
  std::string dir = path("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A plain folder yields an empty, false Error.
  EXPECT_FALSE(checkPlainDir(dir));

  std::string file = path("file");
  write(file, "x");
  EXPECT_EQ(checkPlainDir(file).text(), file + " não é uma pasta comum (junção ou link?): atualização recusada");

  std::string missing = path("missing");
  Error err = checkPlainDir(missing);
  // A missing path is not reported as a link: it gives the lstat failure and still matches
  // ErrNotExist, so absence can be told from refusal.
  EXPECT_EQ(err.text(), "não leu " + missing + ": lstat " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist));
}

TEST_F(SecfileTest, AdminOwnerRefusesOtherUser) {
  if (!isRoot()) GTEST_SKIP() << "needs root to hand a folder to another user";
  std::string dir = path("staging");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  // 12345 is an arbitrary non-root id, and the refusal quotes the numeric uid.
  ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  const std::string want =
      "a pasta " + dir + " pertence a 12345, não ao SYSTEM nem aos Administradores: " + "atualização recusada";
  EXPECT_EQ(EnsureAdminDir(dir).text(), want);
  EXPECT_EQ(EnsureConfigDir(dir).text(), want);
  EXPECT_EQ(checkAdminOwner(dir).text(), want);
  // The mode is still 0750, so the owner check runs before any permission change.
  EXPECT_EQ(mode(dir), 0750u) << "a refused folder keeps its protection";
  // The data folder has no owner check: it is the agent's own.
  EXPECT_FALSE(EnsureDir(dir));

  // Handing the folder back to root makes the same check pass, leaving the owner as the only
  // cause.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  EXPECT_FALSE(EnsureAdminDir(dir));
}

TEST_F(SecfileTest, CheckOwnerCases) {
  // Nonexistent paths pass CheckOwner, including those with missing parents or a file in the
  // parent's place.
  EXPECT_FALSE(CheckOwner(path("missing"))) << "a missing path passes";
  EXPECT_FALSE(CheckOwner(path("no/such/parent/file")));
  std::string file = path("file");
  write(file, "x");
  EXPECT_FALSE(CheckOwner(file + "/below-a-file")) << "a path under a file does not exist either";
  EXPECT_FALSE(CheckOwner(file));
  EXPECT_FALSE(CheckOwner(root_));

  // The foreign-owner half needs chown, so unprivileged runs stop here after the checks above.
  if (!isRoot()) return;
  std::string dir = path("foreign");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
  // CheckOwner ends its message with different advice than the refusal text of the admin folder
  // checks.
  EXPECT_EQ(CheckOwner(dir).text(), "a pasta " + dir +
                                        " pertence a 12345, não ao SYSTEM nem aos Administradores: reinstale o "
                                        "agente ou apague a pasta");
  // Only the uid is judged: gid 0 does not admit a file owned by uid 23456.
  ASSERT_EQ(::chown(file.c_str(), 23456, 0), 0);
  EXPECT_THAT(CheckOwner(file).text(), HasSubstr(" pertence a 23456, "));
}

// The current user is admitted even when it is not root, and only that user.
TEST_F(SecfileTest, CurrentUserAdmittedInUnprivilegedProcess) {
  if (!isRoot()) GTEST_SKIP() << "needs root to switch to another user";
  std::string mine = path("mine");
  std::string theirs = path("theirs");
  ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(mine.c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 23456, 23456), 0);
  // The temporary root becomes 0755 so the unprivileged child can reach mine and theirs.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);

  // The child drops to uid 12345 and sets one exit-code bit per wrong outcome, so exit status 0
  // proves all five checks at once; 10 marks a failed privilege drop.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(12345) != 0 || ::setuid(12345) != 0) ::_exit(10);
    int code = 0;
    if (checkAdminOwner(mine)) code |= 1;
    if (CheckOwner(mine)) code |= 2;
    if (!checkAdminOwner(theirs)) code |= 4;
    if (!CheckOwner(theirs)) code |= 8;
    if (CheckOwner("/")) code |= 16;  // root-owned stays admitted
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A crashed child shows up here as not exited, not as a bit pattern.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- WritePrivate ----

TEST_F(SecfileTest, WritePrivateCreatesFolderAndPrivateFile) {
  std::string dir = path("new/data");
  std::string file = dir + "/agent.json";
  mode_t old = ::umask(0);  // a lax umask must not widen the file
  Error err = WritePrivate(file, "segredo");
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(read(file), "segredo");
  // File 0600 and folder 0700 both hold even with umask 0.
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(dir), 0700u);
  // Only the target is left, so the temporary was renamed away.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"agent.json"});
}

TEST_F(SecfileTest, WritePrivateReplacesWhole) {
  std::string file = path("agent.json");
  // Replacing 10000 bytes with five catches a write that overwrites in place without truncating.
  write(file, std::string(10000, 'o'));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_FALSE(WritePrivate(file, "curto"));
  EXPECT_EQ(read(file), "curto");
  EXPECT_EQ(mode(file), 0600u);
  // Zero-length content must still replace the file.
  ASSERT_FALSE(WritePrivate(file, ""));
  EXPECT_EQ(read(file), "");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"agent.json"});
}

TEST_F(SecfileTest, WritePrivateTemporaryNameBesideTarget) {
  std::string file = path("agent.json");
  std::vector<std::string> seen;
  // The hook sees each step with the file it acts on; at kWrite the temporary already has mode
  // 0600, so content is never written into a wider file.
  SetWriteFaultHookForTest([&](WriteStep step, const std::string& f) -> Error {
    if (step == WriteStep::kCreate) seen.push_back(f);
    if (step == WriteStep::kWrite) {
      EXPECT_EQ(mode(f), 0600u);
    }
    // An empty Error lets every step proceed normally.
    return {};
  });
  ASSERT_FALSE(WritePrivate(file, "a"));
  ASSERT_FALSE(WritePrivate(file, "b"));
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen)
    EXPECT_THAT(s, MatchesRegex(std::regex_replace(root_, std::regex("[.]"), "\\.") + "/\\.agent\\.json\\.tmp-[0-9]+"));
  // Two writes must not reuse a temporary name.
  EXPECT_NE(seen[0], seen[1]);
}

TEST_F(SecfileTest, WritePrivateRemovesTemporariesOfKilledWrites) {
  std::string file = path("agent.json");
  // Left by writes killed before their rename, one with an old key in it.
  write(path(".agent.json.tmp-31337"), "{\"key\":\"velha\"}");
  // Only the target's own prefix followed by digits is removed: tmp-31337 and tmp-2 go, tmp-x1 and
  // the other file's temporary stay.
  write(path(".agent.json.tmp-2"), "");
  write(path(".agent.json.tmp-x1"), "");  // not our pattern
  write(path(".status.json.tmp-5"), "");  // another file's
  ASSERT_FALSE(WritePrivate(file, "nova"));
  EXPECT_EQ(entries(root_), (std::vector<std::string>{".agent.json.tmp-x1", ".status.json.tmp-5", "agent.json"}));
}

TEST_F(SecfileTest, WritePrivateFailuresKeepOldFileAndLeaveNoTemp) {
  struct Case {
    WriteStep step;
    std::string prefix;  // message up to the cause
    bool tempPath;       // the message names the temporary file (else the target)
  };
  const Case cases[] = {
      {WriteStep::kCreate, "não criou o arquivo temporário: ", false},
      {WriteStep::kRestrict, "não restringiu ", true},
      {WriteStep::kWrite, "não gravou ", true},
      {WriteStep::kSync, "não gravou ", true},
      {WriteStep::kClose, "não gravou ", true},
      {WriteStep::kRename, "não trocou ", false},
  };
  std::string file = path("agent.json");
  write(file, "antigo");
  // Is compares against this exact value, so the returned error must wrap boom itself, not just
  // its text.
  const Error boom = Error::New("falha simulada");
  for (const auto& c : cases) {
    std::string tmp;
    SetWriteFaultHookForTest([&](WriteStep step, const std::string& f) -> Error {
      if (step == WriteStep::kCreate) tmp = f;
      // Only the step under test fails and the others run for real, so a temporary created before
      // the failure is genuine and must be removed.
      return step == c.step ? boom : Error{};
    });
    Error err = WritePrivate(file, "novo conteúdo");
    SetWriteFaultHookForTest(nullptr);
    ASSERT_TRUE(err) << static_cast<int>(c.step);
    EXPECT_TRUE(Is(err, boom)) << err.text();
    // A create failure names no path because no temporary exists yet; a rename failure names the
    // target, and the other steps name the temporary.
    std::string named = c.step == WriteStep::kCreate ? "" : (c.tempPath ? tmp + ": " : file + ": ");
    EXPECT_EQ(err.text(), c.prefix + named + "falha simulada");
    // On every case the old content survives and no temporary is left behind.
    EXPECT_EQ(read(file), "antigo") << err.text();
    EXPECT_EQ(entries(root_), std::vector<std::string>{"agent.json"}) << err.text();
  }
}

TEST_F(SecfileTest, WritePrivateRealRenameFailure) {
  // A folder in the target's place cannot be replaced by a file.
  std::string target = path("agent.json");
  // A real rename of a file over a folder fails in the kernel, testing the error path without the
  // hook.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write(target + "/inside", "keep");
  Error err = WritePrivate(target, "data");
  EXPECT_THAT(err.text(), StartsWith("não trocou " + target + ": rename "));
  EXPECT_THAT(err.text(), HasSubstr("is a directory"));
  // The folder and its content are untouched.
  EXPECT_EQ(read(target + "/inside"), "keep");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"agent.json"});
}

TEST_F(SecfileTest, WritePrivateFolderFailureUnchanged) {
  std::string blocker = path("data");
  write(blocker, "x");
  Error err = WritePrivate(blocker + "/agent.json", "data");
  // The text is exactly EnsureDir's own message, with no WritePrivate prefix added.
  EXPECT_EQ(err.text(), "não criou " + blocker + ": mkdir " + blocker + ": not a directory");
  EXPECT_EQ(read(blocker), "x");
}

// The folder of an untidy path is the cleaned one: it is what gets created
// and protected, and what the temporary file and the messages name.
TEST_F(SecfileTest, WritePrivateCleansTheFolder) {
  write(path("plain"), "x");
  fs::create_directories(path("c/d"));  // the rename itself goes through c/d/..
  // dir is the lexically cleaned folder; for example, c//d/../e/agent.json drops the empty segment
  // and cancels d against .., giving c/e.
  struct Case {
    std::string target;
    std::string dir;  // cleaned folder of target
    std::string err;  // expected error, "" for success
  } cases[] = {
      {path("a/./b/agent.json"), path("a/b"), ""},
      {path("c//d/../e/agent.json"), path("c/e"), ""},
      {path("f/./g//agent.json"), path("f/g"), ""},
      {path("plain/./agent.json"), path("plain"),
       "não criou " + path("plain") + ": mkdir " + path("plain") + ": not a directory"},
  };
  for (const auto& c : cases) {
    std::string tmp;
    SetWriteFaultHookForTest([&](WriteStep step, const std::string& f) -> Error {
      if (step == WriteStep::kCreate) tmp = f;
      return {};
    });
    Error err = WritePrivate(c.target, "dados");
    SetWriteFaultHookForTest(nullptr);
    // The plain case fails at the cleaned folder name, which is a file.
    if (!c.err.empty()) {
      EXPECT_EQ(err.text(), c.err) << c.target;
      continue;
    }
    ASSERT_FALSE(err) << c.target << ": " << err.text();
    // The temporary sits in the cleaned folder, for example a/b/.agent.json.tmp-N for
    // a/./b/agent.json.
    EXPECT_THAT(tmp, StartsWith(c.dir + "/.agent.json.tmp-")) << c.target;
    EXPECT_EQ(read(c.dir + "/agent.json"), "dados") << c.target;
    // The cleaned folder, not an intermediate form, gets mode 0700.
    EXPECT_EQ(mode(c.dir), 0700u) << c.target;
  }
}

TEST_F(SecfileTest, ReaderNeverSeesPartialFile) {
  std::string file = path("agent.json");
  // Large sizes make a non-atomic replacement likely to be seen half done, and the differing
  // lengths make a truncated read detectable.
  const std::string a(200000, 'a');
  const std::string b(150000, 'b');
  ASSERT_FALSE(WritePrivate(file, a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto got = platform::ReadFile(file);
      // A failed read, or anything other than one complete version, counts as bad.
      if (!got || (*got != a && *got != b)) bad++;
      reads++;
    }
  });
  // Alternating contents makes every rename swap in a different version.
  for (int i = 0; i < 40; i++) ASSERT_FALSE(WritePrivate(file, i % 2 ? a : b));
  while (reads.load() < 5) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(entries(root_), std::vector<std::string>{"agent.json"});
}

}  // namespace
}  // namespace durev::secfile
