#pragma once

// The router's OpenSSL side: the objects behind ca.h's opaque types and the
// handshake helpers of the 443 listener. For the router's own files and its
// tests; no other package includes it.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "router/ca.h"
#include "router/tls_manager.h"

namespace zentrova::router {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct CertificateAuthority::Keys {
  X509Ptr cert;
  PKeyPtr key;
};

// OpenSSL's objects are reference counted and may be used by many
// handshakes on many threads at once.
struct HostCertificate {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // further CERTIFICATE blocks of the file, if any
  PKeyPtr key;
  std::string cert_pem;  // the files' texts
  std::string key_pem;
};

// Makes the certificate, its key and its chain the ones the handshake of
// `ssl` presents. Call it from a certificate or server-name callback.
Status UseCertificate(SSL* ssl, const HostCertificate& cert);

// The server name of the handshake's client hello, normalised; "localhost"
// when the client sent none.
std::string HandshakeHostName(const SSL* ssl);

// The TLS settings every 443 context gets: minimum version TLS 1.2.
Status ConfigureTLSContext(SSL_CTX* ctx);

}  // namespace zentrova::router
