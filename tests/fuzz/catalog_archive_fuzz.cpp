// A catalog content archive after its header: the ciphertext decrypted (AES-256-CTR under a key
// derived once, as every archive of a run shares its key), opened as a ZIP archive, its index
// read and every indexed definition looked up.
#include <cstddef>
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/utility/crypto.h"
#include "common/utility/zip_archive.h"
#include "patchers/catalog/catalog_sdk.h"
#include "support/fuzz_support.h"

namespace {
const std::uint8_t kSalt[halvo::crypto::kSaltSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint8_t kIv[halvo::crypto::kIvSize] = {};
std::array<std::uint8_t, halvo::crypto::kKeySize> key;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  key = halvo::crypto::DeriveKeyPbkdf2("dGVzdC1jYXRhbG9nLWFyY2hpdmUta2V5LTMyLWJ5dGU=", kSalt);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Counter mode is its own inverse: the input stands for a plaintext archive as well as for a
  // ciphertext, so both decrypted bytes and the input itself are opened.
  const std::vector<std::uint8_t> input(data, data + size);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::uint8_t> bytes = round == 0 ? input : halvo::crypto::DecryptAes256Ctr(input, key, kIv);
    try {
      halvo::ZipArchive archive(std::move(bytes));
      std::unordered_map<std::string, std::string> index;
      try {
        halvo::catalog_sdk::ParseIndex(archive.ReadFile("index.csv"), index);
      } catch (const std::exception&) {
      }
      for (const auto& [id, path] : index) {
        try {
          archive.ReadFile(path);
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {  // empty input or not an archive
    }
  }
  return 0;
}
