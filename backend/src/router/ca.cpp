/*
 * Makes, stores, reads back and checks the router's TLS certificates: a self-signed authority and
 * the host certificates it signs, each with its own P-256 key, kept as PEM files. CreateCA and
 * IssueDomainCert fill an X509 object step by step, sign it last and write it with its key through
 * WritePair; LoadCA and LoadX509KeyPair read such pairs back. Separate checks judge dates, host
 * names and the signer. For a connection, ThreadCertificates decodes a loaded pair again in its
 * own library context and UseCertificate attaches it. OpenSSL reports errors through a queue kept
 * per thread, which is why failure paths here empty it.
 */
#include "router/ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "platform/files.h"
#include "router/internal.h"

namespace zentrova::router {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The reason OpenSSL left on this thread's error queue, which is emptied:
// "<step>: <reason>". OpenSSL's errors are internal failures (key
// generation, signing) or parse errors of a file.
Error OpenSSLError(std::string_view step) {
  std::string reason;
  // Takes the newest entry of the queue; an empty queue gives "unknown error".
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  } else {
    reason = "unknown error";
  }
  // An entry left behind would be taken for the failure of a later call on this thread:
  // SSL_get_error, for one, looks at this queue.
  ERR_clear_error();
  return Error(ErrorKind::kInternal, std::string(step) + ": " + reason);
}

// One PEM block: its type ("CERTIFICATE") and its decoded bytes.
struct PemBlock {
  std::string type;
  std::string der;
};

// The PEM blocks of the text in order, up to the first that does not decode.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  // The BIO reads the text in place without copying it, so `text` must stay valid until the loop
  // has ended.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text before a BEGIN line is skipped. On success the three buffers belong to the caller and
    // are freed below; on failure there is nothing to free.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // The decoded bytes may contain zeros, so the length is passed instead of relying on a
    // terminator.
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return blocks;
}

// The parse functions decode into `libctx` (null: the default library
// context): the key of a certificate or a key file belongs to that
// context's providers.
Result<X509Ptr> ParseCertificate(const std::string& der, OSSL_LIB_CTX* libctx = nullptr) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Decoded into an object made in the context. A decode that fails frees
  // the object, one whose extensions do not parse leaves it.
  X509* cert = X509_new_ex(libctx, nullptr);
  if (cert == nullptr || d2i_X509(&cert, &p, static_cast<long>(der.size())) == nullptr) {
    // A decode that frees the object also sets `cert` to null through the pointer it was given, so
    // this cannot free it twice; X509_free accepts null.
    X509_free(cert);
    return Fail(OpenSSLError("x509: parse certificate"));
  }
  return X509Ptr(cert);
}

Result<PKeyPtr> ParseECPrivateKey(const std::string& der, OSSL_LIB_CTX* libctx = nullptr) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The type is fixed to EC, so a key of another kind is an error here, unlike in
  // ParseAnyPrivateKey, which finds the kind from the bytes.
  PKeyPtr key(
      d2i_PrivateKey_ex(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()), libctx, nullptr));
  if (!key) return Fail(OpenSSLError("x509: parse EC private key"));
  return key;
}

Result<PKeyPtr> ParseAnyPrivateKey(const std::string& der, OSSL_LIB_CTX* libctx) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKeyPtr key(d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(der.size()), libctx, nullptr));
  if (!key) return Fail(OpenSSLError("tls: parse private key"));
  return key;
}

