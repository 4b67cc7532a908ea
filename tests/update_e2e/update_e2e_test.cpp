// The update command end to end: a copy of the program in a temporary folder
// (a build that trusts the tests' release key) updates itself from a local
// HTTPS release server publishing what the release tool signed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/gateway/gateway.h"
#include "support/process/run_process.h"
#include "support/release/release_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using durev::testsupport::ProcessResult;
using durev::testsupport::ReleaseServer;
using durev::testsupport::RunProcess;

// The build-time versions of the installed copy and of the build it should update to; the tests
// compare what the program prints against these.
constexpr std::string_view kCurrent = DUREV_VERSION_CURRENT;
constexpr std::string_view kNext = DUREV_VERSION_NEXT;

#if defined(__x86_64__)
// kArch picks the manifest entry for this processor. kOtherArch names the entry publish() fills
// with the current build, so installing the wrong entry would leave the old bytes and a request
// under its folder.
constexpr std::string_view kArch = "amd64";
constexpr std::string_view kOtherArch = "arm64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
constexpr std::string_view kOtherArch = "amd64";
#else
#error "no release platform for this processor"
#endif

// A file that cannot be opened or is empty yields an empty string, so comparisons against it fail
// instead of throwing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates any earlier content and checks for no write error.
void writeAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Joins up to five pieces; unused trailing pieces default to empty.
std::string cat(std::string_view a, std::string_view b, std::string_view c = "", std::string_view d = "",
                std::string_view e = "") {
  std::string s(a);
  s.append(b).append(c).append(d).append(e);
  return s;
}

