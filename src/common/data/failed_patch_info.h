#pragma once
// The failed-patch file that the OPSWAT engine writes after an apply: a patch listed
// there is installed as the logged-on user on the next apply.
#include <string>

#include "common/data/patch.h"

namespace halvo::patch_fail_info {

// The file's whole text; empty (after an error line) when it cannot be read.
std::string ReadFailedPatchData(const std::string& path);

// True when the patch's id occurs in the text as a whole id: the characters just
// before and after it cannot belong to an id (letters, digits, '-', '_', '.', and
// bytes of multi-byte characters). A longer id that merely contains this one does not
// count, and an empty id matches nothing.
bool ShouldInstallAsUser(const std::string& failedPatchData, const Patch& patch);

}  // namespace halvo::patch_fail_info