// A pair as a TLS server loads it (see LoadX509KeyPair), from the files'
// texts, decoded in `libctx`.
Result<std::shared_ptr<const HostCertificate>> ParseX509KeyPair(std::string cert_text,
                                                                std::string key_text,
                                                                OSSL_LIB_CTX* libctx) {
  // Filled while it can still be changed, then handed out as const, so the holders that share it
  // can only read it.
  auto out = std::make_shared<HostCertificate>();
  for (auto& block : PemBlocks(cert_text)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block.der, libctx);
    if (!cert) return Fail(std::move(cert.error()));
    // The order in the file decides: the first certificate is the server's own, the later ones are
    // its chain. With three CERTIFICATE blocks, `chain` gets two.
    if (!out->leaf) {
      out->leaf = std::move(*cert);
    } else {
      out->chain.push_back(std::move(*cert));
    }
  }
  if (!out->leaf) {
    return Fail(ErrorKind::kInternal, "tls: failed to find any PEM data in certificate input");
  }
  for (auto& block : PemBlocks(key_text)) {
    // Other blocks, such as "EC PARAMETERS" before a key, are skipped, and the first private key
    // ends the loop. The suffix test needs its leading space to match "RSA PRIVATE KEY"; plain
    // "PRIVATE KEY" has none and is compared whole.
    if (block.type != "PRIVATE KEY" && !block.type.ends_with(" PRIVATE KEY")) continue;
    auto key = block.type == "EC PRIVATE KEY" ? ParseECPrivateKey(block.der, libctx)
                                              : ParseAnyPrivateKey(block.der, libctx);
    if (!key) return Fail(std::move(key.error()));
    out->key = std::move(*key);
    break;
  }
  if (!out->key) return Fail(ErrorKind::kInternal, "tls: failed to find any PEM data in key input");
  // WritePair replaces the two files one after the other, so a reader in between can find a new
  // certificate beside the old key. Such a pair is refused here instead of failing in handshakes.
  if (X509_check_private_key(out->leaf.get(), out->key.get()) != 1) {
    ERR_clear_error();
    return Fail(ErrorKind::kInternal, "tls: private key does not match public key");
  }
  // The texts are kept because ThreadCertificates::Get decodes the pair again from them, in
  // another library context.
  out->cert_pem = std::move(cert_text);
  out->key_pem = std::move(key_text);
  return std::shared_ptr<const HostCertificate>(std::move(out));
}

Result<PKeyPtr> NewP256Key() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(OpenSSLError("generate P-256 key"));
  return key;
}

Result<std::string> CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(OpenSSLError("encode cert"));
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into the string before `bio` is
  // freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// SEC 1 ("EC PRIVATE KEY"), unencrypted.
Result<std::string> ECKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // This form has the block type "EC PRIVATE KEY", which ParseX509KeyPair passes to
  // ParseECPrivateKey and which LoadCA can read as its first block.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return Fail(OpenSSLError("encode EC key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A random integer in [0, 2^128).
Status SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(OpenSSLError("generate serial"));
  // The bytes are read as an unsigned big-endian number, so the serial cannot be negative even
  // when the top bit is set.
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!ok) return Fail(OpenSSLError("set serial"));
  return {};
}

// `t` plus whole calendar years in UTC; a 29 February that does not exist
// in the target year becomes 1 March.
TimePoint AddYears(TimePoint t, int years) {
  // Splits off the time of day, which is added back unchanged. 29 February 2024 12:00 plus one
  // year gives the day 2025-02-29, which becomes 1 March 2025, again at 12:00.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  year_month_day later(ymd.year() + std::chrono::years(years), ymd.month(), ymd.day());
  return sys_days(later) + (t - day);  // sys_days normalises an overflowing day
}

Status SetValidity(X509* cert, TimePoint now, int years) {
  // Starting a day early lets a client whose clock is up to 24 hours behind accept a certificate
  // just made.
  time_t from = system_clock::to_time_t(now - hours(24));
  time_t to = system_clock::to_time_t(AddYears(now, years));
  if (ASN1_TIME_set(X509_getm_notBefore(cert), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), to) == nullptr) {
    return Fail(OpenSSLError("set validity"));
  }
  return {};
}

Status SetName(X509_NAME* name, std::string_view common_name) {
  std::string cn(common_name);
  // The length -1 has OpenSSL measure the terminated string, and the position -1 appends, so O
  // comes before CN. OpenSSL allows a common name at most 64 characters; a longer host name ends
  // in the "set subject" error.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kOrganization), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return Fail(OpenSSLError("set subject"));
  }
  return {};
}