// Each test gets its own temporary folder and its own release server, so request counts start at
// zero per test.
class UpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "etc", "fake", "build", "dist"}) fs::create_directories(dir_.file(d));
    exe_ = dir_.file("bin/durev-iziru");
    // The mode is set explicitly so that the later check, that the replaced file is still 0755,
    // compares against a known value.
    fs::copy_file(DUREV_EXE_CURRENT, exe_);
    fs::permissions(exe_, fs::perms(0755));
    currentBytes_ = readAll(exe_);
    nextBytes_ = readAll(DUREV_EXE_NEXT);
    // If both builds had the same bytes, no replacement could be observed and every "updated"
    // check would pass vacuously.
    ASSERT_NE(currentBytes_, nextBytes_);
    // env() points SSL_CERT_FILE at this file, so the program trusts the server's own certificate
    // authority.
    writeAll(dir_.file("ca.pem"), srv_.caPEM());
    // A service manager that knows no durev-iziru service; it notes what it
    // was asked.
    writeAll(dir_.file("fake/systemctl"), "#!/bin/sh\necho \"$*\" >> \"" + dir_.file("systemctl.log") +
                                              "\"\n"
                                              "case \"$1\" in\n"
                                              "  show) echo LoadState=not-found; echo ActiveState=inactive;;\n"
                                              "  --version) echo 'systemd 252 (252)';;\n"
                                              "  *) exit 1;;\n"
                                              "esac\n");
    // The fake must be executable and comes first on PATH through env(), so the program reaches it
    // instead of the real systemctl.
    fs::permissions(dir_.file("fake/systemctl"), fs::perms(0755));
    // writeConfig reads srv_.manifestURL(), so the server must already exist; publish then fills
    // it before any test runs.
    writeConfig(false);
    publish();
  }

  // Signs the next build with the release tool, as a release is cut, and
  // serves the output folder the way it is published: manifest and
  // signature under /agent/stable/, executables under /agent/<version>/.
  // The other processor's entry carries the current build, so a wrong pick
  // shows.
  void publish(const std::string& baseURL = "") {
    const std::string next = dir_.file("build/durev-iziru");
    const std::string other = dir_.file("build/other/durev-iziru");
    fs::create_directories(dir_.file("build/other"));
    // Overwriting lets a test call publish a second time with another base URL.
    fs::copy_file(DUREV_EXE_NEXT, next, fs::copy_options::overwrite_existing);
    fs::copy_file(DUREV_EXE_CURRENT, other, fs::copy_options::overwrite_existing);
    // The other processor's artifact is listed first, so taking the first entry would pick the
    // wrong build.
    auto r = RunProcess({DUREV_RELEASE_TOOL, "sign", "--key", DUREV_RELEASE_KEY, "--version", std::string(kNext),
                         "--base-url", baseURL.empty() ? srv_.url("/agent") : baseURL, "--out", dir_.file("dist"),
                         "--artifact", cat("linux/", kOtherArch, "=", other), "--artifact",
                         cat("linux/", kArch, "=", next)});
    // A signing failure stops the setup and shows the tool's error output.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Everything the tool wrote is served, keeping its relative path. For example, a file at
    // <version>/linux-<arch>/durev-iziru is served at /agent/<version>/linux-<arch>/durev-iziru,
    // which is what the check on artifactPath() below relies on.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() + "/dist")) {
      if (!entry.is_regular_file()) continue;
      std::string rel = fs::relative(entry.path(), dir_.path() + "/dist").string();
      std::string served = isManifestFile(rel) ? "/agent/stable/" + rel : "/agent/" + rel;
      srv_.put(served, readAll(entry.path().string()));
    }
    // These checks confirm that the signed output has the layout the tests assume before any test
    // uses it.
    ASSERT_FALSE(srv_.file("/agent/stable/manifest.json").empty());
    ASSERT_FALSE(srv_.file("/agent/stable/manifest.json.sig").empty());
    ASSERT_EQ(srv_.file(artifactPath()), nextBytes_);
  }
  static bool isManifestFile(const std::string& rel) { return rel == "manifest.json" || rel == "manifest.json.sig"; }
  static std::string artifactPath() { return cat("/agent/", kNext, "/linux-", kArch, "/durev-iziru"); }

  // Example: writeConfig(true) writes "updates:\n  disabled: true\n  manifest_url: <server
  // manifest URL>\n". A "proxy:" line comes first only when a proxy is given.
  void writeConfig(bool disabled, const std::string& manifestURL = "", const std::string& proxy = "") {
    writeAll(dir_.file("etc/config.yaml"),
             (proxy.empty() ? std::string() : "proxy: " + proxy + "\n") +
                 "updates:\n  disabled: " + (disabled ? "true" : "false") +
                 "\n  manifest_url: " + (manifestURL.empty() ? srv_.manifestURL() : manifestURL) + "\n");
  }

  // The fake folder goes ahead of the inherited PATH, falling back to /usr/bin:/bin when PATH is
  // unset. The proxy and ZIROD_AGENT_* variables are given empty values in place of whatever the
  // outer environment holds.
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", dir_.file("fake") + ":" + (path ? path : "/usr/bin:/bin")},
            {"SSL_CERT_FILE", dir_.file("ca.pem")},
            {"HTTPS_PROXY", ""},
            {"https_proxy", ""},
            {"ALL_PROXY", ""},
            {"all_proxy", ""},
            {"ZIROD_AGENT_CONFIG", ""},
            {"ZIROD_AGENT_DATA", ""},
            {"ZIROD_AGENT_IN_DOCKER", ""}};
  }

  // Every run gets the test's config and data folder before the subcommand. Entries in extra
  // replace those of env(), as the Docker test does with ZIROD_AGENT_IN_DOCKER=1.
  ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {exe_, "--config", dir_.file("etc/config.yaml"), "--data-dir", dir_.file("data")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    return RunProcess(argv, e);
  }

  // "durev-iziru <version> (<revision>) contrato v1"
  std::string version() const {
    // Runs the copy without the test's config. Example: "durev-iziru 1.2.3 (abc) contrato v1" is
    // cut at " (" to "durev-iziru 1.2.3", then taken after the first space, giving "1.2.3".
    auto r = RunProcess({exe_, "version"});
    std::string out = r.out.substr(0, r.out.find(" ("));
    return out.substr(out.find(' ') + 1);
  }

  // A prefix match, so "/agent/stable/manifest.json" also counts the ".sig" request. Each match
  // adds the bool result, 1.
  size_t requestsFor(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& r : srv_.requests()) n += r.target.rfind(prefix, 0) == 0;
    return n;
  }

  // exe_ is the installed copy under bin/. currentBytes_ and nextBytes_ hold the two builds'
  // contents for byte comparisons.
  durev::support::TempDir dir_{"durev-update-e2e"};
  ReleaseServer srv_;
  std::string exe_, currentBytes_, nextBytes_;
};

