#pragma once

// The certificate authorities the machine trusts, for the TLS clients that
// cannot find them alone.

#include <string>

namespace durev::platform {

// PEM text of the machine's trusted root certificates when the TLS library
// cannot read them itself (Windows keeps them in its certificate store,
// which OpenSSL does not read); empty where the library's default paths
// already are the system's (POSIX) or the store cannot be read.
std::string SystemRootsPEM();

// Whether libcurl, left without roots of its own, must be told to read the
// machine's certificate store (CURLSSLOPT_NATIVE_CA): true on Windows, where
// OpenSSL's default paths are not the system's; false on POSIX.
bool CurlNeedsNativeRoots();

}  // namespace durev::platform
