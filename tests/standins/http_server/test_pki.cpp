/*
 * Builds test certificates and keys with OpenSSL: a self-signed CA, server certificates issued by
 * that CA, and self-signed server certificates, all on P-256 keys and returned as PEM text.
 * NewCertificate fills the common fields, and SignServer then adds the server extensions and
 * subject alternative names before signing with the issuer's key, or with the certificate's own
 * key when there is no issuer. MakeServerCertificate reads the CA back from its PEM, so a
 * PemIdentity is the only state passed between calls. Every OpenSSL failure that Check tests
 * becomes a std::runtime_error. SpkiSha256Base64 gives the base64 SHA-256 pin of a public key, and
 * WritePem writes PEM text to disk.
 */
#include "http_server/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace halvo::test {
namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter, so each handle is freed on every exit
// path, including a throw from Check.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The returned pointer points into the BIO's own memory, so the text is copied into a string
// before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher arguments write the key unencrypted, so reading it back needs no passphrase.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return BioText(bio.get());
}

PkeyPtr ReadKey(const std::string& pem) {
  // The BIO reads pem's bytes in place, so pem must outlive the read.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  return key;
}

X509Ptr ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "read certificate");
  return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The issuer and subject set in this context supply the keys that "hash" and "keyid:always"
  // extension values refer to.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "make extension");
  // X509_add_ext stores its own copy, so the extension made here is freed straight after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key with subject commonName, issued by issuer (nullptr: self-issued).
X509Ptr NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 marks an X.509 v3 certificate, which extensions
  // require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial's ASN.1 INTEGER positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The certificate is valid from one hour before now to two days after, which allows for small
  // clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halvo tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // With no issuer the subject name doubles as the issuer name, which makes the certificate
  // self-issued.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string SanText(const ServerNames& names) {
  std::string san;
  for (const auto& d : names.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : names.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return san;
}

PemIdentity SignServer(EVP_PKEY* key, X509* cert, X509* issuer, EVP_PKEY* issuerKey, const ServerNames& names) {
  X509* issuing = issuer ? issuer : cert;
  AddExtension(cert, issuing, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, issuing, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert, issuing, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, issuing, NID_subject_key_identifier, "hash");
  // An authority key identifier is added only when a separate issuer exists. SAN is left out when
  // names has no entries.
  if (issuer) AddExtension(cert, issuing, NID_authority_key_identifier, "keyid:always");
  const std::string san = SanText(names);
  if (!san.empty()) AddExtension(cert, issuing, NID_subject_alt_name, san);
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");
  return {CertPem(cert), KeyPem(key)};
}

}  // namespace

PemIdentity MakeCa(const std::string& commonName) {
  PkeyPtr key = NewKey();
  X509Ptr cert = NewCertificate(key.get(), commonName, nullptr);
  // Marks the certificate as a CA that may sign certificates and CRLs; it is self-signed with its
  // own key below.
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

PemIdentity MakeServerCertificate(const PemIdentity& ca, const std::string& commonName, const ServerNames& names) {
  X509Ptr caCert = ReadCert(ca.certPem);
  PkeyPtr caKey = ReadKey(ca.keyPem);
  PkeyPtr key = NewKey();
  X509Ptr cert = NewCertificate(key.get(), commonName, caCert.get());
  return SignServer(key.get(), cert.get(), caCert.get(), caKey.get(), names);
}

PemIdentity MakeSelfSignedCertificate(const std::string& commonName, const ServerNames& names) {
  PkeyPtr key = NewKey();
  X509Ptr cert = NewCertificate(key.get(), commonName, nullptr);
  return SignServer(key.get(), cert.get(), nullptr, key.get(), names);
}

std::string SpkiSha256Base64(const std::string& certOrKeyPem) {
  PkeyPtr key;
  // Any PEM that contains "CERTIFICATE" is read as a certificate, and anything else as a private
  // key.
  if (certOrKeyPem.find("CERTIFICATE") != std::string::npos) {
    X509Ptr cert = ReadCert(certOrKeyPem);
    key.reset(X509_get_pubkey(cert.get()));
  } else {
    key = ReadKey(certOrKeyPem);
  }
  Check(key != nullptr, "public key");
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates the DER encoding of the SubjectPublicKeyInfo, which is freed after
  // hashing.
  int len = i2d_PUBKEY(key.get(), &der);
  Check(len > 0, "i2d_PUBKEY");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  Check(ok, "digest");
  // Sized for base64 plus the terminating NUL that EVP_EncodeBlock writes. A 32-byte digest needs
  // 4*11+1 = 45 bytes, and the result is then cut to the 44 characters returned.
  std::string out(4 * ((digestLen + 2) / 3) + 1, '\0');
  int outLen = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(digestLen));
  out.resize(static_cast<size_t>(outLen));
  return out;
}

std::filesystem::path WritePem(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open or write leaves the stream in a failed state, which is reported by throwing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

TestPki TestPki::Make(const std::string& caName, const ServerNames& names) {
  TestPki pki;
  pki.ca = MakeCa(caName);
  // The server certificate is always issued for common name "localhost"; names supplies its SAN
  // entries.
  pki.server = MakeServerCertificate(pki.ca, "localhost", names);
  return pki;
}

}  // namespace halvo::test
