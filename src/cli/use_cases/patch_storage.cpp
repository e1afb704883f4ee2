/*
 * Wraps an ILocalStorage so that every call opens the storage first and turns a failed open into
 * the failure value of its own return type: false, an empty optional, or an error carrying a fixed
 * message. The constructor clears the pending-reboot list when the system reports its first run
 * after a reboot. MakePatchStorage builds the object behind the IPatchStorage interface.
 */
#include "cli/use_cases/patch_storage.h"

#include "common/logger/logger.h"

namespace halvo {

namespace {
// Used only as the error text of the two list getters when the open fails.
constexpr const char* kNotOpened = "Failed to open local storage";
}  // namespace

PatchStorage::PatchStorage(std::shared_ptr<ILocalStorage> localStorage, std::shared_ptr<ISystemInfoGetter> systemInfo)
    : localStorage_(std::move(localStorage)), systemInfo_(std::move(systemInfo)) {
  // Clearing is tied to this check alone, and runs once, when the object is built.
  if (!systemInfo_->IsFirstRunAfterReboot()) return;
  HALVO_LOG_INFO("First run after reboot, cleannig patches pending reboot...");
  // If the open fails, the list stays as it was and construction still completes, with no further
  // log line.
  if (localStorage_->Open()) localStorage_->ClearPatchesPendingReboot();
}

bool PatchStorage::AddPatchPendingReboot(const std::string& patchId) {
  // Each method calls Open itself, so no call depends on an earlier one having opened the storage.
  if (!localStorage_->Open()) return false;
  return localStorage_->AddPatchPendingReboot(patchId);
}

PatchIdSet PatchStorage::GetPatchesPendingReboot() {
  if (!localStorage_->Open()) return std::nullopt;
  return localStorage_->GetPatchesPendingReboot();
}

PatchIdList PatchStorage::GetApplyNowPatchIds() {
  if (!localStorage_->Open()) return tl::make_unexpected(std::string(kNotOpened));
  return localStorage_->GetApplyNowPatchIds();
}

PatchIdList PatchStorage::GetSelfServicePatchIds() {
  if (!localStorage_->Open()) return tl::make_unexpected(std::string(kNotOpened));
  return localStorage_->GetSelfServicePatchIds();
}

namespace patch_storage {
std::shared_ptr<IPatchStorage> MakePatchStorage(std::shared_ptr<ILocalStorage> localStorage,
                                                std::shared_ptr<ISystemInfoGetter> systemInfo) {
  // Both pointers are moved into the new object, which shares ownership of them with any other
  // holders.
  return std::make_shared<PatchStorage>(std::move(localStorage), std::move(systemInfo));
}
}  // namespace patch_storage

}  // namespace halvo
