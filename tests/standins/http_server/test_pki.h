#pragma once
// Certificates made at test time: a test CA and the server certificates it signs, self-signed
// certificates for servers reached by a pinned key, and the pin of a key. Keys are P-256, so
// making them costs next to nothing; certificates are valid from an hour ago for two days.
#include <filesystem>
#include <string>
#include <vector>

namespace halvo::test {

// One certificate with its private key, both PEM.
struct PemIdentity {
  std::string certPem;
  std::string keyPem;
};

// Names a server certificate is valid for. The default covers every loopback name tests use.
struct ServerNames {
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "::1"};
};

// A CA certificate (basic constraints CA:TRUE) with its key.
PemIdentity MakeCa(const std::string& commonName);

// A server certificate for names, signed by ca.
PemIdentity MakeServerCertificate(const PemIdentity& ca, const std::string& commonName,
                                  const ServerNames& names = {});

// A self-signed server certificate for names (what a cache node presents).
PemIdentity MakeSelfSignedCertificate(const std::string& commonName, const ServerNames& names = {});

// base64 of the SHA-256 of the DER SubjectPublicKeyInfo of a certificate or key (PEM), the form
// libcurl's pinned-public-key option takes after "sha256//".
std::string SpkiSha256Base64(const std::string& certOrKeyPem);

// Writes text to path (creating parent folders) and returns path.
std::filesystem::path WritePem(const std::filesystem::path& path, const std::string& text);

// A CA and the server certificate it signed.
struct TestPki {
  PemIdentity ca;
  PemIdentity server;
  static TestPki Make(const std::string& caName = "Halvo Test CA", const ServerNames& names = {});
};

}  // namespace halvo::test
