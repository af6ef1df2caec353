#pragma once

// The router's OpenSSL side: the objects behind ca.h's opaque types and the
// handshake helpers of the 443 listener. For the router's own files and its
// tests; no other package includes it.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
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

// One I/O thread's copies of the certificate manager's certificates, decoded
// from their texts in the thread's own OpenSSL library context: a key from
// another context would be moved into this one by every handshake that
// signs with it, and objects shared by every thread share their locks.
// Keyed by the manager's object, which stays the same while the
// certificate does (a renewed or reloaded one is a new object). Holds at
// most kMaxThreadCertificates copies: on a miss, those whose certificate
// the manager has let go are dropped, and one more when still full. Not
// thread-safe: one thread's.
inline constexpr std::size_t kMaxThreadCertificates = 64;

class ThreadCertificates {
 public:
  explicit ThreadCertificates(OSSL_LIB_CTX* libctx) : libctx_(libctx) {}

  // This thread's copy of `cert`, decoded on its first use; valid until the
  // next call. Errors are the decoding's (LoadX509KeyPair's texts).
  Result<const HostCertificate*> Get(const std::shared_ptr<const HostCertificate>& cert);

  std::size_t size() const { return copies_.size(); }

 private:
  struct Copy {
    // Not kept alive by the copy; it keeps its control block, so a later
    // object at the same address is told apart.
    std::weak_ptr<const HostCertificate> source;
    std::shared_ptr<const HostCertificate> decoded;
  };
  OSSL_LIB_CTX* const libctx_;
  std::unordered_map<const HostCertificate*, Copy> copies_;
};

// The server name of the handshake's client hello, normalised; "localhost"
// when the client sent none.
std::string HandshakeHostName(const SSL* ssl);

// The TLS settings every 443 context gets: minimum version TLS 1.2.
Status ConfigureTLSContext(SSL_CTX* ctx);

}  // namespace zentrova::router
