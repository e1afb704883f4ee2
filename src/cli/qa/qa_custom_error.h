#pragma once
// QA fail files: small JSON files that testers drop into a fixed folder to force a
// reported failure for a patch, a command, the products of an upgrade or the KeltoWPM
// install. A missing or broken file means no forced failure.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/patch_error.h"
#include "common/logger/logger.h"

namespace halvo {

class HalvoPaths;

namespace qa_custom_error {

// One forced error: code, key (shortId) and message (description).
using CustomError = SdkResultInfo;

// "KeltoWPM/.fail" below the agent's fixed data folder; not created here.
std::filesystem::path FailFilesDirectory(const HalvoPaths& paths);

// The "Errors" of one file, in file order; empty when the file is absent or unusable.
std::vector<SdkResultInfo> ReadFailFile(const std::filesystem::path& path);

// "<patch id>.apply.fail". An id that is not a plain file name (a path separator or
// "..") names no file and gives no errors.
std::vector<SdkResultInfo> GetPatchApplyErrors(const HalvoPaths& paths, const std::string& patchId);
// "<command name>.fail".
std::vector<SdkResultInfo> GetCommandErrors(const HalvoPaths& paths, int commandType);
// "upgrade_products.fail"; each error's key is a product id.
std::vector<SdkResultInfo> GetProductErrors(const HalvoPaths& paths);
// True when "KELTOWPM.fail" exists in the folder.
bool IsPatcherInstallFailRequested(const HalvoPaths& paths);

// The name of a CommandType code; "unknown" for any other code.
std::string_view CommandName(int commandType);

// "patch error[code: {}, key: {}, message: {}]"
std::string ToText(const SdkResultInfo& error);

// Applies the patch fail files to one engine's apply list: each entry with a fail file is
// logged ("<kind> patch apply was failed by QA ...") and handed to onForced with its first
// error; the others are returned, in order, for the engine to apply.
template <typename Entry, typename OnForced>
std::vector<Entry> SplitForcedApplyFailures(const HalvoPaths& paths, const std::vector<Entry>& entries,
                                            std::string_view kind, OnForced&& onForced) {
  std::vector<Entry> remaining;
  for (const auto& entry : entries) {
    const auto errors = GetPatchApplyErrors(paths, entry.patch.id);
    if (errors.empty()) {
      remaining.push_back(entry);
      continue;
    }
    const auto& first = errors.front();
    HALVO_LOG_INFO("{} patch apply was failed by QA (only one error can be specified)!  | {} {}", kind,
                   entry.patch.id, ToText(first));
    onForced(entry, first);
  }
  return remaining;
}

}  // namespace qa_custom_error
}  // namespace halvo
