/*
 * Tests the crypto helpers against independent references: fixed HMAC-SHA256 vectors, OpenSSL's
 * own HKDF called through EVP_KDF, and the openssl command-line tool for PBKDF2 and AES-256-CTR.
 * The fixture writes a plaintext into a fresh mkdtemp folder and runs openssl to produce
 * ciphertext. That output goes to DeriveKeyPbkdf2, DecryptAes256Ctr, DecryptFile,
 * DecryptSaltedBlob and DecryptBase64Ciphertext. Other tests pin the exact exception types and
 * messages for empty, short or malformed input. The last test checks how LastOpenSslError drains
 * the OpenSSL error queue.
 */
#include "common/utility/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/utility/string_utils.h"

namespace halvo::crypto {
namespace {
namespace fs = std::filesystem;

// Each byte becomes two lowercase digits, high nibble first, so 0xab gives "ab"; the expected
// strings below are lowercase to match.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// Reinterprets the bytes as chars and reuses the string_view form.
std::string Hex(ByteSpan bytes) { return Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); }
std::string Unhex(std::string_view hex) {
  std::string out;
  // Reads two characters at a time, and a trailing odd character is dropped by the i + 1 bound:
  // "0a1" gives the single byte 0x0a. A pair that is not hex makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}
// Copies the bytes so they compare directly with the ByteVector results of the decrypt calls.
ByteVector ToVector(std::string_view bytes) { return {bytes.begin(), bytes.end()}; }

template <class F>
std::string ThrownText(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(CryptoHmac, MatchesRfc4231) {
  struct Row {
    std::string key;
    std::string data;
    std::string_view expected;
  } rows[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& row : rows) {
    // Each row is checked twice: the raw digest as hex, then the Base64 form decoded back.
    EXPECT_EQ(Hex(HmacSha256(row.key, row.data)), row.expected);
    const std::string signature = HmacSha256Base64(row.key, row.data);
    // 32 bytes are 10 groups of 3 plus 2 left over, so Base64 gives 11 groups of 4, which is 44
    // characters ending in one '='.
    EXPECT_EQ(signature.size(), 44u);
    EXPECT_EQ(signature.back(), '=');
    EXPECT_EQ(Hex(string_utils::Base64Decode(signature)), row.expected);
  }
}

TEST(CryptoHmac, RefusesEmptyArguments) {
  // With both arguments empty the secret is reported, so the secret is checked before the message.
  EXPECT_EQ(ThrownText([] { HmacSha256Base64("", ""); }), "secret must not be empty");
  EXPECT_EQ(ThrownText([] { HmacSha256Base64("", "m"); }), "secret must not be empty");
  EXPECT_EQ(ThrownText([] { HmacSha256Base64("s", ""); }), "message must not be empty");
  EXPECT_THROW(HmacSha256Base64("s", ""), std::invalid_argument);
}

// OpenSSL's own HKDF with the salt left out (HashLen zero bytes), as a second opinion.
std::string OpenSslHkdf(const std::string& secret, const std::string& info) {
  // No salt parameter is passed, and 32 bytes are requested. On failure the result is "", which
  // can never equal a 32-byte derived key, so the comparison fails instead of passing silently.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  const int ok = EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  // Both objects are freed on success and on failure, since nothing returns early.
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  return ok == 1 ? out : "";
}

TEST(CryptoHkdf, IsRfc5869WithTheDefaultSalt) {
  const std::string ikm(22, '\x0b');
  // RFC 5869 test case 3 (no salt): its PRK and first output block are the two HMAC steps.
  const std::string prk = HmacSha256(std::string(32, '\0'), ikm);
  EXPECT_EQ(Hex(prk), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(Hex(HmacSha256(prk, "\x01")), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // Test case 1's key material and info with the default salt (value from `openssl kdf ... HKDF`).
  EXPECT_EQ(Hex(HkdfSha256(ikm, Unhex("f0f1f2f3f4f5f6f7f8f9"))),
            "abbafb13f5c1bc489d4203135817956dd521b39e3bd61d1cc85cef884d1f8e2e");
  const std::pair<std::string, std::string> inputs[] = {
      {"division-42", "v1"}, {std::string("a\0b", 3), std::string(200, 'c')}, {std::string(100, 'k'), "x"}};
  for (const auto& [secret, info] : inputs) {
    const std::string derived = HkdfSha256(secret, info);
    // The output length is fixed at 32 bytes whatever the input sizes.
    EXPECT_EQ(derived.size(), 32u);
    EXPECT_EQ(derived, OpenSslHkdf(secret, info));
  }
}

TEST(CryptoHkdf, RefusesEmptyArguments) {
  // The secret is checked before the context, as the "" and "" call shows.
  EXPECT_EQ(ThrownText([] { HkdfSha256("", ""); }), "master_secret must not be empty");
  EXPECT_EQ(ThrownText([] { HkdfSha256("m", ""); }), "context must not be empty");
}

class CryptoOpenSslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body. root_ is still empty then, so TearDown removes
    // nothing.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    std::string templ = (fs::temp_directory_path() / "halvo-crypto-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    plaintext_ = "catalog content: ";
    // 17 prefix bytes plus 300 values of i * 7 cut to a char give 317 bytes; i = 0 adds a NUL, so
    // the data is not plain text.
    for (int i = 0; i < 300; ++i) plaintext_ += static_cast<char>(i * 7);
    Write(root_ / "plain.bin", plaintext_);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  static void Write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string Run(const std::string& command) {
    std::string out;
    // Collects the command's standard output in 512-byte chunks. An empty result means popen
    // failed, and a nonzero exit status is reported as a test failure naming the command.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
  }
  // Uses the library's own iteration count so the openssl commands derive the same key.
  static std::string Iterations() { return std::to_string(kPbkdf2Iterations); }

  // A blob as the producers make it: salt, IV, then `openssl enc` output under the
  // PBKDF2 key that `openssl kdf` derives.
  std::string MakeBlob(const std::string& secret, const std::string& saltHex, const std::string& ivHex) {
    std::string key = Run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:" + secret +
                          " -kdfopt hexsalt:" + saltHex + " -kdfopt iter:" + Iterations() + " PBKDF2");
    // Colons and the newline are stripped so the key is bare hex for -K.
    std::erase_if(key, [](char c) { return c == ':' || c == '\n'; });
    // The key and IV are given directly with -K and -iv, so enc uses them as they are.
    Run("openssl enc -aes-256-ctr -K " + key + " -iv " + ivHex + " -in " + (root_ / "plain.bin").string() +
        " -out " + (root_ / "cipher.bin").string());
    return Unhex(saltHex) + Unhex(ivHex) + Read(root_ / "cipher.bin");
  }

  fs::path root_;
  std::string plaintext_;
};

TEST_F(CryptoOpenSslTest, DecryptsWhatOpensslEncWithPbkdf2Encrypts) {
  // -p makes openssl print salt, key and iv as name=value lines. The loop below keeps lines with
  // '=' and strips spaces from each name.
  const std::string out = Run("openssl enc -aes-256-ctr -pbkdf2 -md sha256 -iter " + Iterations() +
                              " -S 0102030405060708 -pass pass:s3cret -p -in " + (root_ / "plain.bin").string() +
                              " -out " + (root_ / "enc.bin").string());
  std::map<std::string, std::string> printed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    std::erase(name, ' ');
    printed[name] = line.substr(eq + 1);
  }
  // Stops before the key comparison if openssl printed no key line.
  ASSERT_EQ(printed.count("key"), 1u) << out;
  const std::string salt = Unhex(printed["salt"]);
  const auto key = DeriveKeyPbkdf2("s3cret", AsBytes(salt));
  EXPECT_EQ(Hex(key), [&] {
    std::string lower = printed["key"];
    // Hex emits lowercase, so the printed key is lowercased before comparing.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
  // With an explicit salt, OpenSSL 3.0 writes no "Salted__" header; older versions did.
  std::string encrypted = Read(root_ / "enc.bin");
  // The 16 bytes removed are the 8-byte "Salted__" tag plus the 8-byte salt.
  if (encrypted.starts_with("Salted__")) encrypted.erase(0, 16);
  const std::string iv = Unhex(printed["iv"]);
  EXPECT_EQ(DecryptAes256Ctr(AsBytes(encrypted), key, AsBytes(iv)), ToVector(plaintext_));
}

TEST_F(CryptoOpenSslTest, OpensBlobsFromFilesAndBase64) {
  // The IV sits just below the 128-bit counter's wrap-around.
  const std::string blob = MakeBlob("archive-key", "00112233445566778899aabbccddeeff", "fffffffffffffffffffffffffffffffe");
  ASSERT_EQ(blob.size(), kBlobHeaderSize + plaintext_.size());
  Write(root_ / "content.zip.enc", blob);
  EXPECT_EQ(DecryptFile(root_ / "content.zip.enc", "archive-key"), ToVector(plaintext_));

  const std::string text = string_utils::Base64Encode(blob);
  EXPECT_EQ(DecryptBase64Ciphertext(text, "archive-key"), plaintext_);
  // Text followed by a newline and further characters still decodes to the same plaintext.
  EXPECT_EQ(DecryptBase64Ciphertext(text + "\n*trailing", "archive-key"), plaintext_);

  // A wrong secret is not detected: decryption returns the plaintext's length in bytes, but
  // different bytes.
  const ByteVector wrong = DecryptSaltedBlob(AsBytes(blob), "other-key");
  EXPECT_EQ(wrong.size(), plaintext_.size());
  EXPECT_NE(wrong, ToVector(plaintext_));
}

TEST(CryptoDecrypt, ChecksInputBeforeDecrypting) {
  const std::string blob32(32, '\x5a');
  struct Row {
    std::string base64;
    std::string secret;
    std::string thrown;
  } rows[] = {
      {"", "k", "Invalid Base64 ciphertext"},
      {"*QUJD", "k", "Invalid Base64 ciphertext"},
      {"*QUJD", "", "Invalid Base64 ciphertext"},
      {string_utils::Base64Encode(blob32), "", "Secret must not be empty"},
      {string_utils::Base64Encode(std::string(31, 'x')), "k", "Encrypted data too small"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ThrownText([&] { DecryptBase64Ciphertext(row.base64, row.secret); }), row.thrown) << row.base64;
    EXPECT_THROW(DecryptBase64Ciphertext(row.base64, row.secret), std::invalid_argument);
  }
  // A 32-byte blob passes and yields empty plaintext, and one more byte yields one byte, so 32
  // bytes is the smallest accepted input and 31 is refused.
  EXPECT_EQ(DecryptBase64Ciphertext(string_utils::Base64Encode(blob32), "k"), "");
  EXPECT_EQ(DecryptBase64Ciphertext(string_utils::Base64Encode(blob32 + "!"), "k").size(), 1u);
}

TEST(CryptoDecrypt, ReportsFilesThatCannotBeRead) {
  // The parent folder does not exist, so the error must carry ENOENT and a message starting with
  // the path.
  const fs::path missing = fs::temp_directory_path() / "halvo-crypto-missing" / "content.enc";
  try {
    DecryptFile(missing, "k");
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open file: " + missing.string(), 0), 0u) << e.what();
  }
  // A directory passed as the file also raises std::system_error.
  EXPECT_THROW(DecryptFile(fs::temp_directory_path(), "k"), std::system_error);
  // The process id keeps the name distinct between runs in separate processes.
  const fs::path empty = fs::temp_directory_path() / ("halvo-crypto-empty-" + std::to_string(::getpid()));
  // The file opens but is zero-length, so the size check reports it instead of a read error.
  std::ofstream{empty};
  EXPECT_EQ(ThrownText([&] { DecryptFile(empty, "k"); }), "Encrypted data too small");
  fs::remove(empty);
}

TEST(CryptoDecrypt, RefusesKeysAndIvsOfTheWrongSize) {
  const std::string data = "abc";
  // A 16-byte key is refused, and on the next call an 8-byte IV is refused, both as
  // std::runtime_error.
  EXPECT_THROW(DecryptAes256Ctr(AsBytes(data), AsBytes(std::string(16, 'k')), AsBytes(std::string(16, 'i'))),
               std::runtime_error);
  EXPECT_THROW(DecryptAes256Ctr(AsBytes(data), AsBytes(std::string(32, 'k')), AsBytes(std::string(8, 'i'))),
               std::runtime_error);
}

TEST(CryptoErrors, LastOpenSslErrorTakesTheOldestQueuedError) {
  // Clearing first drops errors left by earlier tests, so the empty-queue text is returned.
  ERR_clear_error();
  EXPECT_EQ(LastOpenSslError(), "Unknown OpenSSL error");
  ERR_raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
  ERR_raise(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
  // Two errors are queued, and three calls return the first, then the second, then the empty-queue
  // text, so each call takes one error off the queue.
  const std::string first = LastOpenSslError();
  EXPECT_NE(first.find("error:"), std::string::npos) << first;
  EXPECT_NE(LastOpenSslError(), "Unknown OpenSSL error");
  EXPECT_EQ(LastOpenSslError(), "Unknown OpenSSL error");
}

}  // namespace
}  // namespace halvo::crypto
