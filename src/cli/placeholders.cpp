/*
 * Implements patchers that answer every operation with a failed result. The constructor logs a
 * warning that names the service. Each call then returns a default-built result whose code is
 * kNotBuiltCode and whose message names the service, so callers still get a normal report.
 * MakeCatalogPatcher builds one of these for kCatalogEngine.
 */
#include "cli/placeholders.h"

#include <fmt/format.h>

#include "common/logger/logger.h"

namespace halvo::placeholders {
namespace {

template <typename Result>
Result NotBuilt(const std::string& what) {
  // Result must be default-constructible and have code and message members; every other member
  // keeps its default.
  Result result;
  result.code = kNotBuiltCode;
  result.message = NotBuiltMessage(what);
  return result;
}

// Made: a warning, so the log shows which services a run would have used.
void ReportMade(std::string_view what) { HALVO_LOG_WARN("{}", NotBuiltMessage(what)); }
// Used: an error.
void ReportMissing(std::string_view what) { HALVO_LOG_ERROR("{}", NotBuiltMessage(what)); }

}  // namespace

// For example, kCatalogEngine gives "The catalog engine is not built yet".
std::string NotBuiltMessage(std::string_view what) { return fmt::format("{} is not built yet", what); }

NotBuiltService::NotBuiltService(std::string_view what) : what_(what) { ReportMade(what_); }

PlaceholderPatcher::PlaceholderPatcher(std::string_view what) : what_(what) { ReportMade(what_); }
ListResult PlaceholderPatcher::List() { return NotBuilt<ListResult>(what_); }
ScanResult PlaceholderPatcher::Scan(const PolicyPatchMap&) { return NotBuilt<ScanResult>(what_); }
ApplyResult PlaceholderPatcher::Apply(const std::vector<PatchReportEntry>&) { return NotBuilt<ApplyResult>(what_); }
UpgradeResult PlaceholderPatcher::Upgrade(bool) { return NotBuilt<UpgradeResult>(what_); }
DownloadResult PlaceholderPatcher::Download(const std::vector<PatchReportEntry>&) {
  return NotBuilt<DownloadResult>(what_);
}

// The three services are accepted and dropped; the returned patcher holds none of them.
std::unique_ptr<IPatcher> MakeCatalogPatcher(std::shared_ptr<IHttpClient>, std::shared_ptr<ICookieService>,
                                             std::shared_ptr<IOffice365Patcher>) {
  return std::make_unique<PlaceholderPatcher>(kCatalogEngine);
}
}  // namespace halvo::placeholders
