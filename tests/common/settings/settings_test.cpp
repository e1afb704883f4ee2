/*
 * Tests the settings object from MakeSettings, which reads values from registry keys faked by
 * TestDrive and asks a system-info fake for bitness, locale and temp folder. Values are cached per
 * process rather than per object, so the fixture clears that cache and empties the registry around
 * every test, and Fresh does the same before writing one value. Table-driven tests pin the parsing
 * rules: which texts make a true flag, how integers are read, how the Office 365 mode is matched,
 * and when the host marks an internal environment. Internal-only switches are shown to stay off
 * and unread outside such an environment.
 */
#include "common/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/utility/registry_utility.h"
#include "fakes/fake_system_info_getter.h"
#include "support/log_capture.h"
#include "support/test_drive.h"

namespace halvo {
namespace {

// Key paths of the 64-bit layout; the 32-bit test below uses the same paths without the
// WOW6432Node part.
constexpr const char* kServer = "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Server";
constexpr const char* kAgent = "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Agent";
constexpr const char* kRoot = "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent";

// A 64-bit system with an empty registry; every value is read afresh in each test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::ResetCache();
    // Forcing the registry helper to 64-bit keeps it in step with the fake; TearDown hands the
    // choice back to the real check with nullopt.
    registry_utility::testing::SetIs64BitWindows(true);
    drive.WriteRegistry("{}");
  }
  void TearDown() override {
    settings::testing::ResetCache();
    registry_utility::testing::SetIs64BitWindows(std::nullopt);
  }
  // Each call builds a new object; tests that judge the host pass their own marker, the rest use
  // the default one.
  std::unique_ptr<ISettings> Make(std::string marker = std::string(settings::kDefaultInternalDomainMarker)) {
    return settings::MakeSettings(systemInfo, std::move(marker));
  }
  void Fresh(std::string_view key, std::string_view name, std::string_view json) {
    settings::testing::ResetCache();
    drive.WriteRegistry("{}");
    // The value is given as JSON, so a quoted text and a bare number are stored as different
    // types.
    drive.SetRegistryValue(key, name, json);
  }

  test::TestDrive drive;
  std::shared_ptr<test::FakeSystemInfoGetter> systemInfo = std::make_shared<test::FakeSystemInfoGetter>();
};

TEST_F(SettingsTest, TextsFromTheKeysOfThe64BitLayout) {
  drive.SetRegistryValue(kServer, "DivisionUID", R"("div-42")");
  drive.SetRegistryValue(kRoot, "Location", R"("C:\\Program Files (x86)\\KeltoRMM")");
  auto settings = Make();
  EXPECT_EQ(settings->DivisionUid(), "div-42");
  EXPECT_EQ(settings->Location(), "C:\\Program Files (x86)\\KeltoRMM");
}

TEST_F(SettingsTest, EngineSecretsFromTheAgentKey) {
  auto settings = Make();
  // These two are read before their values exist and again after, and the later answers show a
  // missing value here is not kept from the first call; an absent token reads as empty text, an
  // absent archive key as nullopt.
  EXPECT_EQ(settings->InstallerDownloadToken(), "");
  EXPECT_EQ(settings->CatalogArchiveKey(), std::nullopt);
  drive.SetRegistryValue(kAgent, "KELTOPM_INSTALLER_DOWNLOAD_TOKEN", R"("token-1")");
  drive.SetRegistryValue(kAgent, "CatalogArchiveKey", R"("key-1")");
  EXPECT_EQ(settings->InstallerDownloadToken(), "token-1");
  EXPECT_EQ(settings->CatalogArchiveKey(), "key-1");
}

TEST_F(SettingsTest, TextsFromTheKeysOfThe32BitLayout) {
  // The fake and the registry helper must both say 32-bit for the settings to use the shorter key
  // path.
  systemInfo->is64Bit = false;
  registry_utility::testing::SetIs64BitWindows(false);
  drive.SetRegistryValue("Software\\KeltoRMM LLC\\KeltoRMMAgent\\Server", "DivisionUID", R"("div-32")");
  EXPECT_EQ(Make()->DivisionUid(), "div-32");
}

TEST_F(SettingsTest, EachValueIsReadOncePerProcess) {
  test::LogCapture log;
  drive.SetRegistryValue(kServer, "DivisionUID", R"("first")");
  EXPECT_EQ(Make()->DivisionUid(), "first");
  drive.SetRegistryValue(kServer, "DivisionUID", R"("second")");
  // A new object in the same process still sees the first value, since the cache lives outside the
  // object.
  EXPECT_EQ(Make()->DivisionUid(), "first");  // another object of the same process
  EXPECT_EQ(Make()->Location(), "");
  EXPECT_EQ(Make()->Location(), "");
  // A missing value is cached too, so two Location reads log the not-found message only once.
  EXPECT_EQ(log.Count(std::string("Registry key not found: key='") + kRoot + "', name='Location'"), 1);
  EXPECT_EQ(systemInfo->is64BitOsCalls, 2);  // each key text (server, root) is chosen once
  settings::testing::ResetCache();
  // Only clearing the cache makes the changed registry value visible.
  EXPECT_EQ(Make()->DivisionUid(), "second");
}