// An extension in OpenSSL's configuration syntax (fixed values only).
Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these two certificates: a subject key identifier of "hash" from
  // the subject's public key, an authority key identifier from the issuer. Both must be filled in
  // far enough before the extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not that worked; null is
  // accepted.
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(OpenSSLError(std::string("add extension ") + OBJ_nid2sn(nid)));
  return {};
}

// The subject alternative names built object by object, so a host name's
// characters are never read as syntax.
Status AddSubjectAltNames(X509* cert, const std::vector<std::string>& dns,
                          const std::vector<std::string>& ips) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return Fail(OpenSSLError("add SAN"));
  // Every failure below goes through this, which frees the list together with the names already
  // pushed. An object not yet in the list has to be freed first by the step that made it.
  auto fail = [&](Error error) {
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return Fail(std::move(error));
  };
  for (const auto& name : dns) {
    for (unsigned char c : name) {
      // An IA5String holds 7-bit characters. A name with "ü" contains the byte 0xC3 and is refused
      // as bad input; its "xn--" form passes.
      if (c >= 0x80) {
        return fail(Error(ErrorKind::kBadInput,
                          "x509: " + text::Quote(name) + " cannot be encoded as an IA5String"));
      }
    }
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (ia5 == nullptr || ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(ia5);
      return fail(OpenSSLError("add SAN"));
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) {
      ASN1_IA5STRING_free(ia5);
      return fail(OpenSSLError("add SAN"));
    }
    // From here `gen` owns `ia5`, and after the push the list owns `gen`. Each error path
    // therefore frees only the outermost object not yet handed over, or it would be freed twice.
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(names, gen) == 0) {
      GENERAL_NAME_free(gen);
      return fail(OpenSSLError("add SAN"));
    }
  }
  for (const auto& ip : ips) {
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
    GENERAL_NAME* gen = octets != nullptr ? GENERAL_NAME_new() : nullptr;
    if (gen == nullptr) {
      // Reached when either allocation failed; freeing a null `octets` does nothing.
      ASN1_OCTET_STRING_free(octets);
      return fail(OpenSSLError("add IP SAN " + ip));
    }
    GENERAL_NAME_set0_value(gen, GEN_IPADD, octets);
    if (sk_GENERAL_NAME_push(names, gen) == 0) {
      GENERAL_NAME_free(gen);
      return fail(OpenSSLError("add SAN"));
    }
  }
  // The names are encoded into the certificate, so the list is still ours to free on success and
  // on failure. With X509V3_ADD_DEFAULT, a second extension of this kind would be an error.
  bool ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  if (!ok) return Fail(OpenSSLError("add SAN"));
  return {};
}

Status Sign(X509* cert, EVP_PKEY* key) {
  // Returns the size of the signature, not 1, on success. The signature covers the names, dates,
  // key and extensions, so nothing of these may be changed afterwards.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return Fail(OpenSSLError("sign certificate"));
  return {};
}

// Certificate file first, then the key file, as the pair is read back.
Status WritePair(X509* cert, EVP_PKEY* key, const fs::path& cert_file, const fs::path& key_file) {
  // Both texts are made before either file is touched, so a failure to encode leaves the pair on
  // disk as it was.
  auto cert_pem = CertificatePem(cert);
  if (!cert_pem) return Fail(std::move(cert_pem.error()));
  auto key_pem = ECKeyPem(key);
  if (!key_pem) return Fail(std::move(key_pem.error()));
  if (auto st = platform::WriteFileAtomic(cert_file, *cert_pem, 0644); !st) return st;
  return platform::WriteFileAtomic(key_file, *key_pem, 0600, platform::FileAccess::kKeepOldPrivate);
}

