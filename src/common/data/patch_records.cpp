/*
 * Builds the shared per-patch records by moving each argument into its field. A scan result made
 * by Init carries an engine-reported code, an operation result stamps itself with the current time
 * when given none, and a report entry can be derived from a scan result.
 */
#include "common/data/patch_records.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace halvo {
namespace {

// Whole milliseconds since the system clock's epoch, cut down by duration_cast and printed as
// plain decimal digits with no padding or separators.
std::string NowMillisecondsSinceEpoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

PatchScanResult::PatchScanResult(int state, int library, Patch patch, std::shared_ptr<IProviderData> providerData,
                                 std::string installedVersion, std::string releaseDate)
    : releaseDate(std::move(releaseDate)),
      extraCode(0),
      state(state),
      library(library),
      patch(std::move(patch)),
      providerData(std::move(providerData)),
      installedVersion(std::move(installedVersion)) {}

// Builds through the constructor, which sets extraCode to 0, and then overwrites it with the given
// code.
PatchScanResult PatchScanResult::Init(int extraCode, int state, int library, Patch patch,
                                      std::shared_ptr<IProviderData> providerData, std::string installedVersion,
                                      std::string releaseDate) {
  PatchScanResult result(state, library, std::move(patch), std::move(providerData), std::move(installedVersion),
                         std::move(releaseDate));
  result.extraCode = extraCode;
  return result;
}

// Only an empty timestamp is replaced. A non-empty one is moved in as it stands, with no check of
// its format.
PatchOperationResult::PatchOperationResult(PatchError error, int status, int library, Patch patch,
                                           bool rebootRequired, std::shared_ptr<IProviderData> providerData,
                                           std::string timestamp, std::string releaseDate)
    : error(std::move(error)),
      status(status),
      library(library),
      patch(std::move(patch)),
      rebootRequired(rebootRequired),
      providerData(std::move(providerData)),
      timestamp(timestamp.empty() ? NowMillisecondsSinceEpoch() : std::move(timestamp)),
      releaseDate(std::move(releaseDate)) {}

PatchReportEntry::PatchReportEntry(int action, Patch patch, int status, int library, PatchError error,
                                   std::shared_ptr<IProviderData> providerData, std::string installDate,
                                   std::string version, std::string releaseDate)
    : action(action),
      patch(std::move(patch)),
      status(status),
      library(library),
      error(std::move(error)),
      providerData(std::move(providerData)),
      installDate(std::move(installDate)),
      version(std::move(version)),
      releaseDate(std::move(releaseDate)) {}

// Patch and provider pointer are copied from the const scan result, so the entry shares the scan
// result's provider object. The version is the patch's available version, not the installed one,
// and isDefault stays false.
PatchReportEntry PatchReportEntry::FromScanResult(int action, const PatchScanResult& scanResult, int status) {
  return PatchReportEntry(action, scanResult.patch, status, scanResult.library, PatchError(0, std::string()),
                          scanResult.providerData, std::string(), scanResult.patch.availableVersion,
                          scanResult.releaseDate);
}

ProductUpgradeStatus::ProductUpgradeStatus(std::int32_t code, std::string message, std::int32_t status)
    : code(code), message(std::move(message)), status(status) {}

}  // namespace halvo
