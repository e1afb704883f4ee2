#pragma once
// Writing ZIP archives of existing files, and random file names.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::ziputils {

// Creates a new archive (an existing file at that path is a failure) holding each
// file under its bare file name. False when the archive cannot be created, a file
// cannot be added or the archive cannot be written; error then holds libzip's text
// when it had one. Never throws.
bool ZipPath(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& files,
             std::string& error);

// "xxxx-xxxx-xxxx-xxxx" of random lower-case hex digits followed by extension
// (with its dot, or empty); the current time in seconds when no random source works.
std::string UniquePath(std::string_view extension);

}  // namespace halvo::ziputils
