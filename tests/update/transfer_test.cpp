/*
 * Tests the updater's network and install steps. Fetch gets a manifest and its .sig over HTTPS and
 * verifies them, Pick chooses an artifact, Download streams it into a staging folder, and Apply
 * swaps it in for the executable. TransferTest runs against a local release server that publishes
 * one signed release under a key pair made for each test. It pins exact error texts, the requests
 * the server receives, and that a failed download leaves the staging folder empty. ApplyTest works
 * on files in a temporary directory and injects rename failures through applyWith.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "release.h"
#include "support/release/release_server.h"
#include "support/temp_dir.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace durev::update {
namespace {

namespace fs = std::filesystem;
using testsupport::ReleaseServer;

// A file that cannot be opened yields an empty string, because nothing is extracted from the
// failed stream.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
// Uses the error_code overload, so a missing directory gives an empty list instead of throwing.
// entries(staging()).empty() therefore also holds when the folder was never created.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  // Generates a fresh signing key, trusts only the server's CA, and turns off environment proxies.
  // It then publishes version 1.2.0 with one linux/amd64 binary of 200003 bytes (200000 plus
  // three).
  TransferTest() {
    key_ = *release::NewKeyPair();
    client_.HTTP.RootCAsPEM = srv_.caPEM();
    client_.HTTP.EnvProxy = false;
    client_.UserAgent = "durev-iziru/test";
    verifier_ = Ed25519Verifier(*ParseKeys(key_.PublicB64));
    binary_ = std::string(200000, 'b') + "fim";
    srv_.publish(key_.PrivatePEM, "1.2.0", {{"linux", "amd64", binary_}});
  }
  // Runs the full Fetch and Pick so tests start from the artifact the signed manifest describes,
  // with its URL, size and digest.
  Artifact artifact() {
    auto m = Fetch(Context::Background(), client_, srv_.manifestURL(), verifier_);
    EXPECT_TRUE(m.ok()) << m.error().text();
    auto a = m->Pick("linux", "amd64");
    EXPECT_TRUE(a.ok());
    return *a;
  }
  // Path of the staging folder inside the temp dir. Download creates it, and a later test checks
  // its mode.
  std::string staging() const { return dir_.file("data-update"); }

  ReleaseServer srv_;
  release::KeyPair key_;
  Client client_;
  Ed25519Verifier verifier_;
  std::string binary_;
  support::TempDir dir_{"durev-update"};
};

TEST_F(TransferTest, FetchVerifiesWhatTheReleaseToolSigned) {
  auto m = Fetch(Context::Background(), client_, srv_.manifestURL(), verifier_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Version, "1.2.0");
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/agent/stable/manifest.json");
  EXPECT_EQ(reqs[1].target, "/agent/stable/manifest.json.sig");
  EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "durev-iziru/test");
}

// Each put or fail changes the server for the steps after it. An empty URL fails before any
// request. One changed byte in either the manifest or the signature file is reported as an invalid
// signature. A missing signature file gets its own message naming the .sig URL.
TEST_F(TransferTest, FetchFailures) {
  EXPECT_EQ(Fetch(Context::Background(), client_, "", verifier_).error().text(),
            "endereço do manifesto de atualização não configurado");

  const std::string url = srv_.manifestURL();
  std::string good = srv_.file("/agent/stable/manifest.json");
  srv_.put("/agent/stable/manifest.json", good + " ");
  EXPECT_EQ(Fetch(Context::Background(), client_, url, verifier_).error().text(),
            "assinatura do manifesto inválida: atualização recusada");
  srv_.put("/agent/stable/manifest.json", good);
  srv_.put("/agent/stable/manifest.json.sig", "x" + srv_.file("/agent/stable/manifest.json.sig"));
  EXPECT_EQ(Fetch(Context::Background(), client_, url, verifier_).error().text(),
            "assinatura do manifesto inválida: atualização recusada");

  srv_.fail("/agent/stable/manifest.json.sig", 404);
  EXPECT_EQ(Fetch(Context::Background(), client_, url, verifier_).error().text(),
            "manifesto sem assinatura: GET " + url + ".sig: HTTP 404");
  // The .sig route is still failing at this point. The manifest's 503 is what gets reported,
  // because the manifest is requested before the signature.
  srv_.fail("/agent/stable/manifest.json", 503);
  EXPECT_EQ(Fetch(Context::Background(), client_, url, verifier_).error().text(), "GET " + url + ": HTTP 503");
}

// kMaxManifest admits exactly 1048576 bytes. One more byte is refused with a size message, while
// the exact size comes back whole.
TEST_F(TransferTest, GetLimitsAndPlainHTTP) {
  const std::string url = srv_.url("/big");
  srv_.put("/big", std::string(1048577, 'x'));
  EXPECT_EQ(get(Context::Background(), client_, url, kMaxManifest).error().text(),
            "GET " + url + ": resposta grande demais");
  srv_.put("/big", std::string(1048576, 'x'));
  auto exact = get(Context::Background(), client_, url, kMaxManifest);
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->size(), 1048576u);
  // Only https is spoken.
  std::string plain = "http://" + url.substr(8);
  auto r = get(Context::Background(), client_, plain, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().text(), "GET " + plain + ": ")) << r.error().text();
}

// The caller's 200 ms context deadline cuts off a stalled manifest response, and the error still
// matches ErrDeadlineExceeded.
TEST_F(TransferTest, GetStopsWhenTheContextEnds) {
  srv_.stall("/agent/stable/manifest.json");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = Fetch(ctx, client_, srv_.manifestURL(), verifier_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().text();
}

// Here there is no context deadline, and client_.Timeout of 300 ms alone ends both a stalled
// manifest request and a stalled download. The artifact is fetched before the stalls are
// installed. The failed download leaves no partial file in staging.
TEST_F(TransferTest, TheRequestLimitEndsAStalledTransfer) {
  client_.Timeout = std::chrono::milliseconds(300);
  Artifact a = artifact();
  srv_.stall("/agent/stable/manifest.json");
  srv_.stall("/agent/1.2.0/linux-amd64/durev-iziru");
  auto m = Fetch(Context::Background(), client_, srv_.manifestURL(), verifier_);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(HasPrefix(m.error().text(), "GET " + srv_.manifestURL() + ": ")) << m.error().text();
  auto d = Download(Context::Background(), client_, a, staging());
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(HasPrefix(d.error().text(), "download: ")) << d.error().text();
  EXPECT_TRUE(entries(staging()).empty());
}

// Both routes answer 302 pointing at copies under /elsewhere. Fetch and Download fail with that
// status, staging stays empty, and the server never sees a request for /elsewhere.
TEST_F(TransferTest, RedirectsAreNotFollowed) {
  Artifact a = artifact();
  srv_.put("/elsewhere/manifest.json", srv_.file("/agent/stable/manifest.json"));
  srv_.put("/elsewhere/durev-iziru", binary_);
  srv_.redirect("/agent/stable/manifest.json", srv_.url("/elsewhere/manifest.json"));
  srv_.redirect("/agent/1.2.0/linux-amd64/durev-iziru", srv_.url("/elsewhere/durev-iziru"));
  EXPECT_EQ(Fetch(Context::Background(), client_, srv_.manifestURL(), verifier_).error().text(),
            "GET " + srv_.manifestURL() + ": HTTP 302");
  auto d = Download(Context::Background(), client_, a, staging());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "download: HTTP 302");
  EXPECT_TRUE(entries(staging()).empty());
  for (const auto& r : srv_.requests()) EXPECT_FALSE(HasPrefix(r.target, "/elsewhere")) << r.target;
}

// A client whose only root is an unrelated CA fails during TLS, so the server records no request
// at all.
TEST_F(TransferTest, OnlyTheClientsRootsAreTrusted) {
  Client other = client_;
  other.HTTP.RootCAsPEM = testsupport::TestCA::Generate("another CA").certPEM();
  auto m = Fetch(Context::Background(), other, srv_.manifestURL(), verifier_);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(HasPrefix(m.error().text(), "GET " + srv_.manifestURL() + ": ")) << m.error().text();
  EXPECT_TRUE(srv_.requests().empty());
}

// The returned path is a durev-iziru-*.download file directly inside staging and holds the exact
// bytes. The staging folder itself has mode 0700.
TEST_F(TransferTest, DownloadStreamsIntoTheProtectedFolder) {
  Artifact a = artifact();
  auto path = Download(Context::Background(), client_, a, staging());
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(staging()));
  std::string name = fs::path(*path).filename().string();
  EXPECT_TRUE(HasPrefix(name, "durev-iziru-") && HasSuffix(name, ".download")) << name;
  EXPECT_EQ(readAll(*path), binary_);
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The manifest digest is compared without regard to the case of the hex letters.
TEST_F(TransferTest, DownloadAcceptsCapitalDigest) {
  Artifact a = artifact();
  a.SHA256 = ToUpperASCII(a.SHA256);
  auto path = Download(Context::Background(), client_, a, staging());
  ASSERT_TRUE(path.ok()) << path.error().text();
}

// Each case rewrites what the server returns for the binary and expects one exact refusal with
// staging empty afterwards. Cases work on a copy of the artifact. The "much more" case reports
// size+1 just like "one byte more", so reading stops one byte past the manifest size: with 200003
// expected, both report 200004.
TEST_F(TransferTest, DownloadRefusalsLeaveNothingBehind) {
  Artifact a = artifact();
  const std::string path = "/agent/1.2.0/linux-amd64/durev-iziru";
  struct Case {
    std::string name;
    std::function<void(Artifact&)> prepare;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one byte more", [&](Artifact&) { srv_.put(path, binary_ + "X"); },
       "tamanho baixado " + std::to_string(binary_.size() + 1) + " diferente do manifesto " +
           std::to_string(binary_.size())},
      {"much more", [&](Artifact&) { srv_.put(path, binary_ + std::string(100000, 'X')); },
       "tamanho baixado " + std::to_string(binary_.size() + 1) + " diferente do manifesto " +
           std::to_string(binary_.size())},
      {"one byte less", [&](Artifact&) { srv_.put(path, binary_.substr(1)); },
       "tamanho baixado " + std::to_string(binary_.size() - 1) + " diferente do manifesto " +
           std::to_string(binary_.size())},
      {"tampered", [&](Artifact&) { srv_.put(path, "X" + binary_.substr(1)); },
       "hash do binário baixado não confere com o manifesto assinado: atualização recusada"},
      {"server error", [&](Artifact&) { srv_.fail(path, 500); }, "download: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Artifact art = a;
    c.prepare(art);
    auto r = Download(Context::Background(), client_, art, staging());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(entries(staging()).empty());
  }
}

// A body stalled past a 300 ms context deadline gives a download-prefixed error that still matches
// ErrDeadlineExceeded through wrapping, and the partial file is removed.
TEST_F(TransferTest, DownloadCancelledMidBodyRemovesItsFile) {
  Artifact a = artifact();
  srv_.stall("/agent/1.2.0/linux-amd64/durev-iziru");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = Download(ctx, client_, a, staging());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().text(), "download: ")) << r.error().text();
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(entries(staging()).empty());
}

// With a regular file where the staging folder should be, Download fails before requesting the
// binary. The only two requests are the ones made by the Fetch inside artifact().
TEST_F(TransferTest, DownloadRefusesAStagingPathThatIsAFile) {
  writeAll(staging(), "x");
  auto r = Download(Context::Background(), client_, artifact(), staging());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(srv_.requests().size() == 2u) << "no download was attempted";
}

class ApplyTest : public ::testing::Test {
 protected:
  // Sets up an executable with mode 0755 and a downloaded file whose SHA-256 is precomputed for
  // Apply's digest check.
  ApplyTest() {
    exe_ = dir_.file("durev-iziru");
    writeAll(exe_, "velho");
    ::chmod(exe_.c_str(), 0755);
    fresh_ = dir_.file("fresh.download");
    writeAll(fresh_, "novo binário");
    sha_ = release::Sha256Hex("novo binário");
  }
  support::TempDir dir_{"durev-apply"};
  std::string exe_, fresh_, sha_;
};

// Apply puts the new content in place and moves the previous executable to .old, replacing an
// existing .old. It removes a leftover .durev-iziru.new, keeps mode 0755 and accepts an upper-case
// digest.
TEST_F(ApplyTest, SwapsKeepingTheOldFile) {
  writeAll(exe_ + ".old", "antigo");
  writeAll(dir_.file(".durev-iziru.new"), "sobra");
  ASSERT_FALSE(Apply(fresh_, exe_, ToUpperASCII(sha_)));
  EXPECT_EQ(readAll(exe_), "novo binário");
  EXPECT_EQ(readAll(exe_ + ".old"), "velho");
  EXPECT_FALSE(fs::exists(dir_.file(".durev-iziru.new")));
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The mismatch is found in the copy made to prepare the new file, before any rename. The
// executable is untouched, and neither .old nor .new is left.
TEST_F(ApplyTest, WrongDigestLeavesTheExecutableUntouched) {
  Error err = Apply(fresh_, exe_, std::string(64, '0'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "não preparou o binário novo em " + dir_.path() +
                            ": o binário copiado não confere com o hash do manifesto assinado");
  EXPECT_EQ(readAll(exe_), "velho");
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  EXPECT_FALSE(fs::exists(dir_.file(".durev-iziru.new")));
}

// The error names the executable's directory and the source path that could not be opened.
TEST_F(ApplyTest, MissingSourceIsReported) {
  Error err = Apply(dir_.file("nada"), exe_, sha_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasPrefix(err.text(), "não preparou o binário novo em " + dir_.path() + ": abrir " + dir_.file("nada")))
      << err.text();
}

TEST_F(ApplyTest, FailedFinalRenameRestoresTheExecutable) {
  int calls = 0;
  Error err = applyWith(fresh_, exe_, sha_, [&](const std::string& from, const std::string& to) {
    if (++calls == 2) return Error::New("disco cheio");
    return renameFile(from, to);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "não trocou " + exe_ + ": disco cheio");
  EXPECT_EQ(readAll(exe_), "velho");
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  EXPECT_FALSE(fs::exists(dir_.file(".durev-iziru.new")));
}

// When the very first rename fails, the executable keeps its content and the .new file prepared
// before that rename is removed.
TEST_F(ApplyTest, FailedFirstRenameTouchesNothing) {
  Error err =
      applyWith(fresh_, exe_, sha_, [](const std::string&, const std::string&) { return Error::New("negado"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "não renomeou " + exe_ + ": negado");
  EXPECT_EQ(readAll(exe_), "velho");
  EXPECT_FALSE(fs::exists(dir_.file(".durev-iziru.new")));
}

}  // namespace
}  // namespace durev::update
