#pragma once

#include <string>
#include <vector>

namespace durev::testsupport {

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string certPEM;
  std::string keyPEM;
};

// A throw-away certificate authority made in memory at test time (EC P-256),
// so no key material lives in the repository.
class TestCA {
 public:
  // A new CA with its own key; cn names it in the certificate.
  static TestCA Generate(const std::string& cn = "durev test CA");

  const std::string& certPEM() const { return ca_.certPEM; }

  // A server certificate signed by this CA for the given DNS names and IP
  // addresses (subjectAltName).
  TlsIdentity Issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips = {}) const;

 private:
  TlsIdentity ca_;
};

// Writes text to a new file under the test temp folder and returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace durev::testsupport