TEST_F(SettingsTest, InternalEnvironmentFromTheHost) {
  struct Row {
    const char* host;  // nothing: no value
    std::string marker;
    bool internal;
  } rows[] = {
      {"patch-qa-01.example.com", "", true},
      {"PATCH-QA-01.example.com", "", false},
      {"dev-box", "", true},
      {"prod.example.com", "", false},
      {"node.internal.keltormm.net", std::string(settings::kDefaultInternalDomainMarker), true},
      {"node.lab.example", "lab.example", true},
      {"node.lab.example", "", false},
      {nullptr, std::string(settings::kDefaultInternalDomainMarker), false},
  };
  // The rows show that a lower-case patch-qa or dev-box host counts as internal even with an empty
  // marker, that the match is case-sensitive, that a host carrying a non-empty marker counts as
  // internal, and that with no Host value the answer is false.
  for (const auto& row : rows) {
    settings::testing::ResetCache();
    drive.WriteRegistry("{}");
    if (row.host) drive.SetRegistryValue(kServer, "Host", std::string("\"") + row.host + "\"");
    test::LogCapture log;
    EXPECT_EQ(Make(row.marker)->IsInternalEnvironment(), row.internal) << (row.host ? row.host : "none");
    // The detection message is logged exactly when the answer is true.
    EXPECT_EQ(log.Contains("Detected internal environment."), row.internal);
  }
}

// The variable replaces the default marker whenever it is set, even to empty text, which the host
// table shows matches no marked host.
TEST(SettingsMarker, TheEnvironmentReplacesTheDefaultMarker) {
  ::unsetenv(settings::kInternalDomainMarkerVariable);
  EXPECT_EQ(settings::ConfiguredInternalDomainMarker(), settings::kDefaultInternalDomainMarker);
  ::setenv(settings::kInternalDomainMarkerVariable, "lab.example", 1);
  EXPECT_EQ(settings::ConfiguredInternalDomainMarker(), "lab.example");
  ::setenv(settings::kInternalDomainMarkerVariable, "", 1);  // set but empty: nothing matches
  EXPECT_EQ(settings::ConfiguredInternalDomainMarker(), "");
  ::unsetenv(settings::kInternalDomainMarkerVariable);
}

TEST_F(SettingsTest, InternalOnlySwitchesAreNotReadOutsideAnInternalEnvironment) {
  // prod.example.com is not internal, so both switches read false; the missing log line for the
  // unset failure switch shows its value was never looked up.
  drive.SetRegistryValue(kServer, "Host", R"("prod.example.com")");
  drive.SetRegistryValue(kAgent, "Mac3PPRebootAlways", "1");
  test::LogCapture log;
  auto settings = Make();
  EXPECT_FALSE(settings->MacRebootAlways());
  EXPECT_FALSE(settings->ForceVendorDownloadFailure());
  EXPECT_FALSE(log.Contains("3ppForceVendorDownloadFailure"));

  // qa-host counts as internal, and the same switches now take their registry values.
  Fresh(kServer, "Host", R"("qa-host")");
  drive.SetRegistryValue(kAgent, "Mac3PPRebootAlways", "1");
  drive.SetRegistryValue(kAgent, "3ppForceVendorDownloadFailure", R"("true")");
  settings = Make();
  EXPECT_TRUE(settings->MacRebootAlways());
  EXPECT_TRUE(settings->ForceVendorDownloadFailure());
}

TEST_F(SettingsTest, FlagRule) {
  struct Row {
    const char* json;
    bool flag;
  } rows[] = {
      {R"("1")", true},     {R"("true")", true},  {"1", true},          {"0", false},  {R"("True")", false},
      {R"("TRUE")", false}, {R"("yes")", false},  {R"(" 1")", false},   {R"("2")", false},
  };
  // Only the text "1", the text "true" and the number 1 make a flag true; other case, a leading
  // space, other digits and words all read false, and both flags follow the same rule.
  for (const auto& row : rows) {
    Fresh(kAgent, "KELTOPM_SAVE_SUCCESSFUL_DUMPS", row.json);
    drive.SetRegistryValue(kAgent, "3PPPriorizeVMOD", row.json);
    auto settings = Make();
    EXPECT_EQ(settings->SaveSuccessfulDumps(), row.flag) << row.json;
    EXPECT_EQ(settings->PrioritizeVmod(), row.flag) << row.json;
  }
  settings::testing::ResetCache();
  drive.WriteRegistry("{}");
  // With no value at all a flag is false.
  EXPECT_FALSE(Make()->SaveSuccessfulDumps());
}

