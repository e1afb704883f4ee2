#pragma once
// The first-run-after-reboot marker (a global atom on Windows): a file named after the atom in the
// run folder (HALVO_RUN_DIR, default /run/halvo) that holds the boot id of the boot that made it.
#include <filesystem>
#include <string>
#include <string_view>

namespace halvo::platform {

inline constexpr const char* kRunDirVariable = "HALVO_RUN_DIR";
inline constexpr const char* kDefaultRunDir = "/run/halvo";
inline constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";

// Read from the environment on every call, so tests can move it.
std::filesystem::path RunDirectory();

// This boot's id, without the line end; empty when it cannot be read.
std::string CurrentBootId();

// True for exactly one caller per boot: the marker is absent or names another boot, and this call
// replaced it (under an exclusive lock, by rename). Every later caller of the same boot gets false.
bool ClaimFirstRunAfterBoot(std::string_view markerName);
bool ClaimFirstRunAfterBoot(std::string_view markerName, std::string_view bootId);

}  // namespace halvo::platform
