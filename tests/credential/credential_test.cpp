/*
 * Tests the agent credential. A key is a 32-byte seed stored as padded standard base64, and
 * PrivateKey expands it into the Ed25519 key that signs. Signatures are checked against fixed
 * vectors and against OpenSSL's verifier. NeedsRotation is tested at the 90-day boundary. The file
 * tests save and load a Credential in a temporary directory, pinning the exact indented JSON and
 * the owner-only mode on POSIX. They also cover the errors for missing, incomplete, corrupt or
 * unreadable files, and that a failed write leaves the previous file in place.
 */
#include "credential/credential.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "secfile/secfile.h"
#include "support/sys_error.h"
#include "support/temp_dir.h"

namespace durev::credential {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Turns pairs of hex digits into bytes; an odd trailing digit is dropped. std::stoi throws on a
// pair that is not hex.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Builds a key in its stored form: the raw seed in standard, padded base64.
std::string keyOf(std::string_view seedHex) { return Base64Std(unhex(seedHex)); }

// Independent check through OpenSSL's verifier with the public key alone.
bool verify(const std::string& pubB64URL, std::string_view msg, const std::string& sigB64URL) {
  // Both the key and the signature arrive in URL-safe base64, and a failure to decode counts as
  // not verified.
  auto pub = Base64URLDecode(pubB64URL);
  auto sig = Base64URLDecode(sigB64URL);
  if (!pub || !sig) return false;
  // Ed25519 verifies the whole message in one call, so DigestVerifyInit is given no digest. A null
  // key or context short-circuits the check to false.
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pk && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // The OpenSSL free functions accept null, so both run even when creation failed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return ok;
}

// ---- keys ----

struct Rfc8032Vector {
  // Every field but name is hex: the 32-byte seed, the public key, the message (empty in the first
  // vector) and the signature.
  const char* name;
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, TEST 1 to TEST 3.
const Rfc8032Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(CredentialKeyTest, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    // The raw private key is the seed followed by its public key, 64 bytes in all, which the hex
    // comparison checks.
    auto priv = PrivateKey(keyOf(v.seed));
    ASSERT_TRUE(priv) << v.name << ": " << priv.error().text();
    std::string raw(priv->begin(), priv->end());
    EXPECT_EQ(HexEncode(raw), std::string(v.seed) + v.pub) << v.name;
    EXPECT_EQ(PublicKeyB64URL(*priv), Base64URL(unhex(v.pub))) << v.name;
    // The signature must match the vector byte for byte, encoded as base64url.
    EXPECT_EQ(Sign(*priv, unhex(v.msg)), Base64URL(unhex(v.sig))) << v.name;
  }
}

TEST(CredentialKeyTest, NewKeySignsAndVerifies) {
  auto k1 = NewKey();
  auto k2 = NewKey();
  ASSERT_TRUE(k1 && k2);
  // 44 characters are 32 bytes in padded standard base64.
  EXPECT_EQ(k1->size(), 44u);
  EXPECT_NE(*k1, *k2);
  auto seed = Base64StdDecode(*k1);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 32u);

  auto priv = PrivateKey(*k1);
  ASSERT_TRUE(priv);
  std::string pub = PublicKeyB64URL(*priv);
  // 43 and 86 characters are 32 and 64 bytes in unpadded base64url.
  EXPECT_EQ(pub.size(), 43u);
  const std::string msg = "challenge|nonce|2026-01-02T03:04:05Z";
  std::string sig = Sign(*priv, msg);
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_EQ(Sign(*priv, msg), sig) << "signatures are deterministic";
  EXPECT_TRUE(verify(pub, msg, sig));
  EXPECT_FALSE(verify(pub, msg + "x", sig));
  // A second key must yield a different public key.
  EXPECT_NE(PublicKeyB64URL(*PrivateKey(*k2)), pub);
}

TEST(CredentialKeyTest, CorruptKeys) {
  const std::string seed32(32, '\x07');
  // Wrong length, wrong alphabet, missing padding, empty text and non-base64 text must all give
  // the same error text.
  const std::string cases[] = {
      Base64Std(seed32.substr(0, 31)),  // 31 bytes
      Base64Std(seed32 + "x"),          // 33 bytes
      Base64Std(std::string(64, 'k')),  // a whole private key is not a seed
      "não é base64!",
      "",
      Base64URL(std::string(32, '\xfb')),  // URL alphabet, no padding
      Base64Std(seed32).substr(0, 43),     // padding missing
  };
  for (const auto& k : cases) {
    auto priv = PrivateKey(k);
    ASSERT_FALSE(priv) << Quote(k);
    EXPECT_EQ(priv.error().text(), "chave do agente corrompida") << Quote(k);
  }
  // The same seed, complete and correctly encoded, loads, so each failure above comes from its
  // change alone.
  EXPECT_TRUE(PrivateKey(Base64Std(seed32)));
}

