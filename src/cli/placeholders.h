#pragma once
// Stand-ins for the engines that are not built yet: OPSWAT and catalog. Each says what is
// missing when it is made and fails every operation with that text, so a run ends in an orderly report.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patchers/patcher.h"
#include "patchers/shared/office365/office365_patcher_interface.h"
#include "services/cookie/cookie_service_interface.h"

namespace halvo::placeholders {

// The result code of every operation of a service that is not built yet.
inline constexpr std::int32_t kNotBuiltCode = 1;

// "<what> is not built yet"
std::string NotBuiltMessage(std::string_view what);

inline constexpr std::string_view kCatalogEngine = "The catalog engine";

// A service with no operations of its own yet, held where the real one will be.
class NotBuiltService {
 public:
  explicit NotBuiltService(std::string_view what);
  const std::string& What() const { return what_; }

 private:
  std::string what_;
};

class PlaceholderPatcher : public IPatcher {
 public:
  explicit PlaceholderPatcher(std::string_view what);
  ListResult List() override;
  ScanResult Scan(const PolicyPatchMap& patches) override;
  ApplyResult Apply(const std::vector<PatchReportEntry>& entries) override;
  UpgradeResult Upgrade(bool updateIfCurrentVersionUnknown) override;
  DownloadResult Download(const std::vector<PatchReportEntry>& entries) override;
  const std::string& What() const { return what_; }

 private:
  std::string what_;
};

// Factories in the shape the real services will have.
std::unique_ptr<IPatcher> MakeCatalogPatcher(std::shared_ptr<IHttpClient> directDownloadClient,
                                             std::shared_ptr<ICookieService> cookieService,
                                             std::shared_ptr<IOffice365Patcher> office365Patcher);

}  // namespace halvo::placeholders
