/*
 * Checks the native Resolve in a Windows process, with the default folders built from the real
 * ProgramData variable. The fixture saves ZIROD_AGENT_CONFIG, ZIROD_AGENT_DATA and ProgramData and
 * removes them before each test, so the defaults fall back to C:\ProgramData. Afterwards it puts
 * the saved values back through _putenv_s.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "paths/paths.h"

namespace durev::paths {
namespace {

// The real environment of a Windows process.
class NativeResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZIROD_AGENT_CONFIG", "ZIROD_AGENT_DATA", "ProgramData"}) {
      const char* v = std::getenv(name);
      // Unset is saved as nullopt, so TearDown sets the variable back to empty, which removes it
      // again.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      set(name, "");
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) set(name.c_str(), v ? v->c_str() : "");
  }
  // An empty value removes the variable.
  static void set(const char* name, const char* value) { ASSERT_EQ(_putenv_s(name, value), 0); }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(NativeResolveTest, ProgramDataDefaults) {
  Paths p = Resolve("", "");
  EXPECT_EQ(p.ConfigFile, R"(C:\ProgramData\ZirodAgent\config.yaml)");
  EXPECT_EQ(p.DataDir, R"(C:\ProgramData\ZirodAgent\data)");
  EXPECT_EQ(p.CredentialFile(), R"(C:\ProgramData\ZirodAgent\data\agent.json)");
  EXPECT_EQ(p.StatusFile(), R"(C:\ProgramData\ZirodAgent\data\status.json)");
  EXPECT_EQ(p.LogDir(), R"(C:\ProgramData\ZirodAgent\data\logs)");
  EXPECT_EQ(p.UpdateDir(), R"(C:\ProgramData\ZirodAgent\data-update)");

  // Read again on every call.
  set("ProgramData", R"(E:\Dados\)");
  // The trailing backslash in "E:\Dados\" does not produce a doubled separator in either path.
  p = Resolve("", "");
  EXPECT_EQ(p, (Paths{R"(E:\Dados\ZirodAgent\config.yaml)", R"(E:\Dados\ZirodAgent\data)"}));
}

TEST_F(NativeResolveTest, EnvironmentAndFlags) {
  set("ZIROD_AGENT_DATA", R"(D:\x)");
  set("ZIROD_AGENT_CONFIG", "D:/agent//config.yaml");
  Paths p = Resolve("", "");
  // Forward slashes and the doubled separator from the config variable come out as single
  // backslashes.
  EXPECT_EQ(p, (Paths{R"(D:\agent\config.yaml)", R"(D:\x)"}));
  EXPECT_EQ(Resolve("", R"(E:\y)").DataDir, R"(E:\y)");
  p = Resolve("", R"(D:\agent\data\)");
  EXPECT_EQ(p.DataDir, R"(D:\agent\data)");
  EXPECT_EQ(p.UpdateDir(), R"(D:\agent\data-update)");
  // A relative flag stays relative: ".\d\" cleans to "d".
  EXPECT_EQ(Resolve("cfg.yaml", R"(.\d\)").DataDir, "d");
}

}  // namespace
}  // namespace durev::paths