// ---- rotation ----

TEST(CredentialRotationTest, NinetyDaysExactlyIsNotDue) {
  Credential c;
  c.keyCreatedAt = Time::FromUnix(1767225600, 123456789);
  // 7776000 seconds is 90 days. Rotation is due only once the key is strictly older, even by one
  // tick of Duration.
  const Duration ninety = std::chrono::seconds(7776000);
  EXPECT_FALSE(c.NeedsRotation(c.keyCreatedAt.Add(ninety)));
  EXPECT_TRUE(c.NeedsRotation(c.keyCreatedAt.Add(ninety + Duration(1))));
  EXPECT_FALSE(c.NeedsRotation(c.keyCreatedAt));
  // A key stamped after now, as with a clock running behind, is not due.
  EXPECT_FALSE(c.NeedsRotation(c.keyCreatedAt.Add(-ninety * 2))) << "a clock behind the key";

  Credential unknown;  // zero keyCreatedAt: age unknown, never due
  EXPECT_FALSE(unknown.NeedsRotation(Time::FromUnix(4102444800)));
}

// ---- file ----

class CredentialFileTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory; the credential file inside it is not created here.
  void SetUp() override {
    dir_ = tmp_.path();
    file_ = dir_ + "/agent.json";
  }
  // Clears the write fault hook so that a failing test cannot leave it armed for the next one.
  void TearDown() override { secfile::SetWriteFaultHookForTest(nullptr); }
  void put(const std::string& data) {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::string get() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every field is set, with text that needs escaping, sub-second times, a pending key and a
  // revocation.
  static Credential full() {
    Credential c;
    c.agentId = "agt_01J";
    c.name = "Servidor <matriz> & filial";
    c.companyName = "Empresa \"Exemplo\" Ltda\n";
    c.gateway = "https://gw.example.com";
    c.tunnelUrl = "wss://gw.example.com/agent/v1/tunnel";
    c.contract = 1;
    c.pairedAt = Time::FromUnix(1767323045, 500000000);
    c.key = keyOf(kVectors[0].seed);
    c.keyCreatedAt = Time::FromUnix(1767323045, 120);
    c.pendingKey = keyOf(kVectors[1].seed);
    c.pendingAccepted = true;
    c.revokedAt = Time::FromUnix(1770000000);
    return c;
  }
  // Only the fields a loadable credential needs are set. name, companyName, the pending key and
  // the revocation stay empty, and keyCreatedAt stays zero.
  static Credential minimal() {
    Credential c;
    c.agentId = "agt_02";
    c.gateway = "https://gw";
    c.tunnelUrl = "wss://gw/t";
    c.contract = 1;
    c.pairedAt = Time::FromUnix(1767323045);
    c.key = keyOf(kVectors[2].seed);
    return c;
  }

  support::TempDir tmp_{"credential"};
  std::string dir_, file_;
};

