/*
 * Constructors for an OS report line and for the outcome of one install. The outcome takes its
 * code and message from the error, derives its state from whether the code is zero, and stamps the
 * install time.
 */
#include "common/data/os_patch.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/data/patch_types.h"

namespace halvo {

OSPatchReportEntry::OSPatchReportEntry(std::int32_t status, OSPatch patch, std::string installDate, PatchError error)
    : status(status), patch(std::move(patch)), error(std::move(error)), installDate(std::move(installDate)) {}

OSPatchResult::OSPatchResult(OSPatch patch, const PatchError& error)
    : code(error.code),
      message(error.message),
      state(static_cast<std::int32_t>(error.code != 0 ? ApprovalStatus::Failed : ApprovalStatus::Installed)),
      patch(std::move(patch)) {
  // duration_cast truncates to whole seconds, and the count is stored as decimal text.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  installDate = fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace halvo
