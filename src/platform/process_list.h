#pragma once
// The running processes (a Toolhelp snapshot on Windows): the numeric folders of /proc.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/utility/expected.h"

namespace halvo::platform {

inline constexpr const char* kProcRoot = "/proc";

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // base name of <pid>/exe, else of argv[0] in <pid>/cmdline; case kept
};

// Processes in ascending pid order; ones with neither an executable nor a command line (kernel
// threads) are left out. The errno when the root cannot be read.
tl::expected<std::vector<ProcessEntry>, int> ListProcesses(const std::filesystem::path& procRoot = kProcRoot);

// This process's id (GetCurrentProcessId on Windows).
std::uint32_t CurrentProcessId();
// Whether a process of that id exists (OpenProcess on Windows; a signal-0 probe here, where a
// process of another account still counts as running).
bool ProcessIsRunning(std::uint32_t pid);

}  // namespace halvo::platform
