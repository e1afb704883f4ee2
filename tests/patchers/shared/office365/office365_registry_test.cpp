/*
 * Checks Office365Registry against the test drive's registry. It covers converting Click-to-Run
 * time stamps to Unix seconds and UTC text, naming the update steps, and parsing the
 * requested-versions and updates-enabled values. It also checks that each getter reads from its
 * key with its conversion, that unreadable values give empty results with log lines, and the
 * summary LogState writes. The fixture forces the 64-bit registry handling for each test and
 * clears the override afterwards.
 */
#include "patchers/shared/office365/office365_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/utility/registry_utility.h"
#include "patchers/shared/office365/office365_test_support.h"
#include "support/log_capture.h"
#include "support/test_drive.h"

namespace halvo {
namespace {

using test::C2RTime;
using test::Quoted;

class Office365RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_utility::testing::SetIs64BitWindows(true); }
  void TearDown() override { registry_utility::testing::SetIs64BitWindows(std::nullopt); }

  test::TestDrive drive;
  Office365Registry registry;
};

TEST(Office365TimeTest, ConvertsClickToRunTimesToSecondsAndText) {
  struct Row {
    std::wstring text;
    std::int64_t seconds;
    std::string formatted;
    const char* why;
  };
  // Stored values are milliseconds since 1601-01-01. Seconds are value / 1000 minus
  // 11,644,473,600, so 13344473600000 gives 13,344,473,600 − 11,644,473,600 = 1,700,000,000. A
  // result of exactly 0 formats as empty, while negative results still format.
  const Row rows[] = {
      {L"13344473600000", 1'700'000'000, "2023-11-14T22:13:20Z", "example time"},
      {L"13344473600999", 1'700'000'000, "2023-11-14T22:13:20Z", "milliseconds are dropped"},
      {L"11644473600000", 0, "", "the 1970 origin reads as no time"},
      {L"11644473601000", 1, "1970-01-01T00:00:01Z", "one second after the origin"},
      {L"0", -11'644'473'600, "1601-01-01T00:00:00Z", "the 1601 origin"},
      {L"", 0, "", "empty"},
      {L"  +13344473600000xyz", 1'700'000'000, "2023-11-14T22:13:20Z", "blanks, sign and trailing text"},
      {L"-1000", -11'644'473'601, "1600-12-31T23:59:59Z", "negative milliseconds"},
      {L"abc", 0, "", "no number"},
      {L"922337203685477", 922'337'203'685 - 11'644'473'600, "", "largest convertible value, beyond year 9999"},
      {L"922337203685478", 0, "", "beyond the convertible range"},
      {L"99999999999999999999999", 0, "", "beyond 64 bits"},
  };
  Office365Registry registry;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Parsing skips leading blanks, accepts a sign and stops at the first non-digit. No number, or
    // a value past the convertible range, gives 0. A value beyond year 9999 still parses but
    // formats as empty.
    EXPECT_EQ(registry.ParseUpdateTime(row.text), row.seconds);
    EXPECT_EQ(registry.FormatUpdateTime(row.text), row.formatted);
  }
  // UpdateTimeToText takes Unix seconds directly: 0 gives empty text, and a leap day formats
  // normally.
  EXPECT_EQ(office365_patcher::UpdateTimeToText(0), "");
  EXPECT_EQ(office365_patcher::UpdateTimeToText(1'700'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(office365_patcher::UpdateTimeToText(951'782'400), "2000-02-29T00:00:00Z");
}

TEST(Office365TimeTest, NamesTheSevenUpdateSteps) {
  EXPECT_EQ(UpdateStatusToString(UpdateStatus::UpdateDetectionStartTime), "UpdateDetectionStartTime");
  EXPECT_EQ(UpdateStatusToString(UpdateStatus::UpdateFinalizeEndTime), "UpdateFinalizeEndTime");
  EXPECT_EQ(UpdateStatusToWideString(UpdateStatus::UpdateApplyStartTime), L"UpdateApplyStartTime");
  // Only the values 0 to 6 have names; 7 and above throw std::runtime_error from both the narrow
  // and the wide form.
  EXPECT_THROW(UpdateStatusToString(static_cast<UpdateStatus>(7)), std::runtime_error);
  EXPECT_THROW(UpdateStatusToWideString(static_cast<UpdateStatus>(200)), std::runtime_error);
}

TEST_F(Office365RegistryTest, ReadsRequestedVersionFromTheSecondOfTwoParts) {
  struct Row {
    const char* stored;  // nullptr: no value
    std::wstring version;
    bool warns;
  };
  // The value must split on '_' into exactly two parts, and the second part is returned, even if
  // empty; the first part may be empty. Three parts, a doubled underscore or no underscore return
  // empty and log a warning quoting the stored text. An empty or missing value returns empty with
  // no warning.
  const Row rows[] = {
      {"A_B", L"B", false},  {"A_", L"", false},    {"_B", L"B", false},  {"A_B_C", L"", true},
      {"A__B", L"", true},   {"AB", L"", true},     {"", L"", false},     {nullptr, L"", false},
      {"16.0.1_16.0.2", L"16.0.2", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored ? row.stored : "(missing)");
    drive.WriteRegistry("{}");
    // This other value keeps the UpdateStatus key present even in the row where
    // UpdateRequestedVersions is absent.
    drive.SetRegistryValue(test::kC2RUpdateStatus, "Other", "\"x\"");
    if (row.stored) drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateRequestedVersions", Quoted(row.stored));
    test::LogCapture log;
    EXPECT_EQ(registry.GetRequestedVersion(), row.version);
    EXPECT_EQ(log.Contains("Failed to parse UpdateRequestedVersions regkey | [" + std::string(row.stored ? row.stored : "") + "]"),
              row.warns);
  }
}

TEST_F(Office365RegistryTest, UpdatesAreEnabledOnlyForTrueInAnyCase) {
  struct Row {
    const char* json;  // nullptr: no value
    bool enabled;
  };
  // Only a string equal to "true" ignoring case enables updates. Numbers, other words, an empty
  // string, a trailing blank and a missing value all read as disabled.
  const Row rows[] = {{"\"true\"", true}, {"\"True\"", true}, {"\"TRUE\"", true}, {"\"1\"", false},
                      {"1", false},       {"\"yes\"", false}, {"\"\"", false},    {"\"true \"", false},
                      {nullptr, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json ? row.json : "(missing)");
    drive.WriteRegistry("{}");
    if (row.json) drive.SetRegistryValue(test::kC2RConfiguration, "UpdatesEnabled", row.json);
    EXPECT_EQ(registry.AreUpdatesEnabled(), row.enabled);
  }
}

TEST_F(Office365RegistryTest, ReadsEachValueFromItsKeyWithItsConversion) {
  // C++ and JSON escaping together store the text \\server\office.
  drive.SetRegistryValue(test::kOfficePolicy, "UpdatePath", "\"\\\\\\\\server\\\\office\"");
  drive.SetRegistryValue(test::kOfficePolicy, "UpdateTargetVersion", "\"16.0.1\"");
  drive.SetRegistryValue(test::kOfficePolicy, "UpdateDeadline", "7");
  // 4294967295 is the largest unsigned 32-bit value; the getter reports it as "-1", i.e. read as
  // signed.
  drive.SetRegistryValue(test::kOfficePolicy, "DeferUpdateDays", "4294967295");
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateFinalizeRun", "\"run-1\"");
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateApplyRun", "\"run-2\"");
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateApplyStartTime", C2RTime(1'700'000'100));
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateDownloadEndTime", C2RTime(1'700'000'050));
  drive.SetRegistryValue(test::kC2RInventory, "OfficePackageVersion", "\"16.0.17328.20184\"");
  drive.SetRegistryValue(test::kC2RConfiguration, "UpdateToVersion", "\"16.0.1.1\"");
  drive.SetRegistryValue(test::kC2RConfiguration, "CDNBaseUrl", "\"http://cdn/base\"");
  drive.SetRegistryValue(test::kC2RConfiguration, "UpdateChannel", "\"http://cdn/channel\"");
  drive.SetRegistryValue(test::kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(1'700'000'000));
  drive.SetRegistryValue(test::kC2RUpdates, "BlockedReason", "\"AppsInUse\"");
  drive.SetRegistryValue("SOFTWARE\\Microsoft\\Office\\ClickToRun\\Scenario\\INSTALL", "CDNUrl", "\"http://i\"");
  drive.SetRegistryValue("SOFTWARE\\Microsoft\\Office\\ClickToRun\\Scenario\\UPDATE", "CDNUrl", "\"http://u\"");

  EXPECT_EQ(registry.GetUpdatePath(), "\\\\server\\office");
  EXPECT_EQ(registry.GetUpdateTargetVersion(), L"16.0.1");
  EXPECT_EQ(registry.GetUpdateDeadline(), L"7");
  EXPECT_EQ(registry.GetDeferUpdateDays(), L"-1");
  EXPECT_EQ(registry.GetUpdateFinalizeRun(), "run-1");
  EXPECT_EQ(registry.GetUpdateApplyRun(), "run-2");
  EXPECT_EQ(registry.GetUpdateApplyStartTime(), 1'700'000'100);
  EXPECT_EQ(registry.GetUpdateStatusTime(L"UpdateDownloadEndTime"), 1'700'000'050);
  EXPECT_EQ(registry.GetOfficePackageVersion(), L"16.0.17328.20184");
  EXPECT_EQ(registry.GetUpdateToVersion(), L"16.0.1.1");
  EXPECT_EQ(registry.GetCdnBaseUrl(), "http://cdn/base");
  EXPECT_EQ(registry.GetUpdateChannel(), "http://cdn/channel");
  EXPECT_EQ(registry.GetUpdateDetectionLastRunTime(), 1'700'000'000);
  EXPECT_EQ(registry.GetBlockedReason(), "AppsInUse");
  EXPECT_EQ(registry.GetInstallCdnUrl(), "http://i");
  EXPECT_EQ(registry.GetUpdateCdnUrl(), "http://u");
}

TEST_F(Office365RegistryTest, UnreadableValuesGiveEmptyResults) {
  // A time stamp stored as a 64-bit number is not a type the reader takes.
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateApplyStartTime", R"({"type": "REG_QWORD", "data": 5})");
  test::LogCapture log;
  EXPECT_EQ(registry.GetUpdateApplyStartTime(), 0);
  // 11 is the Windows registry type number of REG_QWORD, which this reader rejects, so the time
  // reads as 0.
  EXPECT_TRUE(log.Contains("Registry key type not supported: 11 for key:"));
  EXPECT_EQ(registry.GetUpdateStatusTime(L"UpdateApplyEndTime"), 0);
  // Error code 2 is the Windows not-found code. The failed read also logs the full key path with
  // the value name.
  EXPECT_TRUE(log.Contains("Could not query type of registry key: UpdateApplyEndTime. Error code: 2"));
  EXPECT_TRUE(log.Contains("Could not read registry key SOFTWARE\\Microsoft\\Office\\ClickToRun\\UpdateStatus\\UpdateApplyEndTime"));
  // A 512-character value reads back as empty rather than as a shortened string.
  drive.SetRegistryValue(test::kC2RUpdates, "BlockedReason", Quoted(std::string(512, 'x')));
  EXPECT_EQ(registry.GetBlockedReason(), "");
}

TEST_F(Office365RegistryTest, KeyInTheDefaultViewIsNotLookedForInThe64BitView) {
  // Because the Inventory key exists under WOW6432Node, the reader looks only there, finds no
  // OfficePackageVersion, and never reaches the 64-bit key holding 16.0.2.
  drive.SetRegistryValue("SOFTWARE\\WOW6432Node\\Microsoft\\Office\\ClickToRun\\Inventory\\Office\\16.0", "Other",
                         "\"x\"");
  drive.SetRegistryValue(test::kC2RInventory, "OfficePackageVersion", "\"16.0.2\"");
  test::LogCapture log;
  EXPECT_EQ(registry.GetOfficePackageVersion(), L"");
  EXPECT_TRUE(log.Contains("Could not query type of registry key: OfficePackageVersion"));
}

TEST_F(Office365RegistryTest, LogStateWritesFiveLinesAndOnlyThePolicyValuesThatAreSet) {
  {
    // With an empty registry every summary line still appears with empty values, and no Group
    // Policy line is written.
    drive.WriteRegistry("{}");
    test::LogCapture log;
    registry.LogState();
    EXPECT_EQ(log.Count("Apply | Run '' Start '' End ''"), 1);
    EXPECT_EQ(log.Count("Download | Start '' End ''"), 1);
    EXPECT_EQ(log.Count("Finalize | Run '' Start '' End ''"), 1);
    EXPECT_EQ(log.Count("Versions | Install '' Report '' Inventory '' Requested ''"), 1);
    EXPECT_EQ(log.Count("CDNs | Base '' UpdateChannel '' Install '' Update ''"), 1);
    EXPECT_EQ(log.Count("O365 has a Group Policy"), 0);
  }
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateApplyRun", "\"r\"");
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateApplyStartTime", C2RTime(1'700'000'000));
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateDownloadEndTime", C2RTime(1'700'000'001));
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateFinalizeEndTime", C2RTime(1'700'000'002));
  // Only the second part, 16.0.2, appears as Requested in the summary.
  drive.SetRegistryValue(test::kC2RUpdateStatus, "UpdateRequestedVersions", "\"16.0.1_16.0.2\"");
  drive.SetRegistryValue("SOFTWARE\\Microsoft\\Office\\ClickToRun\\Scenario\\INSTALL", "Version", "\"16.0.0\"");
  drive.SetRegistryValue(test::kC2RConfiguration, "VersionToReport", "\"16.0.1\"");
  drive.SetRegistryValue(test::kC2RInventory, "OfficePackageVersion", "\"16.0.1\"");
  drive.SetRegistryValue(test::kC2RConfiguration, "CDNBaseUrl", "\"b\"");
  drive.SetRegistryValue(test::kOfficePolicy, "UpdateTargetVersion", "\"16.0.9\"");
  drive.SetRegistryValue(test::kOfficePolicy, "UpdatePath", "\"p\"");
  drive.SetRegistryValue(test::kOfficePolicy, "UpdateDeadline", "\"d\"");
  // Policy values are shown whether stored as text or as a number, one line for each value that is
  // set.
  drive.SetRegistryValue(test::kOfficePolicy, "DeferUpdateDays", "3");
  test::LogCapture log;
  registry.LogState();
  EXPECT_TRUE(log.Contains("Apply | Run 'r' Start '2023-11-14T22:13:20Z' End ''"));
  EXPECT_TRUE(log.Contains("Download | Start '' End '2023-11-14T22:13:21Z'"));
  EXPECT_TRUE(log.Contains("Finalize | Run '' Start '' End '2023-11-14T22:13:22Z'"));
  EXPECT_TRUE(log.Contains("Versions | Install '16.0.0' Report '16.0.1' Inventory '16.0.1' Requested '16.0.2'"));
  // UpdateChannel and the scenario CDN URLs are unset, so they show as empty.
  EXPECT_TRUE(log.Contains("CDNs | Base 'b' UpdateChannel '' Install '' Update ''"));
  EXPECT_TRUE(log.Contains("O365 has a Group Policy TargetVersion '16.0.9'"));
  EXPECT_TRUE(log.Contains("O365 has a Group Policy UpdatePath 'p'"));
  EXPECT_TRUE(log.Contains("O365 has a Group Policy UpdateDeadline 'd'"));
  EXPECT_TRUE(log.Contains("O365 has a Group Policy DeferUpdate '3'"));
}

}  // namespace
}  // namespace halvo
