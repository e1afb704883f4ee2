#pragma once
// QA fail files: small JSON files that testers drop into a fixed folder to force a
// reported failure for a patch, a command, the products of an upgrade or the KeltoWPM
// install. A missing or broken file means no forced failure.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/patch_error.h"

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

}  // namespace qa_custom_error
}  // namespace halvo
