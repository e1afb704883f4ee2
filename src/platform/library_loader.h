#pragma once
// Engine libraries loaded by full path (LoadLibrary/GetProcAddress on Windows; dlopen and
// dlsym here). A bare or relative name is refused, so a library is never found through a
// search order. Failures carry the Windows error number that the log texts show.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/utility/expected.h"

namespace halvo::platform {

// Windows error numbers for the failures of loading a library or finding an entry point.
inline constexpr int kErrorAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr int kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr int kErrorModNotFound = 126;      // ERROR_MOD_NOT_FOUND
inline constexpr int kErrorProcNotFound = 127;     // ERROR_PROC_NOT_FOUND
inline constexpr int kErrorBadExeFormat = 193;     // ERROR_BAD_EXE_FORMAT

struct LibraryError {
  int code = 0;        // one of the Windows error numbers above
  std::string detail;  // what the loader said (dlerror), for the log
};

// One loaded library; unloaded when the last owner goes. Move-only.
class LoadedLibrary {
 public:
  // Loads the library at this absolute path, resolving every symbol at once.
  static tl::expected<LoadedLibrary, LibraryError> Load(const std::filesystem::path& fullPath);

  LoadedLibrary() = default;
  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  // The address of an exported entry point; kErrorProcNotFound when it is not exported.
  tl::expected<void*, LibraryError> Find(std::string_view entryPoint) const;
  // Unloads now (FreeLibrary); later Find calls fail.
  void Unload() noexcept;
  bool IsLoaded() const { return handle_ != nullptr; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  LoadedLibrary(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

  void* handle_ = nullptr;
  std::filesystem::path path_;
};

// A typed entry point: Find's address as the function pointer type the caller expects.
template <typename Function>
tl::expected<Function*, LibraryError> FindEntryPoint(const LoadedLibrary& library, std::string_view entryPoint) {
  auto address = library.Find(entryPoint);
  if (!address) return tl::make_unexpected(address.error());
  return reinterpret_cast<Function*>(*address);
}

}  // namespace halvo::platform
