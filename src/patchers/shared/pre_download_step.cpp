/*
 * Decides whether a patch's installer must be fetched into the pre-download cache, clearing that
 * patch's cached copies first.
 */
#include "patchers/shared/pre_download_step.h"

#include "common/logger/logger.h"

namespace halvo::pre_download_step {

bool ShouldFetch(IPreDownloadCache& cache, const std::string& expectedSha256, const std::string& patchId,
                 std::string_view context, std::uint32_t& deleted) {
  if (cache.ContainsIntact(expectedSha256, patchId)) {
    HALVO_LOG_INFO("{} patch already in the pre-download cache", context);
    return false;
  }
  std::uint32_t removed = 0;
  // A failed removal is only logged: the fetch still goes ahead, and deleted stays unchanged.
  if (!cache.RemoveFiles(patchId, removed)) {
    HALVO_LOG_ERROR("{} patch failed to remove old patches in cache", context);
  } else if (removed > 0) {
    HALVO_LOG_INFO("{} patch delete from pre-download cache as it had a different SHA-256.", context);
    deleted += removed;
  }
  return true;
}

}  // namespace halvo::pre_download_step
