#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <wincrypt.h>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "platform/trust_roots.h"

namespace durev::platform {

// The local machine's "ROOT" store: what the administrator (and Windows
// Update) trust, the same for the service's account and for a console.
std::string SystemRootsPEM() {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) return {};
  std::string pem;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType != X509_ASN_ENCODING) continue;
    std::string b64 = Base64Std(std::string_view(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
    pem += "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
  }
  ::CertCloseStore(store, 0);
  return pem;
}

// OpenSSL's default paths name a folder of its own that Windows never fills;
// libcurl reads the store itself when asked.
bool CurlNeedsNativeRoots() { return true; }

}  // namespace durev::platform
