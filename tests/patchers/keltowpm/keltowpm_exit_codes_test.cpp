/*
 * Checks the exit-code table of the KeltoWPM tool against a fixed list of codes and texts, and
 * checks the message lookup for codes that are not in it. WpmExitCodes() gives the rows in table
 * order, and GetWpmErrorMessage maps a code to its text. Any code absent from the table gets one
 * shared fallback text. The first test pins the row order, each row's code and its exact text, and
 * that no code appears twice. The second probes gaps between table codes, the positive side and
 * the int32 minimum.
 */
#include "patchers/keltowpm/keltowpm_exit_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace halvo::keltowpm {
namespace {

TEST(WpmExitCodesTest, EveryCodeHasItsTextExactly) {
  // The order here is the order the table must keep. Texts are compared character for character,
  // so every space, including a doubled or trailing one, must match.
  const std::pair<std::int32_t, std::string> expected[] = {
      {-404, "Error code is not registered."},
      {-1000, "Successful execution, reboot expected."},
      {-1001, "KeltoWPM execution timeout."},
      {-2001, "Unable to create a working directory."},
      {-2002, "Parameter failure: Invalid agent inception date (int)."},
      {-2003, "Parameter failure: Invalid agent inception date (string)."},
      {-2004, "Parameter failure: Failed to read policy settings on scan."},
      {-2005, "Parameter failure: Failed to read policy settings on history."},
      {-2006, "Parameter failure: Failed to read policy settings on apply."},
      {-2008, "The patch policy does not allow for control or application of windows patches. This module is not "
              "allowed to run under the policies current configuration."},
      {-2009, "Windows communication error, main could not init coms."},
      {-2010, "Parameter failure: Failed to read policy settings from shared memory location."},
      {-2011, "Parameter failure: Failed to verify policy file in expected location."},
      {-2012, "Parameter failure: Failed to read policy settings from expected file location."},
      {-2013, "Parameter failure: --storage-file parameter is required"},
      {-2014, "Parameter failure: wrong setting definition passed to --set-setting option"},
      {-3000, "Windows communication error, find failed to create update session"},
      {-3001, "Windows communication error, find failed to create searcher."},
      {-3002, "Windows communication error, find failed to default back on wsus server."},
      {-3003, "Windows communication error, find failed to allocate memory for the patch search criteria."},
      {-3004, "Windows communication error, Find failed when initiating missing patch search"},
      {-3005, "Windows communication error, Find failed when performing missing patch search"},
      {-3006, "Windows communication error, Find could not fetch missing patches"},
      {-3007, "Windows communication error, Find could not get count of missing patches"},
      {-4000, "Execution failure on applying feature update"},
      {-4001, "Windows communication error, Apply failed to create installer object"},
      {-4002, "Windows communication error, Apply failed to put application ID"},
      {-4003, "Windows communication error, Apply not able to get count of missing patches"},
      {-4004, "Windows communication error, not able to load the patch list into the installer object. Apply cannot "
              "proceed."},
      {-4005, "Windows communication error. Apply failed when initiating installation of patches"},
      {-4006, "Windows communication error. Apply failed  when installing patches"},
      {-4007, "Windows Update service (wuauserv) is busy with another operation, please retry later."},
      {-4008, "Failed to create installer for catalog update."},
      {-5000, "Windows communication error. Failed to create patch downloader "},
      {-5001, "Windows communication error. Failed to get the count of patches to be downloaded"},
      {-5002, "Windows communication error. Failure to assign patches for downloading"},
      {-5003, "Windows communication error. Failure on initiating patches downloading"},
      {-5004, "Windows communication error. Failure on completing patches download"},
      {-5005, "Windows communication error. Failed to download any missing patch"},
      {-5006, "Execution failure on downloading feature update."},
      {-6000, "Windows communication error, Apply failed to put application ID"},
      {-6001, "Windows communication error. Failed to create installer COM objects during patch uninstall"},
      {-6002, "Windows update service is busy with another operation. Patch uninstall cannot proceed now, please "
              "retry later."},
      {-6003, "Windows communication error. Failed to create installer COM objects during patch uninstall."},
      {-6004, "Windows communication error. Failed to create installer COM objects during patch uninstall."},
      {-6005, "Patch cannot be rolled back."},
      {-6006, "Missing patch id (kb:guid) for patch uninstall option"},
      {-7000, "The supplied credentials are not valid. Please wait until update is finished, set up correct "
              "credentials and try again"},
      {-7001, "The supplied credentials don't have enough permissions to execute patching."},
      {-7002, "Failed to read patch ID to be applied"},
  };
  // ASSERT rather than EXPECT on the size: when a row is added or dropped, the loop below would
  // otherwise index past the end of the shorter array.
  const auto table = WpmExitCodes();
  ASSERT_EQ(table.size(), std::size(expected));
  std::set<std::int32_t> codes;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].code, expected[i].first) << "row " << i << " in table order";
    // The lookup uses the expected code, not the table row's code. That way a wrong text is still
    // reported under the code it belongs to when the row order is also off.
    EXPECT_EQ(GetWpmErrorMessage(expected[i].first), expected[i].second) << expected[i].first;
    codes.insert(table[i].code);
  }
  // A std::set drops repeats, so its size equals the row count only if every code is distinct.
  EXPECT_EQ(codes.size(), table.size()) << "no code occurs twice";
}

// Some of these sit right next to real codes: -2007 lies in the gap of the -2000 range, and 404
// and -999 are near -404 and -1000. Each must give the fallback text, which is not the text the
// table holds for -404.
TEST(WpmExitCodesTest, CodesOutsideTheTableAreUnknown) {
  for (std::int32_t code : {-2007, 0, 1, 7, 404, -1, -999, 1000, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(GetWpmErrorMessage(code), "Unknown WPM error code") << code;
  }
}

}  // namespace
}  // namespace halvo::keltowpm