TEST_F(SettingsTest, IntegerRuleThroughTheStartupDelay) {
  struct Row {
    const char* json;
    std::int64_t seconds;
    std::string logged;
  } rows[] = {
      {R"("15")", 15, ""},
      {R"("15abc")", 15, ""},
      {R"(" 15")", 15, ""},
      {"20", 20, ""},
      {R"("-3")", 0, ""},
      {R"("0")", 0, ""},
      {R"("abc")", 0, "Invalid integer format for key='" + std::string(kAgent) +
                          "', name='HalvoStartupDelaySimulatedSecs', value='abc'"},
      {R"("99999999999")", 0, "Integer out of range for key='" + std::string(kAgent) +
                                  "', name='HalvoStartupDelaySimulatedSecs', value='99999999999'"},
  };
  // The rows show leading spaces and trailing junk are accepted (" 15" and "15abc" give 15), a
  // negative gives 0 with no log, and text without digits or a value beyond the accepted range
  // gives 0 and logs the key, name and raw text.
  for (const auto& row : rows) {
    Fresh(kAgent, "HalvoStartupDelaySimulatedSecs", row.json);
    test::LogCapture log;
    EXPECT_EQ(Make()->StartupDelaySecs(), row.seconds) << row.json;
    // Rows with no expected log text only check the value.
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.Contains(row.logged)) << row.logged;
    }
  }
}

TEST_F(SettingsTest, Office365Handling) {
  using Mode = Office365HandlingMode;
  // With nothing stored the defaults hold: a 7200 timeout and no UI.
  EXPECT_EQ(Make()->Office365Handling(), (Office365HandlingSettings{Mode::CustomKeltoPM, 7200, false}));
  struct Row {
    const char* mode;
    const char* timeout;
    const char* allowUI;
    Office365HandlingSettings expected;
  } rows[] = {
      {R"("CUSTOM")", R"("30")", R"("1")", {Mode::Custom, 1800, true}},
      {R"("Skip")", nullptr, nullptr, {Mode::Skip, 7200, false}},
      {R"("CustomKeltoPM")", "0", R"("true")", {Mode::CustomKeltoPM, 0, true}},
      {R"("keltopm")", R"("-5")", R"("yes")", {Mode::KeltoPM, -300, false}},
      {R"("sometimes")", nullptr, nullptr, {Mode::Skip, 7200, false}},
      {R"("")", nullptr, nullptr, {Mode::Skip, 7200, false}},
      {R"(" custom")", nullptr, nullptr, {Mode::Skip, 7200, false}},
  };
  // The rows show the mode matches without regard to case but not with a leading space, an unknown
  // or empty mode gives Skip, and the stored timeout is taken in minutes: 30 gives 1800, -5 gives
  // -300, 0 stays 0; allowUI follows the flag rule, so "yes" is false.
  for (const auto& row : rows) {
    Fresh(kAgent, "3PPCustomOffice365Handling", row.mode);
    if (row.timeout) drive.SetRegistryValue(kAgent, "3PPCustomOffice365Timeout", row.timeout);
    if (row.allowUI) drive.SetRegistryValue(kAgent, "3PPCustomOffice365AllowUI", row.allowUI);
    EXPECT_EQ(Make()->Office365Handling(), row.expected) << row.mode;
  }
}

TEST_F(SettingsTest, ForwardsLocaleAndTempFolder) {
  systemInfo->locale = "fr-FR";
  systemInfo->tempFolder = "/var/tmp/x";
  auto settings = Make();
  EXPECT_EQ(settings->SystemLocale(), "fr-FR");
  systemInfo->locale = "de-DE";
  EXPECT_EQ(settings->SystemLocale(), "de-DE");  // asked on every call, not kept
  EXPECT_EQ(settings->TempFolder(), std::filesystem::path("/var/tmp/x"));
}

TEST_F(SettingsTest, ValuesFromTheRegistryFileThroughTheRealSystemInformation) {
  // Whatever this machine's bitness, the agent's keys are where the settings look for them.
  registry_utility::testing::SetIs64BitWindows(std::nullopt);
  // Here the real system-info getter decides bitness, so the test writes to the server key that
  // bitness selects.
  auto info = std::shared_ptr<ISystemInfoGetter>(
      system_info_getter::MakeSystemInfoGetter(process_executer::MakeProcessExecuter()));
  const auto server = std::string(info->Is64BitOs() ? kServer : "Software\\KeltoRMM LLC\\KeltoRMMAgent\\Server");
  drive.SetRegistryValue(server, "DivisionUID", R"("real")");
  EXPECT_EQ(settings::MakeSettings(info)->DivisionUid(), "real");
}

}  // namespace
}  // namespace halvo
