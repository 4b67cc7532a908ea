/*
 * Checks the native Resolve against the real process environment on a POSIX system. It covers the
 * defaults when ZIROD_AGENT_CONFIG and ZIROD_AGENT_DATA are absent, environment values cleaned of
 * repeated and trailing slashes, flags taking precedence, and an empty variable counting as unset.
 * The fixture saves and clears both variables before each test, then puts back or removes each one
 * afterwards, so every test starts from the same state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "paths/paths.h"

namespace durev::paths {
namespace {

// The real environment on this system.
class NativeResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZIROD_AGENT_CONFIG", "ZIROD_AGENT_DATA"}) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, not as an empty string, so TearDown can tell
      // "remove it" from "set it to empty".
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(NativeResolveTest, DefaultsEnvAndFlags) {
  Paths p = Resolve("", "");
  EXPECT_EQ(p.ConfigFile, "/etc/zirod-agent/config.yaml");
  EXPECT_EQ(p.DataDir, "/var/lib/zirod-agent/data");
  EXPECT_EQ(p.CredentialFile(), "/var/lib/zirod-agent/data/agent.json");
  EXPECT_EQ(p.StatusFile(), "/var/lib/zirod-agent/data/status.json");
  EXPECT_EQ(p.LogDir(), "/var/lib/zirod-agent/data/logs");
  EXPECT_EQ(p.UpdateDir(), "/var/lib/zirod-agent/data-update");

  // Resolve cleans the trailing slash off, so the update folder becomes the sibling
  // "/srv/agent/data-update" rather than a folder inside the data folder.
  setenv("ZIROD_AGENT_DATA", "/srv/agent/data/", 1);
  setenv("ZIROD_AGENT_CONFIG", "/srv/agent//config.yaml", 1);
  p = Resolve("", "");
  EXPECT_EQ(p, (Paths{"/srv/agent/config.yaml", "/srv/agent/data"}));
  EXPECT_EQ(p.UpdateDir(), "/srv/agent/data-update");

  // Non-empty flags win although both variables are still set, and "./d/" cleans to the relative
  // "d" without being made absolute.
  p = Resolve("cfg.yaml", "./d/");
  EXPECT_EQ(p, (Paths{"cfg.yaml", "d"}));

  // Set but empty counts the same as unset, so the default data folder comes back.
  setenv("ZIROD_AGENT_DATA", "", 1);
  EXPECT_EQ(Resolve("", "").DataDir, "/var/lib/zirod-agent/data");
}

}  // namespace
}  // namespace durev::paths