TEST_F(CredentialFileTest, ExactFileForm) {
  // Two-space indent, fixed key order and no trailing newline. Fractional seconds lose trailing
  // zeros, so 120 ns becomes .00000012, and HTML characters are escaped as in the contract
  // encoder.
  ASSERT_FALSE(Save(file_, full()));
  EXPECT_EQ(get(),
            "{\n"
            "  \"agentId\": \"agt_01J\",\n"
            "  \"name\": \"Servidor \\u003cmatriz\\u003e \\u0026 filial\",\n"
            "  \"companyName\": \"Empresa \\\"Exemplo\\\" Ltda\\n\",\n"
            "  \"gateway\": \"https://gw.example.com\",\n"
            "  \"tunnelUrl\": \"wss://gw.example.com/agent/v1/tunnel\",\n"
            "  \"contract\": 1,\n"
            "  \"pairedAt\": \"2026-01-02T03:04:05.5Z\",\n"
            "  \"key\": \"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\",\n"
            "  \"keyCreatedAt\": \"2026-01-02T03:04:05.00000012Z\",\n"
            "  \"pendingKey\": \"TM0Imyj/ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U+4pvs=\",\n"
            "  \"pendingAccepted\": true,\n"
            "  \"revokedAt\": \"2026-02-02T02:40:00Z\"\n"
            "}");

  // Empty name and companyName, an empty pendingKey, a false pendingAccepted and an absent
  // revokedAt are all left out. The zero keyCreatedAt is still written, as the zero time.
  ASSERT_FALSE(Save(file_, minimal()));
  EXPECT_EQ(get(),
            "{\n"
            "  \"agentId\": \"agt_02\",\n"
            "  \"gateway\": \"https://gw\",\n"
            "  \"tunnelUrl\": \"wss://gw/t\",\n"
            "  \"contract\": 1,\n"
            "  \"pairedAt\": \"2026-01-02T03:04:05Z\",\n"
            "  \"key\": \"xaqN9D+fg3vtt0QvMdy3sWbThTUHbwlLhc46LgtEWPc=\",\n"
            "  \"keyCreatedAt\": \"0001-01-01T00:00:00Z\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
#ifndef _WIN32  // modes are POSIX's; the Windows DACL is secfile's to test
  // Save leaves the file readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(CredentialFileTest, RoundTripFieldByField) {
  // The fields are compared one by one before the whole-record check, so a failure names the field
  // that differs.
  for (const Credential& want : {full(), minimal()}) {
    ASSERT_FALSE(Save(file_, want));
    auto got = Load(file_);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->agentId, want.agentId);
    EXPECT_EQ(got->name, want.name);
    EXPECT_EQ(got->companyName, want.companyName);
    EXPECT_EQ(got->gateway, want.gateway);
    EXPECT_EQ(got->tunnelUrl, want.tunnelUrl);
    EXPECT_EQ(got->contract, want.contract);
    EXPECT_EQ(got->pairedAt, want.pairedAt);
    EXPECT_EQ(got->key, want.key);
    EXPECT_EQ(got->keyCreatedAt, want.keyCreatedAt);
    EXPECT_EQ(got->pendingKey, want.pendingKey);
    EXPECT_EQ(got->pendingAccepted, want.pendingAccepted);
    EXPECT_EQ(got->revokedAt.has_value(), want.revokedAt.has_value());
    EXPECT_EQ(got->revokedAt, want.revokedAt);
    EXPECT_TRUE(*got == want);
  }
  // The revocation is the only difference between these two files.
  Credential revoked = minimal();
  revoked.revokedAt = Time();  // present even when it is the zero time
  ASSERT_FALSE(Save(file_, revoked));
  // The zero time still writes the key, so the optional is present again after a reload.
  EXPECT_THAT(get(), testing::HasSubstr("\"revokedAt\": \"0001-01-01T00:00:00Z\""));
  auto got = Load(file_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->revokedAt.has_value());
}

// A missing file, and also a file in a missing folder, yields ErrNotPaired itself, as same()
// shows, with no wrapping.
TEST_F(CredentialFileTest, MissingFileIsExactlyNotPaired) {
  auto got = Load(file_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().same(ErrNotPaired));
  EXPECT_TRUE(Is(got.error(), ErrNotPaired));
  EXPECT_EQ(got.error().text(), "agente não pareado: rode durev-iziru pair <código>");
  EXPECT_TRUE(Is(Load(dir_ + "/no/such/agent.json").error(), ErrNotPaired));
}

TEST_F(CredentialFileTest, IncompleteCredentialIsNotPaired) {
  const std::string key = keyOf(kVectors[0].seed);
  // An empty or missing agentId, key or tunnelUrl, as well as a file holding only {} or null, all
  // count as not paired.
  const std::string cases[] = {
      R"({"agentId":"a","key":")" + key + R"(","tunnelUrl":""})",
      R"({"agentId":"a","key":")" + key + R"("})",
      R"({"agentId":"","key":")" + key + R"(","tunnelUrl":"wss://x"})",
      R"({"agentId":"a","key":"","tunnelUrl":"wss://x"})",
      R"({"agentId":"a","key":null,"tunnelUrl":"wss://x"})",
      // An empty field wins over a corrupt key: there is nothing to pair with.
      R"({"agentId":"a","key":"!!","tunnelUrl":""})",
      "{}",
      "null",
  };
  for (const auto& c : cases) {
    put(c);
    auto got = Load(file_);
    ASSERT_FALSE(got) << c;
    EXPECT_TRUE(got.error().same(ErrNotPaired)) << c << " -> " << got.error().text();
  }
}

TEST_F(CredentialFileTest, CorruptKeyFailsLoad) {
  const std::string seed(32, '\x01');
  // A short seed, a long seed and non-base64 text share one corrupt-key error, which is kept
  // distinct from ErrNotPaired.
  const std::string keys[] = {Base64Std(seed.substr(0, 31)), Base64Std(seed + "!"), "@@@@não-base64@@@@"};
  for (const auto& k : keys) {
    put(R"({"agentId":"a","tunnelUrl":"wss://x","key":")" + k + R"("})");
    auto got = Load(file_);
    ASSERT_FALSE(got) << k;
    EXPECT_EQ(got.error().text(), "chave do agente corrompida") << k;
    EXPECT_FALSE(Is(got.error(), ErrNotPaired));
  }
}

TEST_F(CredentialFileTest, UnreadableCredential) {
  const std::string notJson[] = {"not json", "{\"agentId\": \"a\",", "", "{} trailing"};
  for (const auto& text : notJson) {
    put(text);
    auto got = Load(file_);
    ASSERT_FALSE(got) << text;
    // The prefix must be followed by exactly the message the JSON parser gives for the same text.
    EXPECT_EQ(got.error().text(), "credencial ilegível: " + ParseJSON(text).error().text()) << text;
  }
  // Valid JSON of the wrong shape is unreadable too.
  const std::string wrong[] = {
      "[]",
      R"({"agentId": 7})",
      R"({"contract": "1"})",
      R"({"pairedAt": "ontem"})",
      R"({"keyCreatedAt": 5})",
      R"({"revokedAt": "2026-13-01T00:00:00Z"})",
      R"({"pendingAccepted": "true"})",
  };
  // Wrong kinds, unparsable times and an out-of-range month all fail with the same prefix.
  for (const auto& text : wrong) {
    put(text);
    auto got = Load(file_);
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error().text(), StartsWith("credencial ilegível: ")) << text;
  }
}

