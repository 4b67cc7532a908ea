/*
 * Tests the offline update trust checks. ParseKeys turns a comma-separated list of base64 public
 * keys into raw keys, and Ed25519Verifier accepts a signature from any of them. VerifyManifest
 * checks the signature before parsing anything, then validates fields in a fixed order against a
 * fixed current time. Pick selects and checks one artifact, and Newer with parseSemver compares
 * versions. Signatures come from the release tool's Sign, using one of two key pairs created once
 * per process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "release.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace durev::update {
namespace {

// Two key pairs shared by every test through keys(). The function-local static generates them
// once, on first use.
struct Keys {
  release::KeyPair a = *release::NewKeyPair();
  release::KeyPair b = *release::NewKeyPair();
};
const Keys& keys() {
  static const Keys k;
  return k;
}

Ed25519Verifier verifierFor(const std::string& pub) { return Ed25519Verifier(*ParseKeys(pub)); }

// Signs with key a unless another private key is given. The result is base64 text ending in a line
// feed.
std::string sign(const std::string& bytes, const std::string& pem = keys().a.PrivatePEM) {
  return *release::Sign(pem, bytes);
}

// Fixed current time passed to VerifyManifest, so expiry results do not depend on the clock.
const Time kNow = *ParseRFC3339("2026-12-14T12:00:00Z");

// Spaces and tabs around each key are trimmed, and empty pieces between or after commas are
// skipped. A list of only separators parses to zero keys instead of an error.
TEST(ParseKeys, SplitsTrimsAndSkipsEmptyPieces) {
  auto ks = ParseKeys(" " + keys().a.PublicB64 + " ,, \t" + keys().b.PublicB64 + ",");
  ASSERT_TRUE(ks.ok()) << ks.error().text();
  ASSERT_EQ(ks->size(), 2u);
  EXPECT_EQ(Base64Std((*ks)[0]), keys().a.PublicB64);
  auto none = ParseKeys(" , ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Each key must be valid base64 of exactly 32 bytes, so 31 and 33 both fail. A single bad entry
// fails the whole list with the same message.
TEST(ParseKeys, RefusesBadBase64AndWrongLength) {
  for (const std::string& bad : {std::string("not base64!"), Base64Std(std::string(31, 'x')),
                                 Base64Std(std::string(33, 'x')), keys().a.PublicB64 + ",abc"}) {
    auto ks = ParseKeys(bad);
    ASSERT_FALSE(ks.ok()) << bad;
    EXPECT_EQ(ks.error().text(), "chave pública de atualização inválida");
  }
}

TEST(Ed25519Verifier, NoKeysWrongLengthAndAnyKeyInOrder) {
  const std::string msg = "manifesto";
  // The first 88 base64 characters decode to the 64-byte signature, leaving out the trailing line
  // feed.
  const std::string sig = *Base64StdDecode(sign(msg).substr(0, 88));
  EXPECT_EQ(Ed25519Verifier().Verify(msg, sig).text(),
            "este build não tem chave pública de atualização: atualização automática desligada");
  // With keys b then a, the signature made by a still verifies, so every key is tried in turn. A
  // wrong key, a changed message or a 63-byte signature each give the invalid-signature message.
  auto both = Ed25519Verifier(*ParseKeys(keys().b.PublicB64 + "," + keys().a.PublicB64));
  EXPECT_FALSE(both.Verify(msg, sig));
  EXPECT_EQ(verifierFor(keys().b.PublicB64).Verify(msg, sig).text(),
            "assinatura do manifesto inválida: atualização recusada");
  EXPECT_EQ(verifierFor(keys().a.PublicB64).Verify(msg + "x", sig).text(),
            "assinatura do manifesto inválida: atualização recusada");
  EXPECT_EQ(verifierFor(keys().a.PublicB64).Verify(msg, sig.substr(0, 63)).text(),
            "assinatura do manifesto inválida: atualização recusada");
}

// Builds a manifest with fixed schema, product, version and one linux/amd64 artifact. fields goes
// just before artifacts and must end with a comma.
std::string manifest(const std::string& fields) {
  return R"({"schema":1,"product":"durev-iziru","version":"1.2.0",)" + fields +
         R"("artifacts":[{"os":"linux","arch":"amd64","url":"https://h/x","sha256":")" + std::string(64, 'a') +
         R"(","size":10}]})";
}
const std::string kGoodTimes =
    R"("channel":"stable","releasedAt":"2026-12-01T00:00:00Z","expiresAt":"2027-03-01T00:00:00Z",)";

// Unknown keys, nested values included, are ignored. Whitespace around the signature file, such as
// leading spaces and a trailing CR LF, is trimmed before decoding.
TEST(VerifyManifest, AcceptsSignedManifestIgnoringUnknownKeysAndTrailingLineEnd) {
  std::string m = manifest(kGoodTimes + R"("extra":{"nested":[1,2]},"notes":"x",)");
  auto v = verifierFor(keys().a.PublicB64);
  std::string sig = sign(m);  // ends with a line feed
  ASSERT_EQ(sig.back(), '\n');
  auto got = VerifyManifest(m, "  " + sig + "\r\n", v, kNow);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Version, "1.2.0");
  EXPECT_EQ(got->Channel, "stable");
  ASSERT_EQ(got->Artifacts.size(), 1u);
  EXPECT_EQ(got->Artifacts[0].Size, 10);
}

// The signature file must decode to exactly 64 bytes. 63 bytes, 65 bytes, non-base64 text and
// empty input all give the same message.
TEST(VerifyManifest, SignatureFilesOfWrongLengthOrNotBase64AreRefused) {
  std::string m = manifest(kGoodTimes);
  auto v = verifierFor(keys().a.PublicB64);
  std::string raw = *Base64StdDecode(sign(m).substr(0, 88));
  for (const std::string& file :
       {Base64Std(raw.substr(0, 63)), Base64Std(raw + "x"), std::string("!!!"), std::string("")}) {
    auto got = VerifyManifest(m, file, v, kNow);
    ASSERT_FALSE(got.ok()) << file;
    EXPECT_EQ(got.error().text(), "assinatura do manifesto inválida: atualização recusada");
  }
}

// Both calls fail before any JSON parsing. A bad signature over unreadable JSON reports the
// signature, and a verifier without keys reports the missing key even though the signature matches
// the bytes.
TEST(VerifyManifest, NothingIsParsedBeforeTheSignature) {
  // Unreadable JSON with a bad signature reports the signature.
  auto v = verifierFor(keys().a.PublicB64);
  auto got = VerifyManifest("{not json", sign("other"), v, kNow);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "assinatura do manifesto inválida: atualização recusada");
  auto none = VerifyManifest("{}", sign("{}"), Ed25519Verifier(), kNow);
  EXPECT_EQ(none.error().text(), "este build não tem chave pública de atualização: atualização automática desligada");
}

// Each manifest is signed over itself, so only the field checks can fail. The cases show the order
// of checks: schema and product together, then version, channel, presence of expiresAt, the span
// from releasedAt, and expiry against kNow. A missing schema prints as v0 and missing strings
// print empty. An expected text ending in a space is matched as a prefix, because the parser's
// message varies.
TEST(VerifyManifest, RefusalsInOrder) {
  const std::string art = R"("artifacts":[])";
  struct Case {
    std::string json;
    std::string want;  // empty: accepted
  };
  // Boundaries: a span of exactly 180 days passes and 181 fails, and a missing releasedAt fails
  // the span check. expiresAt equal to kNow still passes, while one second earlier fails. A
  // leading v and pre-release or build suffixes are accepted in the manifest version.
  const std::vector<Case> cases = {
      {"{not json", "manifesto ilegível: "},
      {R"({"schema":2,"product":"durev-iziru","version":"1.2.0"})",
       "manifesto de outro produto ou formato (durev-iziru v2)"},
      {R"({"schema":1,"product":"outro","version":"1.2.0"})", "manifesto de outro produto ou formato (outro v1)"},
      {R"({"version":"1.2.0"})", "manifesto de outro produto ou formato ( v0)"},
      {R"({"schema":1,"product":"durev-iziru","version":"1.2"})", "versão inválida no manifesto: \"1.2\""},
      {R"({"schema":1,"product":"durev-iziru"})", "versão inválida no manifesto: \"\""},
      {R"({"schema":1,"product":"durev-iziru","version":"1.2.0","releasedAt":"2026-12-01T00:00:00Z","expiresAt":"2027-01-01T00:00:00Z"})",
       "manifesto do canal \"\", o agente segue \"stable\": atualização recusada"},
      {R"({"schema":1,"product":"durev-iziru","version":"1.2.0","channel":"beta"})",
       "manifesto do canal \"beta\", o agente segue \"stable\": atualização recusada"},
      {R"({"schema":1,"product":"durev-iziru","version":"1.2.0","channel":"stable","releasedAt":"2026-12-01T00:00:00Z"})",
       "manifesto sem validade (expiresAt): atualização recusada"},
      {R"({"schema":1,"product":"durev-iziru","version":"1.2.0","channel":"stable","expiresAt":"2027-01-01T00:00:00Z"})",
       "manifesto com validade acima de 180 dias: atualização recusada"},
      // 2026-12-01 + 180 days = 2027-05-30; 181 days = 2027-05-31.
      {R"({"schema":1,"product":"durev-iziru","version":"1.2.0","channel":"stable","releasedAt":"2026-12-01T00:00:00Z","expiresAt":"2027-05-30T00:00:00Z"})",
       ""},
      {R"({"schema":1,"product":"durev-iziru","version":"1.2.0","channel":"stable","releasedAt":"2026-12-01T00:00:00Z","expiresAt":"2027-05-31T00:00:00Z"})",
       "manifesto com validade acima de 180 dias: atualização recusada"},
      {R"({"schema":1,"product":"durev-iziru","version":"1.2.0","channel":"stable","releasedAt":"2026-12-01T00:00:00Z","expiresAt":"2026-12-14T11:59:59Z"})",
       "manifesto expirado: atualização recusada"},
      // expiresAt before releasedAt passes the span rule; releasedAt in the future is not compared with now.
      {R"({"schema":1,"product":"durev-iziru","version":"1.2.0","channel":"stable","releasedAt":"2027-06-01T00:00:00Z","expiresAt":"2027-01-01T00:00:00Z"})",
       ""},
      {R"({"schema":1,"product":"durev-iziru","version":"v1.2.0-rc1+b","channel":"stable","releasedAt":"2026-12-14T12:00:00Z","expiresAt":"2026-12-14T12:00:00Z"})",
       ""},
  };
  auto v = verifierFor(keys().a.PublicB64);
  for (const Case& c : cases) {
    auto got = VerifyManifest(c.json, sign(c.json), v, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.json << ": " << (got.ok() ? "" : got.error().text());
    } else if (got.ok()) {
      ADD_FAILURE() << c.json << " accepted";
    } else if (c.want.back() == ' ') {
      EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.json;
    }
  }
}

// A manifest with only its artifacts set, so Pick can be tested alone.
Manifest withArtifacts(std::vector<Artifact> arts) {
  Manifest m;
  m.Artifacts = std::move(arts);
  return m;
}

// Pick takes the first entry whose OS and Arch match exactly, so AMD64 is skipped, and validates
// only that entry. A bad first match is an error even when a later entry would pass. The scheme
// check ignores case.
TEST(Pick, FirstMatchOnlyAndItsChecks) {
  const std::string sha(64, 'A');
  Artifact good{"linux", "amd64", "https://h/durev-iziru", sha, 10};
  Artifact httpFirst = good;
  httpFirst.URL = "http://h/durev-iziru";
  // An http address first: refused without looking at the good one after it.
  auto got = withArtifacts({httpFirst, good}).Pick("linux", "amd64");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "artefato precisa ser https");

  Artifact other = good;
  other.OS = "windows";
  Artifact upper = good;
  upper.Arch = "AMD64";
  auto picked = withArtifacts({other, upper, good}).Pick("linux", "amd64");
  ASSERT_TRUE(picked.ok()) << picked.error().text();
  EXPECT_EQ(picked->Arch, "amd64");
  Artifact caps = good;
  caps.URL = "HTTPS://h/x";
  EXPECT_TRUE(withArtifacts({caps}).Pick("linux", "amd64").ok());

  struct Case {
    Artifact a;
    std::string want;
  };
  auto with = [&](auto f) {
    Artifact a = good;
    f(a);
    return a;
  };
  // The digest must be 64 hex characters, and upper-case hex is accepted. The URL must use https.
  // Size must be above 0 and at most 209715200. An entry for another OS leaves no match.
  const std::vector<Case> cases = {
      {with([](Artifact& a) { a.SHA256 = std::string(63, 'a'); }), "sha256 inválido no manifesto"},
      {with([](Artifact& a) { a.SHA256 = std::string(63, 'a') + "g"; }), "sha256 inválido no manifesto"},
      {with([](Artifact& a) { a.URL = "ftp://h/x"; }), "artefato precisa ser https"},
      {with([](Artifact& a) { a.URL = "durev-iziru"; }), "artefato precisa ser https"},
      {with([](Artifact& a) { a.Size = 0; }), "tamanho do artefato inválido no manifesto"},
      {with([](Artifact& a) { a.Size = 209715201; }), "tamanho do artefato inválido no manifesto"},
      {with([](Artifact& a) { a.Size = 209715200; }), ""},
      {with([](Artifact& a) { a.OS = "darwin"; }), "release sem binário para linux/amd64"},
  };
  for (const Case& c : cases) {
    auto r = withArtifacts({c.a}).Pick("linux", "amd64");
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok()) << c.want;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// Newer is true only when both sides parse and the candidate is strictly greater. A leading v is
// allowed, and parts compare as numbers, so 10 beats 9. A release beats its own pre-release, and a
// pre-release candidate is not taken. Two or four parts, an empty suffix, a negative part or "dev"
// on either side give false.
TEST(Newer, Table) {
  struct Case {
    const char* candidate;
    const char* current;
    bool want;
  };
  const Case cases[] = {
      {"1.2.0", "1.1.9", true},       {"v1.2.0", "1.2.0-rc1", true},     {"1.2.0-rc2", "1.1.0", false},
      {"1.2.0", "1.2.0", false},      {"1.2", "1.1.0", false},           {"1.1.0", "1.2.0", false},
      {"2.0.0", "1.9.9", true},       {"1.10.0", "1.9.0", true},         {"1.2.0", "dev", false},
      {"1.2.3+build", "1.2.2", true}, {"1.2.3+build-5", "1.2.2", false}, {"1.2.0-", "1.1.0", false},
      {"1.2.0", "1.2.0-", false},     {"1.-2.0", "1.1.0", false},        {"1.2.0.1", "1.1.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.candidate, c.current), c.want) << c.candidate << " vs " << c.current;
}

// A dash after the numeric core marks a pre-release even inside build metadata, which is why
// "1.2.3+build-5" is not newer in the table. A doubled v or a non-numeric part makes the version
// invalid.
TEST(ParseSemver, BuildMetadataAfterDashIsPreRelease) {
  Semver s = parseSemver("1.2.3+build-5");
  EXPECT_TRUE(s.valid);
  EXPECT_TRUE(s.pre);
  s = parseSemver("v10.20.30");
  EXPECT_TRUE(s.valid);
  EXPECT_FALSE(s.pre);
  EXPECT_EQ(s.major, 10);
  EXPECT_EQ(s.patch, 30);
  EXPECT_FALSE(parseSemver("vv1.2.3").valid);
  EXPECT_FALSE(parseSemver("1.2.x").valid);
}

}  // namespace
}  // namespace durev::update
