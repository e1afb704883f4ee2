#pragma once
// What engines and the patch manager pass around per patch: scan findings,
// download or apply outcomes, report lines and product upgrade outcomes.
// Provider data is shared by pointer, never copied deeply.
#include <cstdint>
#include <memory>
#include <string>

#include "common/data/patch.h"
#include "common/data/patch_error.h"
#include "common/data/provider_data.h"

namespace halvo {

// One engine's finding for one patch in a scan.
struct PatchScanResult {
  std::string releaseDate;  // as the engine reports it
  int extraCode = 0;        // ApprovalStatus the engine itself reports; 0 for none
  int state = 0;            // PatchState
  int library = 0;          // PatchLibrary of the engine
  Patch patch;
  std::shared_ptr<IProviderData> providerData;  // may be empty
  std::string installedVersion;                 // empty when the engine reports none

  PatchScanResult() = default;
  PatchScanResult(int state, int library, Patch patch, std::shared_ptr<IProviderData> providerData,
                  std::string installedVersion, std::string releaseDate);
  static PatchScanResult Init(int extraCode, int state, int library, Patch patch,
                              std::shared_ptr<IProviderData> providerData, std::string installedVersion,
                              std::string releaseDate);

  const Patch& GetPatch() const { return patch; }
  int GetLibrary() const { return library; }
  const std::shared_ptr<IProviderData>& GetProviderData() const { return providerData; }
  int GetExtraCode() const { return extraCode; }
};

// The outcome of a download or apply of one patch.
struct PatchOperationResult {
  PatchError error;  // code 0 on success
  int status = 0;    // ApprovalStatus: 4 installed, 5 failed, or what the engine's tool says
  int library = 0;   // PatchLibrary
  Patch patch;
  bool rebootRequired = false;
  std::shared_ptr<IProviderData> providerData;  // may be empty
  std::string timestamp;    // install time; milliseconds since 1970 when the engine gives none
  std::string releaseDate;  // may be empty

  PatchOperationResult() = default;
  // An empty timestamp is replaced by the current time in milliseconds since 1970.
  PatchOperationResult(PatchError error, int status, int library, Patch patch, bool rebootRequired,
                       std::shared_ptr<IProviderData> providerData, std::string timestamp,
                       std::string releaseDate);

  const Patch& GetPatch() const { return patch; }
  int GetLibrary() const { return library; }
  const std::shared_ptr<IProviderData>& GetProviderData() const { return providerData; }
  bool GetFlag() const { return rebootRequired; }
  std::string GetReleaseDate() const { return releaseDate; }
};

// One patch line of a scan, download or apply report.
struct PatchReportEntry {
  int action = 0;  // PatchAction
  Patch patch;
  int status = 0;   // ApprovalStatus
  int library = 0;  // PatchLibrary
  PatchError error;                             // code 0 and empty message when none
  std::shared_ptr<IProviderData> providerData;  // merged into the entry's JSON; may be empty
  std::string installDate;                      // empty when not installed
  std::string version;
  std::string releaseDate;
  bool isDefault = false;  // the product's default installer

  PatchReportEntry() = default;
  PatchReportEntry(int action, Patch patch, int status, int library, PatchError error,
                   std::shared_ptr<IProviderData> providerData, std::string installDate, std::string version,
                   std::string releaseDate);
  // The scan result's patch, library, provider data and release date; no error,
  // no install date, and the patch's available version as the version.
  static PatchReportEntry FromScanResult(int action, const PatchScanResult& scanResult, int status);

  const Patch& GetPatch() const { return patch; }
  const std::string& GetPatchId() const { return patch.id; }
  const std::string& GetProductId() const { return patch.productId; }
  const std::string& GetTitle() const { return patch.title; }
  int GetPatchType() const { return patch.type; }
  int GetImpact() const { return patch.impact; }
  int GetStatus() const { return status; }
  int GetLibrary() const { return library; }
  const PatchError& GetError() const { return error; }
  const std::shared_ptr<IProviderData>& GetProviderData() const { return providerData; }
  std::string GetInstallDate() const { return installDate; }
  const std::string& GetReleaseDate() const { return releaseDate; }
};

// The outcome of upgrading one product.
struct ProductUpgradeStatus {
  std::int32_t code = 0;  // 0 success
  std::string message;
  std::int32_t status = 0;  // ApprovalStatus

  ProductUpgradeStatus() = default;
  ProductUpgradeStatus(std::int32_t code, std::string message, std::int32_t status);
};

}  // namespace halvo
