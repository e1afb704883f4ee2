/*
 * Makes and recognises the program's working names and cleans up after runs that have ended.
 * MakeWorkName writes the current process id and 16 random hex digits after the prefix, and
 * WorkNameOwner parses that id back out. RemoveLeftovers checks each parsed id against the process
 * list and deletes only entries whose maker is gone. RunFolder makes such a folder for the current
 * run and removes it on destruction.
 */
#include "common/utility/work_names.h"

#include <fmt/format.h>

#include <charconv>
#include <random>
#include <system_error>

#include "common/logger/logger.h"
#include "platform/file_modes.h"
#include "platform/process_list.h"

namespace halvo::work_names {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRandomDigits = 16;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string MakeWorkName(std::string_view suffix) {
  // Each thread has its own engine, seeded once. The {:016x} format pads to exactly 16 lowercase
  // digits, which WorkNameOwner's lowercase-only check relies on.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  auto name = fmt::format("{}{}-{:016x}", kWorkNamePrefix, platform::CurrentProcessId(), engine());
  if (!suffix.empty()) name += fmt::format("-{}", suffix);
  return name;
}

// For "halvo-tmp-4242-0123456789abcdef-setup.exe" it reads 4242. It gives nothing for a pid of 0
// or one too large for 32 bits, for fewer than 16 hex digits or uppercase ones, or when anything
// but '-' follows the digits.
std::optional<std::uint32_t> WorkNameOwner(std::string_view name) {
  if (!name.starts_with(kWorkNamePrefix)) return std::nullopt;
  name.remove_prefix(kWorkNamePrefix.size());
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end == name.data() || pid == 0) return std::nullopt;
  name.remove_prefix(static_cast<std::size_t>(end - name.data()));
  if (name.size() < 1 + kRandomDigits || name[0] != '-') return std::nullopt;
  for (std::size_t i = 1; i <= kRandomDigits; ++i) {
    if (!IsHexDigit(name[i])) return std::nullopt;
  }
  name.remove_prefix(1 + kRandomDigits);
  if (!name.empty() && name[0] != '-') return std::nullopt;
  return pid;
}

void RemoveLeftovers(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Iteration stops at the first error. An entry whose id now belongs to some other running
  // process is kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    const auto owner = WorkNameOwner(name);
    if (!owner || platform::ProcessIsRunning(*owner)) continue;
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
    if (removeError) {
      HALVO_LOG_WARN("Failed to remove the leftover of an earlier run [{}]: {}", it->path().string(),
                     removeError.message());
    } else {
      HALVO_LOG_INFO("Removed the leftover of an earlier run [{}]", it->path().string());
    }
  }
}

RunFolder::RunFolder(const fs::path& base) {
  const auto path = base / MakeWorkName();
  std::error_code ec;
  // path_ is set only after the folder exists, so the destructor never removes a folder this
  // object did not make.
  if (!platform::CreateFolders(base, ec) || !platform::CreateFolder(path, ec)) {
    HALVO_LOG_ERROR("Failed to create the working folder [{}]: {}", path.string(), ec.message());
    return;
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  path_ = path;
}

RunFolder::~RunFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) HALVO_LOG_WARN("Failed to remove the working folder [{}]: {}", path_.string(), ec.message());
}

}  // namespace halvo::work_names
