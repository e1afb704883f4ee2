/*
 * Tests two startup helpers. LoadFipsConfiguration reads the FIPS OpenSSL configuration file from
 * an install folder and returns either a value or an error that carries a code and a message.
 * DelayStartup waits for a configured delay through an injected sleep function. The FIPS fixture
 * makes a temporary folder for each process and writes the configuration file into it, and a
 * settings class varies only the environment flag and the delay.
 */
#include "cli/startup.h"

#include <unistd.h>

#include <fstream>

#include <optional>

#include <gtest/gtest.h>

#include "common/settings/settings.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

class FipsConfigurationTest : public testing::Test {
 protected:
  void SetUp() override {
    // Named by process id so parallel test processes do not share the folder.
    folder_ = fs::temp_directory_path() / ("halvo-fips-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  void WriteConfig(const std::string& text) { std::ofstream(folder_ / startup::kFipsConfigFileName) << text; }

  fs::path folder_;
};

TEST_F(FipsConfigurationTest, AMissingFileOrAFolderInItsPlaceIsNoSuchFile) {
  for (bool asFolder : {false, true}) {
    // The first pass has no file at all. The second puts a directory under the file's name, which
    // must be reported the same way.
    if (asFolder) fs::create_directory(folder_ / startup::kFipsConfigFileName);
    const auto result = startup::LoadFipsConfiguration(folder_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), std::errc::no_such_file_or_directory);
    // rfind at position 0 checks that the message starts with this text.
    EXPECT_EQ(std::string(result.error().what()).rfind("No FIPS openssl configuration file found", 0), 0u);
  }
}

TEST_F(FipsConfigurationTest, AnEmptyOrRelativeInstallFolderNeverReadsTheWorkingDirectory) {
  WriteConfig("openssl_conf = openssl_init\n[openssl_init]\n");
  const auto previous = fs::current_path();
  // A configuration file sits in the working directory, so an empty or "." folder would find it if
  // resolved against the current path. Both must report the file as missing.
  fs::current_path(folder_);
  for (const fs::path& folder : {fs::path(), fs::path(".")}) {
    const auto result = startup::LoadFipsConfiguration(folder);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), std::errc::no_such_file_or_directory) << folder;
  }
  // Restores the working directory for later tests.
  fs::current_path(previous);
}

TEST_F(FipsConfigurationTest, AConfigurationThatLeavesFipsOffIsReportedWithItsReason) {
  // This file loads but never turns FIPS on, which is reported as invalid_argument with the reason
  // appended.
  WriteConfig("openssl_conf = openssl_init\n[openssl_init]\n");
  const auto result = startup::LoadFipsConfiguration(folder_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), std::errc::invalid_argument);
  EXPECT_NE(std::string(result.error().what())
                .find("Fips mode is not enabled after loading configuration file: "
                      "EVP default properties do not select FIPS algorithms"),
            std::string::npos);
}

TEST_F(FipsConfigurationTest, AnUnreadableConfigurationFailsToLoad) {
  // A providers line naming an absent section makes the load itself fail. That is also
  // invalid_argument, but with a different message prefix.
  WriteConfig("openssl_conf = openssl_init\n[openssl_init]\nproviders = missing_section\n");
  const auto result = startup::LoadFipsConfiguration(folder_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), std::errc::invalid_argument);
  EXPECT_EQ(std::string(result.error().what()).rfind("Error loading configuration file in context : ", 0), 0u);
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

// Settings where only IsInternalEnvironment and StartupDelaySecs vary; every other member returns
// an empty or false value.
class DelaySettings : public ISettings {
 public:
  DelaySettings(bool internal, std::int64_t delay) : internal_(internal), delay_(delay) {}
  std::string DivisionUid() override { return {}; }
  std::string Location() override { return {}; }
  bool MacRebootAlways() override { return false; }
  bool SaveSuccessfulDumps() override { return false; }
  bool PrioritizeVmod() override { return false; }
  bool ForceVendorDownloadFailure() override { return false; }
  bool IsInternalEnvironment() override { return internal_; }
  Office365HandlingSettings Office365Handling() override { return {}; }
  std::string SystemLocale() override { return {}; }
  std::filesystem::path TempFolder() override { return {}; }
  std::int64_t StartupDelaySecs() override { return delay_; }
  std::string InstallerDownloadToken() override { return {}; }
  std::optional<std::string> CatalogArchiveKey() override { return std::nullopt; }

 private:
  bool internal_;
  std::int64_t delay_;
};

TEST(DelayStartupTest, SleepsOnlyInAnInternalEnvironmentWithAPositiveDelay) {
  struct Row {
    bool internal;
    std::int64_t delay;
    std::optional<std::int64_t> slept;
  };
  // Only the internal row with delay 5 sleeps, for 5 seconds. External, zero and negative delays
  // leave slept unset, meaning the sleeper was never called.
  const Row rows[] = {{true, 5, 5}, {false, 5, std::nullopt}, {true, 0, std::nullopt}, {true, -3, std::nullopt}};
  for (const auto& row : rows) {
    std::optional<std::int64_t> slept;
    cli::DelayStartup(std::make_shared<DelaySettings>(row.internal, row.delay),
                      [&](std::chrono::seconds seconds) { slept = seconds.count(); });
    EXPECT_EQ(slept, row.slept) << row.internal << " " << row.delay;
  }
}

}  // namespace
}  // namespace halvo
