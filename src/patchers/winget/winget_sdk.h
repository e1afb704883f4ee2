#pragma once
// The bridge to the winget wrapper library: loads it once by its full path, finds its two
// entry points, and turns each JSON request into a response record. Every request and
// response is logged; the library's response buffer always goes back to the library.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/library_loader.h"

namespace halvo {

struct WingetResponse {
  std::int32_t code = 0;  // 0 success
  std::string message;    // empty on success and when the failure carried none
  std::string response;   // the library's JSON answer; empty on failure or when there was none
  std::string logPath;    // winget's own log of this call; empty when absent
};

class IWingetSdk {
 public:
  virtual ~IWingetSdk() = default;
  // maskCredentials: user information of URLs in the logged request and response is masked.
  // Throws for a response that is not JSON or nests deeper than the document limit.
  virtual WingetResponse Invoke(const std::string& request, bool maskCredentials) = 0;
};

class WingetSdk : public IWingetSdk {
 public:
  using InvokeFunction = std::int32_t(const char* request, char** response);
  using FreeFunction = void(char* response);

  explicit WingetSdk(std::filesystem::path libraryPath);
  ~WingetSdk() override;

  // Loads the library and finds its entry points; failures become distress signals.
  void Load();
  WingetResponse Invoke(const std::string& request, bool maskCredentials) override;

 private:
  void LoadEntryPoints();

  std::filesystem::path libraryPath_;
  platform::LoadedLibrary module_;
  InvokeFunction* invoke_ = nullptr;
  FreeFunction* free_ = nullptr;
};

namespace winget_sdk {

inline constexpr std::string_view kLibraryFileName = "WindowsPackageManager.dll";
inline constexpr std::string_view kInvokeEntryPoint = "KeltoWingetInvoke";
inline constexpr std::string_view kFreeEntryPoint = "KeltoWingetFree";
inline constexpr std::string_view kLoadDistressCode = "WINGET_LOAD_API_FAILED";
// The PatchError code of a call that cannot be made because the library is not loaded.
inline constexpr std::int32_t kLibraryNotLoadedCode = 7;

// The library's place: directly in the agent's install folder.
std::filesystem::path LibraryPathIn(const std::wstring& agentInstallFolder);

// Creates the bridge and loads the library; a missing library leaves it unloaded.
std::unique_ptr<WingetSdk> MakeWingetSdk(const std::filesystem::path& libraryPath);

// The failure an answer carries in its "error" member: code 0 and empty when it has none.
// Throws the JSON library's errors for a malformed "error".
std::pair<std::int32_t, std::string> GetError(const nlohmann::json& value);

}  // namespace winget_sdk
}  // namespace halvo