// Go's time.Time.After on whole seconds of the certificate times.
bool Before(const ASN1_TIME* t, TimePoint when) {
  // A time that cannot be read compares as -2 and so counts as before: an unreadable end date is
  // treated as passed.
  return ASN1_TIME_cmp_time_t(t, system_clock::to_time_t(when)) < 0;
}
bool After(const ASN1_TIME* t, TimePoint when) {
  return ASN1_TIME_cmp_time_t(t, system_clock::to_time_t(when)) > 0;
}

CertificateAuthority Authority(X509Ptr cert, PKeyPtr key) {
  // The keys are held through a shared pointer to const, so handing the authority on need not copy
  // the certificate or the private key.
  return CertificateAuthority{std::make_shared<const CertificateAuthority::Keys>(
      CertificateAuthority::Keys{std::move(cert), std::move(key)})};
}

}  // namespace

// Brings a host name to one spelling for comparing: " App.Test. " becomes "app.test". Just one
// final dot, the one of a fully qualified name, is dropped.
std::string NormalizeTLSHost(std::string_view host) {
  std::string name = ToLower(TrimSpace(host));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// A client that connects by IP address sends no server name; it is given the name "localhost".
std::string ServerNameOf(std::string_view sni) {
  std::string name = NormalizeTLSHost(sni);
  return name.empty() ? "localhost" : name;
}

// Replaces characters that have a meaning in paths: "*.app.test" becomes "_wildcard_.app.test" and
// "app.test:8443" becomes "app.test_8443".
std::string SanitizeHostForFilename(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (char c : host) {
    switch (c) {
      case ':':
      case '\\':
      case '/':
        out += '_';
        break;
      case '*':
        out += "_wildcard_";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> BuildDNSNames(std::string_view host) {
  std::vector<std::string> names{std::string(host)};
  // "app.test" has two labels and also gets "*.app.test", which covers names one label below it;
  // "localhost" has one label and stays alone.
  if (Split(host, '.').size() >= 2) names.push_back("*." + std::string(host));
  return names;
}

std::vector<std::string> BuildIPSANs(std::string_view host) {
  if (host == "localhost") return {"127.0.0.1", "::1"};
  return {};
}

// Takes the first block of each file whatever its type, and the key must be an EC key. Whether key
// and certificate belong together, and whether the dates still hold, is for CheckCA to tell.
Result<CertificateAuthority> LoadCA(const fs::path& cert_file, const fs::path& key_file) {
  auto cert_text = platform::ReadFile(cert_file);
  if (!cert_text) return Fail(std::move(cert_text.error()));
  auto key_text = platform::ReadFile(key_file);
  if (!key_text) return Fail(std::move(key_text.error()));
  auto cert_blocks = PemBlocks(*cert_text);
  if (cert_blocks.empty()) return Fail(ErrorKind::kInternal, "invalid CA cert PEM");
  auto key_blocks = PemBlocks(*key_text);
  if (key_blocks.empty()) return Fail(ErrorKind::kInternal, "invalid CA key PEM");
  auto cert = ParseCertificate(cert_blocks.front().der);
  if (!cert) return Fail(std::move(cert.error()));
  auto key = ParseECPrivateKey(key_blocks.front().der);
  if (!key) return Fail(std::move(key.error()));
  return Authority(std::move(*cert), std::move(*key));
}

Result<CertificateAuthority> CreateCA(const fs::path& cert_file, const fs::path& key_file,
                                      TimePoint now) {
  auto key = NewP256Key();
  if (!key) return Fail(std::move(key.error()));
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Fail(OpenSSLError("create CA certificate"));
  }
  X509* x = cert.get();
  // Each step below runs only while `st` is good, so the first error is the one returned and
  // nothing is signed or written after it.
  Status st = SetRandomSerial(x);
  if (st) st = SetName(X509_get_subject_name(x), kCACommonName);
  // The issuer is a copy of the certificate's own subject, which makes it self-signed; the subject
  // must be set before this.
  if (st && X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) {
    st = Fail(OpenSSLError("set issuer"));
  }
  if (st) st = SetValidity(x, now, 10);
  if (st && X509_set_pubkey(x, key->get()) != 1) st = Fail(OpenSSLError("set public key"));
  if (st) st = AddExtension(x, x, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  // A path length of 1 allows one further authority between this one and a host certificate.
  if (st) st = AddExtension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
  // The hash is taken over the public key, so this has to follow X509_set_pubkey. The certificates
  // issued later refer to this identifier.
  if (st) st = AddExtension(x, x, NID_subject_key_identifier, "hash");
  if (st) st = Sign(x, key->get());
  // The authority is returned only once both files are written, so a caller does not get one that
  // a later LoadCA could not find.
  if (st) st = WritePair(x, key->get(), cert_file, key_file);
  if (!st) return Fail(std::move(st.error()));
  return Authority(std::move(cert), std::move(*key));
}

Status IssueDomainCert(const CertificateAuthority& ca, std::string_view host,
                       const fs::path& cert_file, const fs::path& key_file, TimePoint now) {
  // IssueDomainCert relies on both parts below: the certificate gives the issuer name and key
  // identifier, the key makes the signature.
  if (!ca.keys || !ca.keys->cert || !ca.keys->key) {
    return Fail(ErrorKind::kInternal, "CA not initialized");
  }
  X509* issuer = ca.keys->cert.get();
  auto key = NewP256Key();
  if (!key) return Fail(std::move(key.error()));
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Fail(OpenSSLError("create certificate"));
  }
  X509* x = cert.get();
  Status st = SetRandomSerial(x);
  if (st) st = SetName(X509_get_subject_name(x), host);
  // Has to equal the authority's subject exactly, since clients, and SignedBy here, find the
  // issuer by this name.
  if (st && X509_set_issuer_name(x, X509_get_subject_name(issuer)) != 1) {
    st = Fail(OpenSSLError("set issuer"));
  }
  if (st) st = SetValidity(x, now, 1);
  if (st && X509_set_pubkey(x, key->get()) != 1) st = Fail(OpenSSLError("set public key"));
  if (st) st = AddExtension(x, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  if (st) st = AddExtension(x, issuer, NID_ext_key_usage, "serverAuth");
  // "always" makes this step fail when the authority's certificate has no subject key identifier;
  // CreateCA adds one.
  if (st) st = AddExtension(x, issuer, NID_authority_key_identifier, "keyid:always");
  // Clients check a host against these names rather than the common name, so a certificate without
  // them would be rejected.
  if (st) st = AddSubjectAltNames(x, BuildDNSNames(host), BuildIPSANs(host));
  // Signed with the authority's key, while the certificate carries the new key of the host; the
  // files written next hold that new key, not the authority's.
  if (st) st = Sign(x, ca.keys->key.get());
  if (st) st = WritePair(x, key->get(), cert_file, key_file);
  return st;
}

namespace {

// The first PEM block of a certificate file, parsed ("invalid cert PEM"
// without one).
Result<X509Ptr> ReadFirstCertificate(const fs::path& cert_file) {
  auto text = platform::ReadFile(cert_file);
  if (!text) return Fail(std::move(text.error()));
  auto blocks = PemBlocks(*text);
  if (blocks.empty()) return Fail(ErrorKind::kInternal, "invalid cert PEM");
  // Blocks after the first are ignored, so for a file with a chain the checks built on this look
  // at the server's own certificate.
  return ParseCertificate(blocks.front().der);
}

}  // namespace

Result<bool> CertStillValidForHost(const fs::path& cert_file, std::string_view host,
                                   std::chrono::seconds margin, TimePoint now) {
  auto cert = ReadFirstCertificate(cert_file);
  if (!cert) return Fail(std::move(cert.error()));
  if (After(X509_get0_notBefore(cert->get()), now)) return false;
  // The margin makes a certificate count as invalid before it ends: with a margin of 30 days, one
  // that ends in 29 days gives false.
  if (Before(X509_get0_notAfter(cert->get()), now + margin)) return false;
  std::string name(host);
  // An IPv6 host may come in brackets: "[::1]" is checked as "::1". The size test leaves "[]"
  // alone, which would become empty.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // An address is checked against the IP addresses, a name against the DNS
  // names only (never the common name).
  int match = X509_check_ip_asc(cert->get(), name.c_str(), 0);
  if (match == -2) {  // not an address
    match = X509_check_host(cert->get(), name.data(), name.size(),
                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  }
  ERR_clear_error();
  // No match is 0 and an internal error is negative; both read as not valid for the host, not as a
  // failure of the function.
  return match == 1;
}

Status CheckCA(const CertificateAuthority& ca, std::chrono::seconds margin, TimePoint now) {
  if (!ca.keys || !ca.keys->cert || !ca.keys->key)
    return Fail(ErrorKind::kInternal, "no authority");
  X509* cert = ca.keys->cert.get();
  // LoadCA reads the two files without comparing them, so a certificate paired with another
  // authority's key is found here.
  if (X509_check_private_key(cert, ca.keys->key.get()) != 1) {
    ERR_clear_error();
    return Fail(ErrorKind::kBadInput, "the key does not belong to the certificate");
  }
  // Returns 0 for a certificate that may not sign others, and different positive values for the
  // ways of being an authority.
  if (X509_check_ca(cert) < 1) {
    ERR_clear_error();
    return Fail(ErrorKind::kBadInput, "the certificate is not a certificate authority's");
  }
  // A certificate that has already ended is also before now + margin, so this one test covers both
  // cases named in the message. The margin is shown in whole days: 2592000 seconds / 86400 = 30.
  if (Before(X509_get0_notAfter(cert), now + margin)) {
    return Fail(ErrorKind::kBadInput,
                "it ends within " + std::to_string(margin.count() / 86400) + " days or has ended");
  }
  return {};
}

namespace {

// Comparing names is not enough: each authority made by CreateCA has the same subject, so a
// certificate of an earlier one may look issued by this one. X509_verify settles it with the
// public key. The caller must have checked that the authority has a certificate.
bool SignedBy(X509* cert, const CertificateAuthority& ca) {
  X509* issuer = ca.keys->cert.get();
  EVP_PKEY* public_key = X509_get0_pubkey(issuer);
  const bool issued = X509_check_issued(issuer, cert) == X509_V_OK && public_key != nullptr &&
                      X509_verify(cert, public_key) == 1;
  ERR_clear_error();
  return issued;
}

}  // namespace

Result<bool> IssuedBy(const fs::path& cert_file, const CertificateAuthority& ca) {
  if (!ca.keys || !ca.keys->cert) return Fail(ErrorKind::kInternal, "no authority");
  auto cert = ReadFirstCertificate(cert_file);
  if (!cert) return Fail(std::move(cert.error()));
  return SignedBy(cert->get(), ca);
}

// For a certificate already in memory. A missing authority or leaf is a plain false here, while
// the overload for files returns an error.
bool IssuedBy(const HostCertificate& cert, const CertificateAuthority& ca) {
  if (!ca.keys || !ca.keys->cert || !cert.leaf) return false;
  return SignedBy(cert.leaf.get(), ca);
}

namespace {

Result<TimePoint> TimeOf(const ASN1_TIME* t, std::string_view which) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Fail(ErrorKind::kInternal, "certificate " + std::string(which) + " time unreadable");
  }
  // Certificate times are in UTC, which timegm assumes; mktime would shift them by the local time
  // zone.
  return system_clock::from_time_t(timegm(&tm));
}

}  // namespace

Result<TimePoint> CertNotAfter(const fs::path& cert_file) {
  auto cert = ReadFirstCertificate(cert_file);
  if (!cert) return Fail(std::move(cert.error()));
  return TimeOf(X509_get0_notAfter(cert->get()), "end");
}

Result<Validity> ValidityOf(const HostCertificate& cert) {
  if (!cert.leaf) return Fail(ErrorKind::kInternal, "no certificate");
  auto begins = TimeOf(X509_get0_notBefore(cert.leaf.get()), "start");
  if (!begins) return Fail(std::move(begins.error()));
  auto ends = TimeOf(X509_get0_notAfter(cert.leaf.get()), "end");
  if (!ends) return Fail(std::move(ends.error()));
  return Validity{*begins, *ends};
}

// Reads both files before parsing and decodes them in the default library context (null).
Result<std::shared_ptr<const HostCertificate>> LoadX509KeyPair(const fs::path& cert_file,
                                                               const fs::path& key_file) {
  auto cert_text = platform::ReadFile(cert_file);
  if (!cert_text) return Fail(std::move(cert_text.error()));
  auto key_text = platform::ReadFile(key_file);
  if (!key_text) return Fail(std::move(key_text.error()));
  return ParseX509KeyPair(std::move(*cert_text), std::move(*key_text), nullptr);
}

Result<const HostCertificate*> ThreadCertificates::Get(
    const std::shared_ptr<const HostCertificate>& cert) {
  // The map is searched and changed without a lock, so one ThreadCertificates must not be used by
  // two threads at once.
  auto it = copies_.find(cert.get());
  if (it != copies_.end()) {
    const auto& source = it->second.source;
    // The address alone does not identify a certificate, since a new object may lie where an
    // earlier one was. When neither pointer orders before the other they share ownership, so it is
    // the same object and its copy can be used.
    if (!source.owner_before(cert) && !cert.owner_before(source)) return it->second.decoded.get();
    copies_.erase(it);  // an earlier object's, gone
  }
  auto decoded = ParseX509KeyPair(cert->cert_pem, cert->key_pem, libctx_);
  if (!decoded) return Fail(std::move(decoded.error()));
  // Copies whose source nobody holds any more go first, so that a live one is dropped only if the
  // limit is still reached. Which live one goes does not depend on its age; it is decoded again
  // when next asked for.
  std::erase_if(copies_, [](const auto& entry) { return entry.second.source.expired(); });
  if (copies_.size() >= kMaxThreadCertificates) copies_.erase(copies_.begin());
  auto& copy = copies_[cert.get()];
  copy = Copy{cert, std::move(*decoded)};
  // Points into the copy kept in the map, which a later Get may erase. It should be used at once,
  // as by UseCertificate, which leaves the connection with its own references.
  return copy.decoded.get();
}

Status UseCertificate(SSL* ssl, const HostCertificate& cert) {
  STACK_OF(X509)* chain = nullptr;
  if (!cert.chain.empty()) {
    chain = sk_X509_new_null();
    if (chain == nullptr) return Fail(OpenSSLError("use certificate"));
    for (const auto& c : cert.chain) {
      // The list borrows the certificates without taking references, so it must be freed with
      // sk_X509_free, which leaves its elements alone; a pop_free would release certificates that
      // `cert` still owns.
      if (sk_X509_push(chain, c.get()) == 0) {
        sk_X509_free(chain);
        return Fail(OpenSSLError("use certificate"));
      }
    }
  }
  // Takes its own references to the certificates and the key.
  int ok = SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain, 1);
  sk_X509_free(chain);
  // OpenSSL also refuses a key that does not match the certificate. The last argument, 1, lets the
  // pair replace one already set on this connection.
  if (ok != 1) return Fail(OpenSSLError("use certificate"));
  return {};
}

std::string HandshakeHostName(const SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // The name is null when the client sent none; the empty string then leads ServerNameOf to
  // "localhost".
  return ServerNameOf(name != nullptr ? name : "");
}

Status ConfigureTLSContext(SSL_CTX* ctx) {
  // Sets just the lower bound: clients that offer nothing newer than TLS 1.1 fail the handshake,
  // and newer versions stay available.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Fail(OpenSSLError("set minimum TLS version"));
  }
  return {};
}

}  // namespace zentrova::router
