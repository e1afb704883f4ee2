#pragma once
// The orchestration's narrow view of the patching database: patches that wait for a
// reboot and the agent's two run filters (apply-now and self-service).
#include <memory>
#include <string>
#include <string_view>

#include "common/storage/local_storage.h"
#include "common/utility/system_info_getter.h"

namespace halvo {

class IPatchStorage {
 public:
  virtual ~IPatchStorage() = default;
  // False when the database cannot be opened or the id cannot be recorded.
  virtual bool AddPatchPendingReboot(const std::string& patchId) = 0;
  // No value when the database cannot be opened or read: callers must not take that
  // for "nothing pending", or patches waiting for a reboot would be applied again.
  virtual PatchIdSet GetPatchesPendingReboot() = 0;
  // An error when the database cannot be opened or read: callers must not take that
  // for an empty filter, which would widen an apply-now job to every approved patch.
  virtual PatchIdList GetApplyNowPatchIds() = 0;
  virtual PatchIdList GetSelfServicePatchIds() = 0;
};

class PatchStorage : public IPatchStorage {
 public:
  PatchStorage(std::shared_ptr<ILocalStorage> localStorage, std::shared_ptr<ISystemInfoGetter> systemInfo);

  bool AddPatchPendingReboot(const std::string& patchId) override;
  PatchIdSet GetPatchesPendingReboot() override;
  PatchIdList GetApplyNowPatchIds() override;
  PatchIdList GetSelfServicePatchIds() override;

 private:
  std::shared_ptr<ILocalStorage> localStorage_;
  std::shared_ptr<ISystemInfoGetter> systemInfo_;
};

namespace patch_storage {
// What a job that cannot read the apply-now list reports, before the reason.
inline constexpr std::string_view kApplyNowReadError = "Failed to read the apply-now patch list";

std::shared_ptr<IPatchStorage> MakePatchStorage(std::shared_ptr<ILocalStorage> localStorage,
                                                std::shared_ptr<ISystemInfoGetter> systemInfo);
}  // namespace patch_storage

}  // namespace halvo
