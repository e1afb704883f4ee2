/*
 * Reads the failed-patch file in one piece and decides whether a patch goes in as the user by
 * looking for its id as a whole token in that text. A read error gives empty text, which matches
 * no id.
 */
#include "common/data/failed_patch_info.h"

#include <cctype>

#include "common/logger/logger.h"
#include "common/utility/file.h"

namespace halvo::patch_fail_info {

namespace {

bool IsIdCharacter(char c) {
  // The cast keeps std::isalnum from receiving a negative char value, which is undefined. Bytes
  // from 0x80 upward count as id characters.
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '_' || c == '.' || u >= 0x80;
}

bool ContainsWholeId(const std::string& text, const std::string& id) {
  if (id.empty()) return false;
  // The next search starts one byte after the previous hit, so overlapping hits are tried.
  // Example: id "ab" in "ab1 ab" fails at 0, because '1' follows it, then succeeds at 4, where a
  // space precedes it and the text ends after it.
  for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) {
    const std::size_t end = at + id.size();
    const bool startsClean = at == 0 || !IsIdCharacter(text[at - 1]);
    const bool endsClean = end == text.size() || !IsIdCharacter(text[end]);
    if (startsClean && endsClean) return true;
  }
  return false;
}

}  // namespace

std::string ReadFailedPatchData(const std::string& path) {
  std::string result;
  try {
    result = file::MakeFile()->ReadAll(std::filesystem::path(path));
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("{} threw and exception: {}", "ReadFailedPatchData", e.what());
    result.clear();
  }
  return result;
}

bool ShouldInstallAsUser(const std::string& failedPatchData, const Patch& patch) {
  if (!ContainsWholeId(failedPatchData, patch.id)) return false;
  HALVO_LOG_INFO("Attempting to install {} as User", patch.title);
  return true;
}

}  // namespace halvo::patch_fail_info
