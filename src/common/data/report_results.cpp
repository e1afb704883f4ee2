/*
 * Looks up the installed version a scan recorded for a product, empty when none.
 */
#include "common/data/report_results.h"

namespace halvo {

std::string PatchScanReport::GetInstalledVersion(const std::string& productId) const {
  const auto found = productTexts.find(productId);
  return found == productTexts.end() ? std::string() : found->second;
}

}  // namespace halvo
