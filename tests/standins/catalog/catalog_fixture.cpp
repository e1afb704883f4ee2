/*
 * Builds encrypted catalog archives for tests. BuildZip makes an in-memory ZIP, Encrypt prefixes
 * random salt and IV and appends the AES-CTR ciphertext, and WriteBytes stores the result.
 * WriteArchive chains those three steps. WriteCatalog calls it twice, once for the script archive
 * and once for the manifest archive below the data root.
 */
#include "catalog/catalog_fixture.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include <zip.h>

#include "common/utility/crypto.h"

namespace halvo::test::catalog_fixture {

std::vector<std::uint8_t> BuildZip(const Entries& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("zip buffer");
  // The extra reference keeps the buffer source alive after zip_close releases the archive, so the
  // finished ZIP bytes can still be read back from it below.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip open");
  for (const auto& [name, content] : entries) {
    // With freep 0 the source points at the entry's string without owning it, so the entries must
    // stay alive until zip_close writes them out.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error("zip add " + name);
    }
  }
  if (zip_close(archive) < 0) throw std::runtime_error("zip close");
  std::vector<std::uint8_t> bytes;
  zip_stat_t stat;
  // If the buffer cannot be stat'ed or opened, nothing is read and an empty vector is returned.
  if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
    bytes.resize(stat.size);
    zip_source_read(buffer, bytes.data(), stat.size);
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

std::vector<std::uint8_t> Encrypt(const std::vector<std::uint8_t>& plain, const std::string& keyText) {
  std::random_device random;
  // The header bytes are all random: the first kSaltSize bytes serve as salt and the next kIvSize
  // bytes as IV, in the order Encrypt's caller expects to read them.
  std::vector<std::uint8_t> blob(crypto::kBlobHeaderSize);
  for (auto& byte : blob) byte = static_cast<std::uint8_t>(random());
  const crypto::ByteSpan salt(blob.data(), crypto::kSaltSize);
  const crypto::ByteSpan iv(blob.data() + crypto::kSaltSize, crypto::kIvSize);
  const auto key = crypto::DeriveKeyPbkdf2(keyText, salt);
  // Counter mode: encrypting is the same operation as decrypting.
  const auto cipher = crypto::DecryptAes256Ctr(plain, key, iv);
  blob.insert(blob.end(), cipher.begin(), cipher.end());
  return blob;
}

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteArchive(const std::filesystem::path& path, const Entries& entries, const std::string& keyText) {
  WriteBytes(path, Encrypt(BuildZip(entries), keyText));
}

void WriteCatalog(const std::filesystem::path& dataRoot, const Catalog& catalog, const std::string& keyText) {
  const auto root = dataRoot / "components/app-patching-catalog";
  WriteArchive(root / "download_script/catalog_script.zip", {{"scripts/kelto-catalog.ps1", catalog.script}}, keyText);
  Entries manifest;
  // Each definition gets one index row: id "kb1" gives the row "kb1,definitions/kb1.def" and the
  // entry of that name. Extra rows follow verbatim, and index.csv is added last.
  std::string index = "id,definition\n";
  for (const auto& [id, definition] : catalog.definitions) {
    const auto path = "definitions/" + id + ".def";
    index += id + "," + path + "\n";
    manifest.emplace_back(path, definition);
  }
  index += catalog.extraIndexRows;
  manifest.emplace_back("index.csv", index);
  WriteArchive(root / "download_manifest/catalog_manifest.zip", manifest, keyText);
}

}  // namespace halvo::test::catalog_fixture
