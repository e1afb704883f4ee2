#include "common/utility/registry_utility.h"

#include <gtest/gtest.h>

#include "platform/system_facts.h"
#include "support/log_capture.h"
#include "support/test_drive.h"

namespace halvo::registry_utility {
namespace {

class RegistryUtility : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetIs64BitWindows(true); }
  void TearDown() override { testing::SetIs64BitWindows(std::nullopt); }

  test::TestDrive drive;
};

TEST_F(RegistryUtility, ValueTypesAsText) {
  drive.WriteRegistry(R"({"Software\\WOW6432Node\\T": {
    "One": 1, "High": 2147483648, "All": 4294967295, "Zero": 0,
    "True": "true", "Empty": "", "Nul": "ab\u0000cd",
    "Exp": {"type": "REG_EXPAND_SZ", "data": "%SystemRoot%\\x"},
    "Multi": {"type": "REG_MULTI_SZ", "data": ["a"]},
    "Quad": {"type": "REG_QWORD", "data": 5},
    "None": {"type": "REG_NONE"}
  }})");
  struct Row {
    const wchar_t* name;
    bool ok;
    std::wstring text;
    std::string logged;
  } rows[] = {
      {L"One", true, L"1", ""},
      {L"High", true, L"-2147483648", ""},
      {L"All", true, L"-1", ""},
      {L"Zero", true, L"0", ""},
      {L"True", true, L"true", ""},
      {L"Empty", true, L"", ""},
      {L"Nul", true, L"ab", ""},
      {L"Exp", true, L"%SystemRoot%\\x", ""},
      {L"Multi", false, L"untouched", "Registry key type not supported: 7 for key: Software\\T\\Multi"},
      {L"Quad", false, L"untouched", "Registry key type not supported: 11 for key: Software\\T\\Quad"},
      {L"None", false, L"untouched", "Could not read registry key Software\\T\\None"},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    std::wstring text = L"untouched";
    EXPECT_EQ(ReadRegistryValue(RootKey::LocalMachine, L"Software\\T", row.name, text, DefaultThen64Bit), row.ok);
    EXPECT_EQ(text, row.text);
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.Contains(row.logged)) << row.logged;
    }
  }
}

TEST_F(RegistryUtility, MissingKeysAndValues) {
  drive.WriteRegistry(R"({"Software\\WOW6432Node\\T": {"A": "x"}})");
  std::wstring text = L"untouched";
  {
    test::LogCapture log;
    EXPECT_FALSE(ReadRegistryValue(RootKey::LocalMachine, L"Software\\Missing", L"A", text, DefaultThen64Bit));
    EXPECT_EQ(log.Text(), "");
  }
  test::LogCapture log;
  EXPECT_FALSE(ReadRegistryValue(RootKey::LocalMachine, L"Software\\T", L"B", text, DefaultThen64Bit));
  EXPECT_TRUE(log.Contains("Could not query type of registry key: B. Error code: 2"));
  EXPECT_TRUE(log.Contains("Could not read registry key Software\\T\\B"));
  EXPECT_EQ(text, L"untouched");
}

TEST_F(RegistryUtility, ViewsOnA64BitSystem) {
  drive.WriteRegistry(R"({"Software\\Only64": {"V": "64"}, "Software\\WOW6432Node\\Both": {"V": "32"},
                          "Software\\Both": {"V": "64"}})");
  struct Row {
    const wchar_t* key;
    int view;
    bool ok;
    std::wstring text;
  } rows[] = {
      {L"Software\\Only64", DefaultThen64Bit, true, L"64"},
      {L"Software\\Only64", Default, false, L""},
      {L"Software\\Only64", 7, false, L""},  // any other value is Default
      {L"Software\\Only64", Only64Bit, true, L"64"},
      {L"Software\\Both", DefaultThen64Bit, true, L"32"},
      {L"Software\\Both", Only64Bit, true, L"64"},
      {L"Software\\WOW6432Node\\Both", Default, true, L"32"},
  };
  for (const auto& row : rows) {
    std::wstring text;
    EXPECT_EQ(ReadRegistryValue(RootKey::LocalMachine, row.key, L"V", text, row.view), row.ok) << row.key << row.view;
    EXPECT_EQ(text, row.text);
  }
}

TEST_F(RegistryUtility, ViewsOnA32BitSystem) {
  testing::SetIs64BitWindows(false);
  drive.WriteRegistry(R"({"Software\\K": {"V": "plain"}, "Software\\WOW6432Node\\K": {"V": "redirected"}})");
  std::wstring text;
  EXPECT_TRUE(ReadRegistryValue(RootKey::LocalMachine, L"Software\\K", L"V", text, DefaultThen64Bit));
  EXPECT_EQ(text, L"plain");
  test::LogCapture log;
  EXPECT_FALSE(ReadRegistryValue(RootKey::LocalMachine, L"Software\\K", L"V", text, Only64Bit));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(RegistryUtility, TextLongerThanTheBufferCannotBeRead) {
  // 511 UTF-16 units and the NUL fill the 1,024 bytes; one more does not fit.
  const std::string fits(511, 'a');
  const std::string tooLong(512, 'a');
  drive.WriteRegistry(R"({"Software\\WOW6432Node\\T": {"Fits": ")" + fits + R"(", "Long": ")" + tooLong + R"("}})");
  std::wstring text;
  EXPECT_TRUE(ReadRegistryValue(RootKey::LocalMachine, L"Software\\T", L"Fits", text, DefaultThen64Bit));
  EXPECT_EQ(text.size(), 511u);
  test::LogCapture log;
  EXPECT_FALSE(ReadRegistryValue(RootKey::LocalMachine, L"Software\\T", L"Long", text, DefaultThen64Bit));
  EXPECT_TRUE(log.Contains("Could not read registry key Software\\T\\Long"));
}

TEST_F(RegistryUtility, BitnessComesFromSystemInformation) {
  EXPECT_EQ(Is64BitWindows(), platform::Is64BitOperatingSystem());
}

}  // namespace
}  // namespace halvo::registry_utility
