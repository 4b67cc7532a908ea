#pragma once
// Owners for objects of C libraries: a std::unique_ptr whose deleter is the
// library's own free function, so every way out releases them.
//
//   EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(...));
//   if (!key) return ...;          // nothing to free by hand
//
// A library not listed here gets its alias where it is used:
//   using CurlSlistPtr = CHandle<curl_slist, curl_slist_free_all>;

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace durev {

// Calls Free on a non-null pointer.
template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

// OPENSSL_free is a macro: memory OpenSSL allocated for the caller.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <class T>
using OpenSSLMemPtr = std::unique_ptr<T, OpenSSLFree>;

using EvpPkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using EvpMdCtxPtr = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpPkeyCtxPtr = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BioPtr = CHandle<BIO, BIO_free_all>;
using X509Ptr = CHandle<X509, X509_free>;
using X509StorePtr = CHandle<X509_STORE, X509_STORE_free>;
using SslCtxPtr = CHandle<SSL_CTX, SSL_CTX_free>;
using SslPtr = CHandle<SSL, SSL_free>;

}  // namespace durev