TEST_F(CredentialFileTest, ErrorsNameTheFieldNeverItsValue) {
  // A damaged file with the key text where a time belongs: the error may end
  // up in status.json and the log, so it must not carry the text.
  const std::string secret = keyOf(kVectors[0].seed);
  // Each time field in turn holds the key text. The error names the field and says the date is
  // invalid, and no part of the key appears in it.
  for (std::string field : {"pairedAt", "keyCreatedAt", "revokedAt"}) {
    put(R"({"agentId":"a","tunnelUrl":"wss://x","key":")" + secret + R"(",")" + field + R"(":")" + secret + R"("})");
    auto got = Load(file_);
    ASSERT_FALSE(got) << field;
    EXPECT_EQ(got.error().text(), "credencial ilegível: json: campo \"" + field + "\": data inválida") << field;
    EXPECT_EQ(got.error().text().find(secret.substr(0, 8)), std::string::npos) << got.error().text();
  }
}

TEST_F(CredentialFileTest, UnknownKeysIgnoredAndNullRevocationAbsent) {
  put(R"({"agentId":"a","tunnelUrl":"wss://x","key":")" + keyOf(kVectors[0].seed) +
      R"(","futureField":{"x":[1,2]},"revokedAt":null,"pairedAt":"2026-01-02T00:04:05-03:00"})");
  auto got = Load(file_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->revokedAt.has_value());
  EXPECT_EQ(got->pairedAt, Time::FromUnix(1767323045)) << "offsets read as the same instant";
  EXPECT_TRUE(got->keyCreatedAt.IsZero());
}

TEST_F(CredentialFileTest, ReadFailureIsWrapped) {
  // A directory at the credential path makes the read fail with a system error. Load wraps it with
  // its own prefix and the path, and it is not ErrNotPaired.
  ASSERT_TRUE(fs::create_directory(file_));  // a folder where the file should be
  auto got = Load(file_);
  ASSERT_FALSE(got);
  support::expectSysError(got.error().text(),
                          "não leu a credencial: " + std::string(support::kReadOfFolderOp) + " " + file_ + ": ",
                          "is a directory");
  EXPECT_FALSE(Is(got.error(), ErrNotPaired));
}

TEST_F(CredentialFileTest, FailedSaveKeepsPreviousFile) {
  ASSERT_FALSE(Save(file_, full()));
  const std::string before = get();
  const Error boom = Error::New("disco cheio");
  // The hook fails only the write step, so the save stops after its temporary file has been
  // created.
  secfile::SetWriteFaultHookForTest([&](secfile::WriteStep step, const std::string&) -> Error {
    return step == secfile::WriteStep::kWrite ? boom : Error{};
  });
  Error err = Save(file_, minimal());
  secfile::SetWriteFaultHookForTest(nullptr);
  ASSERT_TRUE(err);
  // The hook's error stays in the chain, and the message names a temporary file beside the target.
  EXPECT_TRUE(Is(err, boom));
  EXPECT_THAT(err.text(), StartsWith("não gravou " + support::nativePath(dir_ + "/.agent.json.tmp-")));
  EXPECT_EQ(get(), before);
  auto got = Load(file_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, full());
  // Only the original file remains in the folder, so the temporary file was removed after the
  // failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(CredentialFileTest, TimeOutsideFourDigitYearsIsNotSaved) {
  Credential c = minimal();
  // One second past the four-digit year range cannot be written, so Save fails and creates no
  // file.
  c.keyCreatedAt = Time::FromUnix(253402300800);  // 10000-01-01
  Error err = Save(file_, c);
  EXPECT_EQ(err.text(), "não serializou a credencial: Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_FALSE(fs::exists(file_));
  // The last nanosecond inside the range saves and reloads unchanged.
  c.keyCreatedAt = Time::FromUnix(253402300799, 999999999);  // last instant of 9999
  EXPECT_FALSE(Save(file_, c));
  auto got = Load(file_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->keyCreatedAt, c.keyCreatedAt);
}

}  // namespace
}  // namespace durev::credential
