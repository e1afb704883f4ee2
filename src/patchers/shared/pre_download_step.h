#pragma once
// The step the engines share before fetching a patch's installer into the pre-download cache.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/storage/pre_download_cache.h"

namespace halvo::pre_download_step {

// False when the cache already holds this installer for the patch, its file checked against the
// digest (once per stage: a bad pair is removed there and fetched again). Otherwise the
// patch's copies with another digest are removed, their count added to deleted, and true:
// the installer is to be fetched. context is the patch's log context.
bool ShouldFetch(IPreDownloadCache& cache, const std::string& expectedSha256, const std::string& patchId,
                 std::string_view context, std::uint32_t& deleted);

}  // namespace halvo::pre_download_step
