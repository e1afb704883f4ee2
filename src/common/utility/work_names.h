#pragma once
// Names of the program's own working files and folders. Each name carries the id of the process
// that made it, so that a later run can tell the leftovers of a run that was killed from the
// files of a run still working beside it, and remove only the former.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::work_names {

// Every working name is this prefix, the maker's process id, '-', 16 random hex digits, and
// "-<suffix>" when a suffix is given: "halvo-tmp-4242-0123456789abcdef-setup.exe".
inline constexpr std::string_view kWorkNamePrefix = "halvo-tmp-";

// A new working name for this process.
std::string MakeWorkName(std::string_view suffix = {});
// The process id a working name carries; nothing when the name is not a working name.
std::optional<std::uint32_t> WorkNameOwner(std::string_view name);
// Removes the entries directly inside folder (files, or folders with their content) whose
// working name belongs to a process that no longer runs, logging each one; anything else in
// the folder stays. Never throws.
void RemoveLeftovers(const std::filesystem::path& folder);

// A working folder of this run under a base folder, owner-only, made on construction and
// removed with its content on destruction. Path() is empty when it could not be made.
class RunFolder {
 public:
  explicit RunFolder(const std::filesystem::path& base);
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace halvo::work_names
