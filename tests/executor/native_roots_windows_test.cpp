// Windows: a rule without ca_file trusts the machine's certificate store,
// which OpenSSL alone does not read, and only what is in it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <wincrypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "allowlist/allowlist.h"
#include "allowlist/resolver.h"
#include "executor/http.h"
#include "support/http/http_server.h"
#include "support/http/test_ca.h"

namespace durev::executor {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::ResponseWriter;

// Every name is 127.0.0.3.
class LoopbackResolver final : public allowlist::Resolver {
 public:
  Result<std::vector<allowlist::IP>> LookupNetIP(const Context&, std::string_view, std::string_view) override {
    return std::vector<allowlist::IP>{*allowlist::parseIP("127.0.0.3")};
  }
};

// A certificate in the local machine's "ROOT" store, removed again with the
// object. Adding one needs an administrator on a real machine.
class MachineRoot {
 public:
  explicit MachineRoot(const std::string& certPEM) {
    std::string der = pemToDER(certPEM);
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store_ == nullptr) {
      error_ = "CertOpenStore: " + std::to_string(::GetLastError());
      return;
    }
    if (!::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &cert_)) {
      error_ = "CertAddEncodedCertificateToStore: " + std::to_string(::GetLastError());
      return;
    }
    // Windows writes a change to the registry at once; Wine only when the
    // store is committed (not even when it is closed), and until then no
    // other handle (the client's) sees it.
    if (!::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
      error_ = "CertControlStore(COMMIT): " + std::to_string(::GetLastError());
    }
  }
  ~MachineRoot() {
    // CertDeleteCertificateFromStore frees the context, whatever it returns.
    if (cert_ != nullptr && ::CertDeleteCertificateFromStore(cert_)) {
      (void)::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);  // the last request shows a leftover
    }
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  // Why the certificate is not in the store; empty when it is.
  const std::string& error() const { return error_; }

 private:
  static std::string pemToDER(const std::string& pem) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                nullptr, nullptr)) {
      return {};
    }
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      return {};
    }
    der.resize(size);
    return der;
  }

  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
  std::string error_;
};

TEST(NativeRoots, WithoutCAFileTheMachineStoreDecides) {
  auto ca = testsupport::TestCA::Generate("durev native roots test CA");
  HttpServer srv(
      "127.0.0.3",
      [](const HttpRequest&, ResponseWriter& w) {
        w.reply({200, "", {}, "ok"});
      },
      ca.Issue({"api.test"}, {"127.0.0.3"}));

  auto list = std::make_shared<allowlist::List>();
  allowlist::HTTPRule rule;
  rule.Host = "127.0.0.3";
  rule.Ports = {srv.port()};
  rule.Methods = {"GET"};
  list->HTTP.push_back(rule);
  ASSERT_FALSE(list->Validate()) << list->Validate().text();
  std::ostringstream log;
  HTTP h;
  h.Allow = [list] { return std::shared_ptr<const allowlist::List>(list); };
  h.Resolver = std::make_shared<LoopbackResolver>();
  h.Log = logging::New(logging::WrapOstream(log), "info", true);
  h.Dialer.connectTimeout = 2s;
  h.TLSHandshakeTimeout = 2s;
  auto get = [&] {
    contract::HTTPCall c{"GET", "https://api.test:" + std::to_string(srv.port()) + "/"};
    return h.Do(Context::Background(), &c);
  };
  const std::string refused = "connect_failed: certificado TLS do host não confere (configure ca_file na lista local)";

  auto r = get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), refused);
  {
    MachineRoot root(ca.certPEM());
    if (!root.error().empty()) GTEST_SKIP() << "the machine's root store takes no certificate here: " << root.error();
    r = get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "ok");
  }
  // Read again for each request: once removed, refused again.
  r = get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), refused);
}

}  // namespace
}  // namespace durev::executor
