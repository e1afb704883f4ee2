#include "common/utility/sha256_validator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/known_digests.h"
#include "support/log_capture.h"

namespace halvo::sha256_validator {
namespace {

namespace fs = std::filesystem;

using test::kAbcDigest;
using test::kEmptyDigest;

// One-shot digest of the whole buffer: an independent reference for the streamed one.
std::string ReferenceDigest(const std::string& bytes) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", value[i]);
  return hex;
}

std::string RandomBytes(std::size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

class Sha256ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              fmt::format("halvo-sha256-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  fs::path WriteFile(const std::string& name, const std::string& bytes) {
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path folder_;
};

TEST_F(Sha256ValidatorTest, FileDigestCoversEveryByteAroundBlockBoundaries) {
  constexpr std::size_t kBlock = kFileReadBlockSize;
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock, 3 * kBlock + 17};
  for (const auto size : sizes) {
    SCOPED_TRACE(size);
    const auto bytes = RandomBytes(size);
    const auto digest = FileSha256(WriteFile("file.bin", bytes));
    EXPECT_EQ(digest, ReferenceDigest(bytes));
    EXPECT_EQ(digest.size(), 64u);
  }
  EXPECT_EQ(FileSha256(WriteFile("empty.bin", "")), kEmptyDigest);
  EXPECT_EQ(FileSha256(WriteFile("abc.bin", "abc")), kAbcDigest);
}

TEST_F(Sha256ValidatorTest, FileThatCannotBeReadGivesEmptyTextWithoutLogging) {
  WriteFile("plain.txt", "abc");
  fs::create_directories(folder_ / "folder");
  const struct {
    fs::path path;
    const char* why;
  } rows[] = {
      {folder_ / "missing.exe", "missing file"},
      {folder_ / "plain.txt" / "below-a-file.exe", "parent is not a folder"},
      {folder_ / "folder", "a folder has no bytes to hash"},
  };
  test::LogCapture log;
  for (const auto& row : rows) {
    EXPECT_EQ(FileSha256(row.path), "") << row.why;
  }
  EXPECT_EQ(log.Text(), "");
}

TEST_F(Sha256ValidatorTest, UnreadableFileGivesEmptyText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  const auto path = WriteFile("locked.exe", "abc");
  fs::permissions(path, fs::perms::none);
  EXPECT_EQ(FileSha256(path), "");
}

TEST(Sha256ValidatorStringTest, DigestDependsOnlyOnTheJoinedBytes) {
  const struct {
    std::string text;
    std::string suffix;
    const char* expected;
  } rows[] = {
      {"abc", "", kAbcDigest},
      {"a", "bc", kAbcDigest},
      {"", "abc", kAbcDigest},
      {"", "", kEmptyDigest},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(StringSha256(row.text, row.suffix), row.expected) << row.text << "|" << row.suffix;
  }
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(StringSha256(withNul, ""), ReferenceDigest(withNul)) << "bytes after a NUL count";
}

TEST(Sha256ValidatorValidateTest, MatchesOnlyTheExactLowerCaseDigest) {
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const struct {
    std::string text;
    std::string expected;
    std::string suffix;
    bool result;
    const char* why;
  } rows[] = {
      {"ab", kAbcDigest, "c", true, "text followed by suffix"},
      {"abc", kAbcDigest, "", true, "no suffix"},
      {"abc", kAbcDigest, "c", false, "suffix changes the digest"},
      {"abc", upper, "", false, "upper case is another text"},
      {"abc", std::string(kAbcDigest) + " ", "", false, "trailing blank"},
      {"abc", "", "", false, "empty expected digest"},
      {"", kAbcDigest, "abc", false, "empty text never validates"},
      {"", kEmptyDigest, "", false, "empty text never validates"},
  };
  test::LogCapture log;
  for (const auto& row : rows) {
    EXPECT_EQ(ValidateSha256(row.text, row.expected, row.suffix), row.result) << row.why;
  }
  EXPECT_FALSE(log.Contains("Failed to calculate SHA digest"));
}

// A process asked for FIPS-approved algorithms without a FIPS provider loaded has
// no SHA-256 to fetch: every digest fails at the first step.
class Sha256ValidatorNoProviderTest : public Sha256ValidatorTest {
 protected:
  void SetUp() override {
    Sha256ValidatorTest::SetUp();
    ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  }
  void TearDown() override {
    EVP_default_properties_enable_fips(nullptr, 0);
    Sha256ValidatorTest::TearDown();
  }
};

TEST_F(Sha256ValidatorNoProviderTest, DigestFailuresRaiseWithTheStepAndTheErrorText) {
  const auto file = WriteFile("setup.exe", "abc");
  const auto expectFailure = [](auto&& compute) {
    try {
      compute();
      ADD_FAILURE() << "no exception";
    } catch (const DigestComputeException& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("CryptAcquireContext failed ", 0), 0u) << what;
      EXPECT_GT(what.size(), std::string("CryptAcquireContext failed ").size());
      EXPECT_EQ(what.find("Unknown error"), std::string::npos) << "the library's own error text: " << what;
      EXPECT_STREQ(e.std::runtime_error::what(), "CryptAcquireContext failed");
    }
  };
  expectFailure([] { StringSha256("abc", ""); });
  expectFailure([&] { FileSha256(file); });
  EXPECT_EQ(FileSha256(folder_ / "missing.exe"), "") << "a missing file is not a digest failure";
}

TEST_F(Sha256ValidatorNoProviderTest, ValidateTurnsFailureIntoFalseAndLogsIt) {
  test::LogCapture log;
  EXPECT_FALSE(ValidateSha256("abc", kAbcDigest, ""));
  EXPECT_TRUE(log.Contains("Failed to calculate SHA digest: error CryptAcquireContext failed "));
}

TEST(DigestComputeExceptionTest, AppendsTheLastErrorTextOrUnknownError) {
  errno = ENOENT;
  const DigestComputeException withErrno("CryptHashData failed");
  EXPECT_STREQ(withErrno.what(), "CryptHashData failed No such file or directory");

  errno = 0;
  const DigestComputeException withoutError("CryptGetHashParam failed");
  EXPECT_STREQ(withoutError.what(), "CryptGetHashParam failed Unknown error");
  EXPECT_STREQ(withoutError.std::runtime_error::what(), "CryptGetHashParam failed");
}

}  // namespace
}  // namespace halvo::sha256_validator
