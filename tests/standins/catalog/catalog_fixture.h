#pragma once
// Builds catalog content archives the way the catalog's producer ships them: a ZIP archive,
// encrypted with AES-256-CTR under a key derived by PBKDF2-HMAC-SHA256 from the archive key
// text and a random salt, written as salt, IV and ciphertext.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace halvo::test::catalog_fixture {

// A valid archive key for tests (44 characters of Base64).
inline constexpr const char* kTestArchiveKey = "dGVzdC1jYXRhbG9nLWFyY2hpdmUta2V5LTMyLWJ5dGU=";

using Entries = std::vector<std::pair<std::string, std::string>>;  // entry name, content

// The ZIP archive of the entries, in memory.
std::vector<std::uint8_t> BuildZip(const Entries& entries);
// salt | IV | AES-256-CTR(plain), key = PBKDF2(key text, salt).
std::vector<std::uint8_t> Encrypt(const std::vector<std::uint8_t>& plain, const std::string& keyText);
void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// Encrypts the ZIP of the entries into the file (parent folders created).
void WriteArchive(const std::filesystem::path& path, const Entries& entries, const std::string& keyText);

// The two catalog archives below a data root, at the places the engine reads them from: the script
// archive holding scripts/kelto-catalog.ps1, and the manifest archive holding index.csv and one
// definition per id (stored as "definitions/<id>.def", indexed under the id).
struct Catalog {
  std::string script{};
  std::vector<std::pair<std::string, std::string>> definitions{};  // id, definition text
  std::string extraIndexRows{};                                   // appended to index.csv as they are
};
void WriteCatalog(const std::filesystem::path& dataRoot, const Catalog& catalog, const std::string& keyText);

}  // namespace halvo::test::catalog_fixture