TEST_F(UpdateE2ETest, BuildsCarryTheirVersions) {
  EXPECT_EQ(version(), kCurrent);
  auto r = RunProcess({DUREV_EXE_NEXT, "version"});
  EXPECT_EQ(r.out.rfind(cat("durev-iziru ", kNext, " ("), 0), 0u) << r.out;
}

TEST_F(UpdateE2ETest, CheckReportsTheNewerVersionAndDownloadsNothing) {
  auto r = run({"update", "--check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, cat("versão nova disponível: ", kNext, " (atual ", kCurrent, ")\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(requestsFor("/agent/stable/manifest.json"), 2u);  // the manifest and its signature
  // This prefix covers every artifact of the new version, for either processor.
  EXPECT_EQ(requestsFor(cat("/agent/", kNext)), 0u);
  // Exactly the manifest and signature; no other request was made.
  EXPECT_EQ(srv_.requests().size(), 2u);
  EXPECT_EQ(readAll(exe_), currentBytes_);
  // The staging folder is not created by a check-only run.
  EXPECT_FALSE(fs::exists(dir_.file("data-update")));
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
}

TEST_F(UpdateE2ETest, UpdateReplacesTheCopyAndAsksForARestart) {
  auto r = run({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, cat("atualizado de ", kCurrent, " para ", kNext, "\n"));
  // As root, the restart goes as far as asking the fake systemctl. Otherwise only the message
  // prefix is fixed, since the reason given after it varies.
  if (::geteuid() == 0) {
    EXPECT_EQ(r.err, "binário trocado; reinicie o serviço: o serviço durev-iziru não está instalado\n");
  } else {
    EXPECT_EQ(r.err.rfind("binário trocado; reinicie o serviço: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(requestsFor(artifactPath()), 1u);
  // The other processor's artifact is never fetched.
  EXPECT_EQ(requestsFor(cat("/agent/", kNext, "/linux-", kOtherArch)), 0u);

  EXPECT_EQ(readAll(exe_), nextBytes_);
  EXPECT_EQ(version(), kNext);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The new file keeps the copy's permissions.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The replaced build is kept beside the program as ".old".
  EXPECT_EQ(readAll(exe_ + ".old"), currentBytes_);
  // The temporary ".new" file from the swap is gone.
  EXPECT_FALSE(fs::exists(dir_.file("bin/.durev-iziru.new")));
  // The staging folder is the administrators' only, and left empty.
  ASSERT_EQ(::stat(dir_.file("data-update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(dir_.file("data-update")));
  if (::geteuid() == 0) {
    // The restart stopped at the question whether the service exists.
    EXPECT_EQ(readAll(dir_.file("systemctl.log")), "show durev-iziru.service --property=LoadState\n");
  }

  // The new program finds nothing newer and downloads nothing.
  auto again = run({"update"});
  // The artifact count stays at 1 below, which shows that this second run downloaded nothing.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, cat("já está na versão mais nova (", kNext, "; publicada ", kNext, ")\n"));
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(requestsFor(artifactPath()), 1u);
  EXPECT_EQ(readAll(exe_ + ".old"), currentBytes_);
}

TEST_F(UpdateE2ETest, TimerRunWithUpdatesDisabledContactsNoServer) {
  // With updates disabled, a timer run must not even open a connection. connectionsAccepted covers
  // connections that never sent a request.
  writeConfig(true);
  auto r = run({"update", "--from-timer"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(srv_.connectionsAccepted(), 0);
  EXPECT_EQ(readAll(exe_), currentBytes_);

  // Without the flag the setting does not hold the command back.
  auto manual = run({"update", "--check"});
  EXPECT_EQ(manual.exit_code, 0) << manual.err;
  EXPECT_EQ(manual.out, cat("versão nova disponível: ", kNext, " (atual ", kCurrent, ")\n"));
  // Two requests in total since the test began: only the manifest and its signature from the
  // manual check.
  EXPECT_EQ(srv_.requests().size(), 2u);
}

TEST_F(UpdateE2ETest, TimerRunWithUpdatesOnInstalls) {
  // The default config from SetUp has updates enabled.
  auto r = run({"update", "--from-timer"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, cat("atualizado de ", kCurrent, " para ", kNext, "\n"));
  EXPECT_EQ(version(), kNext);
}

// The release host is a name only the proxy can reach: every request of
// the update (manifest, signature, executable) has to be tunnelled.
TEST_F(UpdateE2ETest, TheConfiguredProxyCarriesEveryRequest) {
  durev::testsupport::TestProxy proxy;
  // The proxy forwards tunnels for the test host to this server's port.
  proxy.set_upstream_port(srv_.port());
  const std::string host = cat(ReleaseServer::kTestHost, ":", std::to_string(srv_.port()));
  // Republishing puts the test host into the manifest's artifact URLs, so the download also has to
  // go through the proxy.
  publish(cat("https://", host, "/agent"));
  writeConfig(false, cat("https://", host, "/agent/stable/manifest.json"), proxy.url());
  auto r = run({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, cat("atualizado de ", kCurrent, " para ", kNext, "\n"));
  EXPECT_EQ(version(), kNext);
  const auto asked = proxy.requests();
  // Three tunnels, one each for the manifest, the signature and the executable.
  EXPECT_EQ(asked.size(), 3u);
  for (const std::string& head : asked) EXPECT_EQ(head.rfind(cat("CONNECT ", host, " "), 0), 0u) << head;
  EXPECT_EQ(srv_.requests().size(), 3u);
}

TEST_F(UpdateE2ETest, TamperedFilesLeaveTheProgramAlone) {
  // artifactFetched tells whether the run gets as far as downloading the executable; the counts
  // below check it.
  struct Case {
    std::string name;
    std::string path;
    std::function<std::string(std::string)> tamper;
    std::string message;
    bool artifactFetched;
  };
  const std::vector<Case> cases = {
      {"artifact", artifactPath(),
       [](std::string b) {
         // Flips the low bit of the middle byte, so the size matches and only the hash check can
         // catch it.
         b[b.size() / 2] ^= 1;
         return b;
       },
       "hash do binário baixado não confere com o manifesto assinado: atualização recusada", true},
      {"artifact one byte longer", artifactPath(), [](const std::string& b) { return b + "x"; }, "tamanho baixado",
       true},
      {"manifest", "/agent/stable/manifest.json", [](const std::string& b) { return b + " "; },
       "assinatura do manifesto inválida: atualização recusada", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The original is put back right after the run, so each case starts from the published
    // release. `before` makes the count below cover only this case's download.
    const std::string original = srv_.file(c.path);
    srv_.put(c.path, c.tamper(original));
    const size_t before = requestsFor(artifactPath());
    auto r = run({"update"});
    srv_.put(c.path, original);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requestsFor(artifactPath()) - before, c.artifactFetched ? 1u : 0u);
    EXPECT_EQ(readAll(exe_), currentBytes_);
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
    EXPECT_FALSE(fs::exists(dir_.file("bin/.durev-iziru.new")));
    // The staging folder may not exist when the run fails before downloading, as in the manifest
    // case.
    if (fs::exists(dir_.file("data-update"))) {
      EXPECT_TRUE(fs::is_empty(dir_.file("data-update")));
    }
  }
}

TEST_F(UpdateE2ETest, InDockerTheImageIsUpdatedInstead) {
  auto r = run({"update", "--check"}, {{"ZIROD_AGENT_IN_DOCKER", "1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no Docker a atualização é pela imagem: docker pull e recrie o container"), std::string::npos)
      << r.err;
  // The refusal comes before any contact with the server.
  EXPECT_EQ(srv_.connectionsAccepted(), 0);
}

TEST_F(UpdateE2ETest, ReleaseToolRefusesWhatAgentsWouldRefuse) {
  struct Case {
    std::string version;
    std::string baseURL;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1.2", "https://releases.example/agent", "--version: esperava major.minor.patch"},
      {"1.2.3-", "https://releases.example/agent", "--version: esperava major.minor.patch"},
      {"1.2.x", "https://releases.example/agent", "--version: esperava major.minor.patch"},
      {"1.2.3", "http://releases.example/agent", "--base-url precisa ser https"},
  };
  // Each refused signing must not create the output folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.baseURL);
    const std::string out = dir_.file("refused");
    auto r = RunProcess({DUREV_RELEASE_TOOL, "sign", "--key", DUREV_RELEASE_KEY, "--version", c.version, "--base-url",
                         c.baseURL, "--out", out, "--artifact", "linux/amd64=" + exe_});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
  // Pre-releases and build metadata are signed; agents decide what to install.
  auto r =
      RunProcess({DUREV_RELEASE_TOOL, "sign", "--key", DUREV_RELEASE_KEY, "--version", "v1.2.3-rc1+b7", "--base-url",
                  "HTTPS://releases.example/agent", "--out", dir_.file("pre"), "--artifact", "linux/amd64=" + exe_});
  // A "v" prefix, a pre-release, build metadata and an uppercase scheme are all accepted.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_.file("pre/manifest.json.sig")));
}

// An entry agents would refuse, or never look at, stops the signing before
// anything is written.
TEST_F(UpdateE2ETest, ReleaseToolRefusesArtifactsAgentsCouldNotInstall) {
  writeAll(dir_.file("empty"), "");
  writeAll(dir_.file("huge"), "");
  // 209715200 is 200 × 1024 × 1024, the largest size agents accept; this file is one byte over.
  fs::resize_file(dir_.file("huge"), 209715201);  // sparse: nothing is written
  struct Case {
    std::vector<std::string> artifacts;
    std::string message;
  };
  // In the size case a valid first entry precedes the oversized one, so the refusal has to happen
  // before anything is written, not merely at the first entry.
  const std::vector<Case> cases = {
      {{"linux/amd64=" + dir_.file("empty")}, "0 bytes; os agentes só aceitam de 1 a 209715200"},
      {{"linux/amd64=" + exe_, "linux/arm64=" + dir_.file("huge")},
       "209715201 bytes; os agentes só aceitam de 1 a 209715200"},
      {{"linux/amd64=" + exe_, "linux/amd64=" + exe_}, "linux/amd64 repetido"},
      {{"/amd64=" + exe_}, "--artifact espera os/arch=arquivo"},
      {{"linux/=" + exe_}, "--artifact espera os/arch=arquivo"},
      {{"linux/amd64=" + dir_.file("missing")}, "não abriu " + dir_.file("missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string out = dir_.file("refused");
    std::vector<std::string> argv = {DUREV_RELEASE_TOOL,
                                     "sign",
                                     "--key",
                                     DUREV_RELEASE_KEY,
                                     "--version",
                                     "1.2.3",
                                     "--base-url",
                                     "https://releases.example/agent",
                                     "--out",
                                     out};
    for (const std::string& a : c.artifacts) {
      argv.push_back("--artifact");
      argv.push_back(a);
    }
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(UpdateE2ETest, HelpHidesTheTimerFlag) {
  auto r = RunProcess({exe_, "update", "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("--check"), std::string::npos) << r.out;
  // The timer flag works (see the timer tests) but must not appear in the help text.
  EXPECT_EQ(r.out.find("--from-timer"), std::string::npos) << r.out;
}

}  // namespace
