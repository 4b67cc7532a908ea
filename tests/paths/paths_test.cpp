/*
 * Table tests for the pure helpers behind Resolve. Each helper takes an explicit Flavor, and the
 * helpers that read variables take an injected Getenv, so the Posix and Windows rules are both
 * checked on any host. cleanPosix and cleanWindows normalise paths by text alone, and join cleans
 * what it joins. The derived-path helpers work from a data folder, the Windows default helpers
 * build from ProgramData, and resolve chooses between flag, environment and default. envOf builds
 * a fake environment from a map.
 */
#include <gtest/gtest.h>

#include "paths/paths.h"

namespace durev::paths {
namespace {

// One input path and the cleaned form expected from it.
struct Pair {
  std::string in;
  std::string want;
};

// In the Posix rules, empty gives ".", and repeated slashes and "." segments drop out. ".."
// cancels the name before it, stays at the front of a relative path and vanishes at the root. For
// example, in "abc/def/../../..", the first two ".." cancel def and abc and the third has nothing
// to cancel, giving "..".
TEST(CleanTest, Posix) {
  const std::vector<Pair> cases = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"/abc", "/abc"},
      // trailing and repeated separators
      {"abc/", "abc"},
      {"/var/lib/zirod-agent/data/", "/var/lib/zirod-agent/data"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      // "." and ".."
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // a backslash is an ordinary character here
      {"a\\b/../c", "c"},
      {"C:\\data\\", "C:\\data\\"},
  };
  // Streaming the input names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(cleanPosix(c.in), c.want) << c.in;
}

TEST(CleanTest, Windows) {
  const std::vector<Pair> cases = {
      {"", "."},
      {"abc", "abc"},
      {R"(a\b\c)", R"(a\b\c)"},
      {"a/b/c", R"(a\b\c)"},
      {"a/b\\c/", R"(a\b\c)"},
      {R"(\)", R"(\)"},
      {"/", R"(\)"},
      // drives are kept, with or without a root
      {"c:", "c:."},
      {R"(c:\)", R"(c:\)"},
      {"c:/", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(D:\agent\data\)", R"(D:\agent\data)"},
      {R"(D:\agent\data\\)", R"(D:\agent\data)"},
      {"C:/ProgramData//ZirodAgent/./data", R"(C:\ProgramData\ZirodAgent\data)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {"c:/x/../y", R"(c:\y)"},
      // relative paths stay relative
      {R"(..\..\x)", R"(..\..\x)"},
      {R"(a\b\..\..\..)", ".."},
      {R"(.\data\)", "data"},
      {"a/../c:", R"(.\c:)"},
      // shares and device paths keep their volume
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {R"(\\host\share\..\..)", R"(\\host\share\)"},
      {"//host/share/x//y/", R"(\\host\share\x\y)"},
      {"//abc", R"(\\abc)"},
      {R"(\\.\C:\x\..\y)", R"(\\.\C:\y)"},
      {R"(\\?\D:\a\.\b)", R"(\\?\D:\a\b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWindows(c.in), c.want) << c.in;
}

// join of two empty strings stays empty rather than ".", and an empty side leaves the other
// cleaned. "C:" plus "a" gives "C:a" with no separator, because a bare drive is drive-relative. A
// doubled leading separator on the second part collapses, as "\" plus "\\a" shows.
TEST(JoinTest, BothFlavours) {
  struct Case {
    Flavor f;
    std::string a, b, want;
  };
  const std::vector<Case> cases = {
      {Flavor::Posix, "", "", ""},
      {Flavor::Posix, "a", "", "a"},
      {Flavor::Posix, "", "b", "b"},
      {Flavor::Posix, "/var/lib/", "agent.json", "/var/lib/agent.json"},
      {Flavor::Posix, "a", "../b", "b"},
      {Flavor::Posix, "/", "/x", "/x"},
      {Flavor::Windows, "", "", ""},
      {Flavor::Windows, "a", "", "a"},
      {Flavor::Windows, "", "b", "b"},
      {Flavor::Windows, "directory", "file", R"(directory\file)"},
      {Flavor::Windows, R"(C:\Windows\)", "System32", R"(C:\Windows\System32)"},
      {Flavor::Windows, R"(C:\Windows\)", "", R"(C:\Windows)"},
      {Flavor::Windows, R"(C:\)", "Windows", R"(C:\Windows)"},
      {Flavor::Windows, "C:", "a", "C:a"},
      {Flavor::Windows, "C:", R"(\a)", R"(C:\a)"},
      {Flavor::Windows, R"(\)", R"(\\a)", R"(\a)"},
      {Flavor::Windows, "C:/x", "y/z", R"(C:\x\y\z)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(c.f, c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

// Files derived from the data folder, and the update folder beside it.
TEST(DerivedTest, BothFlavours) {
  struct Case {
    Flavor f;
    std::string data, credential, status, logs, update;
  };
  // The credential file, status file and logs folder go inside the data folder. The update folder
  // is a sibling named by adding "-update" to the data folder's own text: "..\x" gives
  // "..\x-update", "D:data" gives "D:data-update" and "/data" gives "/data-update".
  const std::vector<Case> cases = {
      {Flavor::Windows, R"(D:\agent\data)", R"(D:\agent\data\agent.json)", R"(D:\agent\data\status.json)",
       R"(D:\agent\data\logs)", R"(D:\agent\data-update)"},
      {Flavor::Windows, R"(C:\ProgramData\ZirodAgent\data)", R"(C:\ProgramData\ZirodAgent\data\agent.json)",
       R"(C:\ProgramData\ZirodAgent\data\status.json)", R"(C:\ProgramData\ZirodAgent\data\logs)",
       R"(C:\ProgramData\ZirodAgent\data-update)"},
      {Flavor::Windows, "data", R"(data\agent.json)", R"(data\status.json)", R"(data\logs)", "data-update"},
      {Flavor::Windows, R"(..\x)", R"(..\x\agent.json)", R"(..\x\status.json)", R"(..\x\logs)", R"(..\x-update)"},
      {Flavor::Windows, "D:data", R"(D:data\agent.json)", R"(D:data\status.json)", R"(D:data\logs)", "D:data-update"},
      {Flavor::Windows, R"(\\srv\share\data)", R"(\\srv\share\data\agent.json)", R"(\\srv\share\data\status.json)",
       R"(\\srv\share\data\logs)", R"(\\srv\share\data-update)"},
      {Flavor::Posix, "/var/lib/zirod-agent/data", "/var/lib/zirod-agent/data/agent.json",
       "/var/lib/zirod-agent/data/status.json", "/var/lib/zirod-agent/data/logs", "/var/lib/zirod-agent/data-update"},
      {Flavor::Posix, "data", "data/agent.json", "data/status.json", "data/logs", "data-update"},
      {Flavor::Posix, "../d", "../d/agent.json", "../d/status.json", "../d/logs", "../d-update"},
      {Flavor::Posix, "/data", "/data/agent.json", "/data/status.json", "/data/logs", "/data-update"},
  };
  // All four helpers are checked against the same data folder of each case.
  for (const auto& c : cases) {
    EXPECT_EQ(credentialFile(c.f, c.data), c.credential) << c.data;
    EXPECT_EQ(statusFile(c.f, c.data), c.status) << c.data;
    EXPECT_EQ(logDir(c.f, c.data), c.logs) << c.data;
    EXPECT_EQ(updateDir(c.f, c.data), c.update) << c.data;
  }
}

// A fake environment: only the listed variables are set.
Getenv envOf(std::map<std::string, std::string> vars) {
  // The lambda owns the moved map. A name that is not listed returns an empty string, so to the
  // helpers an unset variable looks the same as an empty one.
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// A missing or empty ProgramData falls back to C:\ProgramData. A trailing backslash on the value,
// as in "E:\PD\", does not double the separator before ZirodAgent.
TEST(DefaultsTest, Windows) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string config, data;
  };
  const std::vector<Case> cases = {
      {"ProgramData unset", {}, R"(C:\ProgramData\ZirodAgent\config.yaml)", R"(C:\ProgramData\ZirodAgent\data)"},
      {"ProgramData empty",
       {{"ProgramData", ""}},
       R"(C:\ProgramData\ZirodAgent\config.yaml)",
       R"(C:\ProgramData\ZirodAgent\data)"},
      {"ProgramData elsewhere",
       {{"ProgramData", R"(E:\PD\)"}},
       R"(E:\PD\ZirodAgent\config.yaml)",
       R"(E:\PD\ZirodAgent\data)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultConfigFileWindows(envOf(c.env)), c.config) << c.name;
    EXPECT_EQ(defaultDataDirWindows(envOf(c.env)), c.data) << c.name;
  }
}

// For config and data separately, resolve takes a non-empty flag, else a non-empty variable, else
// the given default, then cleans the choice. For example, "D:/x//y/../z" gives "D:\x\z", and a
// config flag does not stop the data folder from coming from the environment.
TEST(ResolveTest, ChoiceAndCleaning) {
  const std::string winConfig = R"(C:\ProgramData\ZirodAgent\config.yaml)";
  const std::string winData = R"(C:\ProgramData\ZirodAgent\data)";
  const std::string posixConfig = "/etc/zirod-agent/config.yaml";
  const std::string posixData = "/var/lib/zirod-agent/data";
  struct Case {
    const char* name;
    Flavor f;
    std::string configFlag, dataFlag;
    std::map<std::string, std::string> env;
    Paths want;
  };
  const std::vector<Case> cases = {
      {"windows defaults", Flavor::Windows, "", "", {}, {winConfig, winData}},
      {"windows flag beats env",
       Flavor::Windows,
       "",
       R"(E:\y)",
       {{"ZIROD_AGENT_DATA", R"(D:\x)"}},
       {winConfig, R"(E:\y)"}},
      {"windows empty flag means absent",
       Flavor::Windows,
       "",
       "",
       {{"ZIROD_AGENT_DATA", R"(D:\x)"}, {"ZIROD_AGENT_CONFIG", R"(D:\c.yaml)"}},
       {R"(D:\c.yaml)", R"(D:\x)"}},
      {"windows roots chosen apart",
       Flavor::Windows,
       R"(F:\cfg.yaml)",
       "",
       {{"ZIROD_AGENT_DATA", R"(D:\x\)"}},
       {R"(F:\cfg.yaml)", R"(D:\x)"}},
      {"windows trailing separator", Flavor::Windows, "", R"(D:\agent\data\)", {}, {winConfig, R"(D:\agent\data)"}},
      {"windows relative stays relative",
       Flavor::Windows,
       R"(.\conf\..\agent.yaml)",
       "data/",
       {},
       {"agent.yaml", "data"}},
      {"windows dot-dot and repeated separators",
       Flavor::Windows,
       R"(D:\a\\b\..\c.yaml)",
       "D:/x//y/../z",
       {},
       {R"(D:\a\c.yaml)", R"(D:\x\z)"}},
      {"posix defaults", Flavor::Posix, "", "", {}, {posixConfig, posixData}},
      {"posix flag beats env", Flavor::Posix, "", "/e/y", {{"ZIROD_AGENT_DATA", "/d/x"}}, {posixConfig, "/e/y"}},
      {"posix env when flag empty",
       Flavor::Posix,
       "",
       "",
       {{"ZIROD_AGENT_CONFIG", "/c//agent.yaml"}, {"ZIROD_AGENT_DATA", "/d/x/"}},
       {"/c/agent.yaml", "/d/x"}},
      {"posix relative stays relative", Flavor::Posix, "./conf/../agent.yaml", "data//", {}, {"agent.yaml", "data"}},
      {"posix dot-dot", Flavor::Posix, "/etc/../opt/./z.yaml", "../../d", {}, {"/opt/z.yaml", "../../d"}},
  };
  for (const auto& c : cases) {
    const bool win = c.f == Flavor::Windows;
    // The defaults are passed in for each flavour, so the outcome does not depend on the host or
    // on its real environment.
    Paths got =
        resolve(c.f, c.configFlag, c.dataFlag, envOf(c.env), win ? winConfig : posixConfig, win ? winData : posixData);
    EXPECT_EQ(got.ConfigFile, c.want.ConfigFile) << c.name;
    EXPECT_EQ(got.DataDir, c.want.DataDir) << c.name;
  }
}

// Defaults built from the fake environment feed resolve, and the derived paths come from the
// cleaned DataDir. Dropping the trailing backslash first is what keeps the update folder beside
// the data folder.
TEST(ResolveTest, WindowsEdgeCasesEndToEnd) {
  Paths p = resolve(Flavor::Windows, "", R"(D:\agent\data\)", envOf({}), defaultConfigFileWindows(envOf({})),
                    defaultDataDirWindows(envOf({})));
  EXPECT_EQ(p.ConfigFile, R"(C:\ProgramData\ZirodAgent\config.yaml)");
  EXPECT_EQ(p.DataDir, R"(D:\agent\data)");
  EXPECT_EQ(updateDir(Flavor::Windows, p.DataDir), R"(D:\agent\data-update)");
  EXPECT_EQ(credentialFile(Flavor::Windows, p.DataDir), R"(D:\agent\data\agent.json)");
}

}  // namespace
}  // namespace durev::paths
