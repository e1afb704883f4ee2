/*
 * Lists processes by reading the numeric entries of a proc folder, names each from its exe link or
 * else its command line, and sorts them by pid. The other two functions ask the running system
 * directly.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

namespace halvo::platform {
namespace {

// The kernel marks the link of a replaced or deleted executable with this suffix.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string NameOf(const std::filesystem::path& folder) {
  char target[4096];
  const auto length = ::readlink((folder / "exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string_view link(target, static_cast<std::size_t>(length));
    // "/usr/bin/app (deleted)" gives "app".
    if (link.ends_with(kDeletedSuffix)) link.remove_suffix(kDeletedSuffix.size());
    auto name = BaseName(link);
    if (!name.empty()) return name;
  }
  // When the link cannot be read or has no base name, the first NUL-separated argument names the
  // process; if that is empty too, the entry is skipped.
  std::ifstream in(folder / "cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return BaseName(first);
}

}  // namespace

tl::expected<std::vector<ProcessEntry>, int> ListProcesses(const std::filesystem::path& procRoot) {
  DIR* dir = ::opendir(procRoot.c_str());
  if (dir == nullptr) return tl::make_unexpected(errno);
  std::vector<ProcessEntry> entries;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name(item->d_name);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint32_t pid = 0;
    try {
      // stoul throws for digit strings too long for unsigned long, and such entries are skipped.
      pid = static_cast<std::uint32_t>(std::stoul(std::string(name)));
    } catch (const std::exception&) {
      continue;
    }
    auto processName = NameOf(procRoot / std::string(name));
    if (processName.empty()) continue;
    entries.push_back({pid, std::move(processName)});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return entries;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool ProcessIsRunning(std::uint32_t pid) {
  // pid 0 and values beyond pid_t are refused, since kill with 0 or a negative pid signals a
  // process group rather than one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // EPERM means the process exists but belongs to another account.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace halvo::platform
