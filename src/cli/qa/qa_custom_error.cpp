/*
 * Finds and reads QA fail files in a fixed folder under the program data path. Each file is a JSON
 * object whose "Errors" array lists error records. The getters build a file name from a patch id
 * or a command name and hand it to ReadFailFile. ReadFailFile returns an empty list for a missing,
 * unreadable or malformed file and logs why, so callers only need to test for emptiness. The
 * patcher-install check looks only at whether its file exists.
 */
#include "cli/qa/qa_custom_error.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/halvo_paths.h"
#include "common/global_names.h"
#include "common/logger/logger.h"
#include "common/utility/file.h"
#include "common/utility/json_utils.h"

namespace halvo::qa_custom_error {
namespace {

constexpr int kApplyCommand = 2;
constexpr int kUpgradeCommand = 5;
constexpr std::string_view kPatcherInstallFailFile = "KELTOWPM.fail";

// A patch id comes from the policy; it may only ever name a file inside the folder.
bool IsPlainFileName(std::string_view name) {
  // Rejects any id that contains '/', '\\' or "..", even in the middle: "../x", "a\\b" and "a..b"
  // are all refused.
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::vector<SdkResultInfo> ReadNamedFile(const HalvoPaths& paths, const std::string& fileName) {
  return ReadFailFile(FailFilesDirectory(paths) / fileName);
}

}  // namespace

std::filesystem::path FailFilesDirectory(const HalvoPaths& paths) {
  return std::filesystem::path(paths.ProgramDataPath()) / "KeltoWPM" / ".fail";
}

std::vector<SdkResultInfo> ReadFailFile(const std::filesystem::path& path) {
  const std::string pathText = path.string();
  HALVO_LOG_INFO("Checking for QA fail file: {}", pathText);
  std::error_code error;
  // The error_code overload means a stat failure, such as a permission error, counts as no file
  // instead of throwing.
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return {};
  try {
    const std::string text = file::MakeFile()->ReadAll(path);
    json_utils::CheckDocumentNesting(text);
    const auto document = nlohmann::json::parse(text);
    // at throws when the document is not an object or has no "Errors"; both are json exceptions
    // derived from std::exception and are caught below.
    const auto& errors = document.at("Errors");
    if (!errors.is_array()) throw std::runtime_error("\"Errors\" is not an array");
    std::vector<SdkResultInfo> result;
    for (const auto& element : errors) {
      SdkResultInfo info;
      // An exception while converting any element abandons the whole file; no partial list is
      // returned.
      patch_error::SdkResultFromJson(element, info);
      result.push_back(std::move(info));
    }
    return result;
  } catch (const nlohmann::json::parse_error& e) {
    HALVO_LOG_ERROR("Failed to parse JSON in 'fail file' [{}] . Error message: {}, id: {}, pos: {}", pathText,
                    e.what(), e.id, e.byte);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to parse JSON in 'fail file' [{}] . Error message: {}", pathText, e.what());
  }
  return {};
}

std::vector<SdkResultInfo> GetPatchApplyErrors(const HalvoPaths& paths, const std::string& patchId) {
  if (!IsPlainFileName(patchId)) {
    HALVO_LOG_WARN("Ignoring QA fail file for patch id [{}]: not a plain file name", patchId);
    return {};
  }
  // For patch id "P1" this reads "P1.<apply command name>.fail".
  return ReadNamedFile(paths, fmt::format("{}.{}.fail", patchId, CommandName(kApplyCommand)));
}

std::vector<SdkResultInfo> GetCommandErrors(const HalvoPaths& paths, int commandType) {
  return ReadNamedFile(paths, fmt::format("{}.fail", CommandName(commandType)));
}

std::vector<SdkResultInfo> GetProductErrors(const HalvoPaths& paths) {
  // The inner format appends "_products" to the upgrade command name before ".fail" is added.
  return ReadNamedFile(paths, fmt::format("{}.fail", fmt::format("{}_products", CommandName(kUpgradeCommand))));
}

bool IsPatcherInstallFailRequested(const HalvoPaths& paths) {
  const auto path = FailFilesDirectory(paths) / kPatcherInstallFailFile;
  HALVO_LOG_INFO("Checking for QA fail Patcher Install");
  std::error_code error;
  // With an error_code, exists returns false on failure, so a folder that cannot be checked forces
  // no failure.
  return std::filesystem::exists(path, error);
}

std::string_view CommandName(int commandType) { return global_names::CommandName(commandType); }

std::string ToText(const SdkResultInfo& error) {
  return fmt::format("patch error[code: {}, key: {}, message: {}]", error.code, error.shortId, error.description);
}

}  // namespace halvo::qa_custom_error
