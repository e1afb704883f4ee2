/*
 * Loads a library by absolute path with dlopen, finds entry points with dlsym, and turns each
 * failure into a LibraryError holding a Windows error number and the loader's text. Only Load
 * hands out a loaded object. Moves pass the handle on and leave the source empty, and Unload or
 * the destructor closes it once.
 */
#include "platform/library_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace halvo::platform {
namespace {

std::string LastLoaderError() {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string();
}

// dlopen gives only a text; the file itself tells which Windows error fits.
int LoadFailureCode(const std::filesystem::path& path) {
  struct stat info {};
  // EACCES means a folder on the way cannot be entered; any other stat failure, such as ENOENT,
  // counts as a missing module.
  if (::stat(path.c_str(), &info) != 0) return errno == EACCES ? kErrorAccessDenied : kErrorModNotFound;
  if (::access(path.c_str(), R_OK) != 0) return kErrorAccessDenied;
  // The file exists and is readable, so its contents were refused; a readable file with a missing
  // dependency also lands here.
  return kErrorBadExeFormat;
}

}  // namespace

tl::expected<LoadedLibrary, LibraryError> LoadedLibrary::Load(const std::filesystem::path& fullPath) {
  if (fullPath.empty() || !fullPath.is_absolute()) {
    return tl::make_unexpected(LibraryError{kErrorInvalidParameter, "not an absolute path: " + fullPath.string()});
  }
  ::dlerror();
  // RTLD_LOCAL keeps the library's symbols to itself, as a Windows module's are.
  void* handle = ::dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read before LoadFailureCode runs stat and access; dlerror was cleared just before dlopen, so
    // this text belongs to this call.
    auto detail = LastLoaderError();
    return tl::make_unexpected(LibraryError{LoadFailureCode(fullPath), std::move(detail)});
  }
  return LoadedLibrary(handle, fullPath);
}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() { Unload(); }

tl::expected<void*, LibraryError> LoadedLibrary::Find(std::string_view entryPoint) const {
  if (!handle_) return tl::make_unexpected(LibraryError{kErrorInvalidParameter, "library not loaded"});
  const std::string name(entryPoint);
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (!address) {
    auto detail = LastLoaderError();
    return tl::make_unexpected(LibraryError{kErrorProcNotFound, std::move(detail)});
  }
  return address;
}

void LoadedLibrary::Unload() noexcept {
  if (handle_) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace halvo::platform
