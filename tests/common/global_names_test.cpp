/*
 * Checks the name and path helpers of global_names. Command codes map to names, with any unlisted
 * code giving "unknown". Registry key paths gain a WOW6432Node step on a 64-bit system, data
 * folders are built under the drive named by an environment variable, and the force-terminate
 * product list matches names exactly.
 */
#include "common/global_names.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/windows_drive.h"

namespace halvo {
namespace {

TEST(GlobalNames, CommandNameFallsBackToUnknown) {
  const struct Row {
    int code;
    std::string_view name;
  } rows[] = {{1, "download"}, {2, "apply"}, {3, "scan"}, {4, "list"}, {5, "upgrade"},
              {6, "os-scan"},  {7, "os-apply"}, {0, "unknown"}, {8, "unknown"}, {-1, "unknown"}};
  // Codes 0, 8 and -1 lie outside 1 to 7, and each falls back to "unknown".
  for (const auto& row : rows) EXPECT_EQ(global_names::CommandName(row.code), row.name) << row.code;
}

TEST(GlobalNames, RegistryKeysFollowTheSystemBitness) {
  using global_names::AgentRegistryKey;
  const struct Row {
    AgentRegistryKey key;
    bool is64BitOs;
    std::string_view path;
  } rows[] = {
      {AgentRegistryKey::Agent, false, "Software\\KeltoRMM LLC\\KeltoRMMAgent"},
      {AgentRegistryKey::Agent, true, "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent"},
      {AgentRegistryKey::AgentSettings, false, "Software\\KeltoRMM LLC\\KeltoRMMAgent\\Agent"},
      {AgentRegistryKey::AgentSettings, true, "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Agent"},
      {AgentRegistryKey::ServerSettings, false, "Software\\KeltoRMM LLC\\KeltoRMMAgent\\Server"},
      {AgentRegistryKey::ServerSettings, true, "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Server"},
  };
  for (const auto& row : rows) EXPECT_EQ(global_names::AgentRegistryKeyPath(row.key, row.is64BitOs), row.path);
}

TEST(GlobalNames, OpswatFoldersStayBelowTheMappedAgentFolder) {
  ::setenv(platform::kSystemDriveVariable, "/tmp/halvo-drive", 1);
  EXPECT_EQ(global_names::OpswatDefaultDataFolder(), "/tmp/halvo-drive/ProgramData/KeltoRMMAgent");
  EXPECT_EQ(global_names::OpswatLogFolder(), "/tmp/halvo-drive/ProgramData/KeltoRMMAgent/logs/KeltoPM");
  EXPECT_EQ(global_names::OpswatLibraryFolder(),
            "/tmp/halvo-drive/ProgramData/KeltoRMMAgent/components/app-patching-ops/content/lib");
  ::unsetenv(platform::kSystemDriveVariable);
}

TEST(GlobalNames, ForceTerminateProductsMatchExactly) {
  const auto& products = software_policy::ForceTerminateProducts();
  // The lookup is exact: a different case or a trailing space does not match.
  EXPECT_TRUE(products.contains("VMware Horizon Client"));
  EXPECT_FALSE(products.contains("vmware horizon client"));
  EXPECT_FALSE(products.contains("VMware Horizon Client "));
}

}  // namespace
}  // namespace halvo
