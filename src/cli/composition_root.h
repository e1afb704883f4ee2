#pragma once
// The one place that knows which implementation stands behind each service and how they
// are wired. Every service is made on first use, once, and shared until the root goes.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "patchers/patcher.h"

namespace halvo {

class HalvoCLI;
class HalvoPaths;
class ISettings;
class IOutputStorage;
class ISystemInfoGetter;
class ILocalStorage;
class IPatchStorage;
class IPreDownloadCache;
class IRuler;
class IParametersStorage;
class ICookieService;
class IHttpClient;
class ITransportClient;

class CompositionRoot {
 public:
  CompositionRoot(std::string programPath, CliRequest request);
  ~CompositionRoot();
  CompositionRoot(const CompositionRoot&) = delete;
  CompositionRoot& operator=(const CompositionRoot&) = delete;

  std::shared_ptr<HalvoCLI>& GetHalvoCLI();
  std::shared_ptr<HalvoPaths>& GetHalvoPaths();
  std::shared_ptr<ISettings>& GetSettings();
  std::shared_ptr<IOutputStorage>& GetOutputStorage();
  std::shared_ptr<ISystemInfoGetter>& GetSystemInfoGetter();

  // The inner services, open for tests of the wiring.
  std::shared_ptr<ILocalStorage>& GetLocalStorage();
  std::shared_ptr<IPatchStorage>& GetPatchStorage();
  std::shared_ptr<IPreDownloadCache>& GetPreDownloadCache();
  std::shared_ptr<IRuler>& GetRuler();
  std::shared_ptr<IPatcher>& GetWingetPatcher();
  std::shared_ptr<IPatcher>& GetOpswatPatcher();
  std::shared_ptr<IPatcher>& GetKeltoWpmPatcher();
  std::shared_ptr<IPatcher>& GetCatalogPatcher();
  std::shared_ptr<IHttpClient>& GetCurlClient();
  std::shared_ptr<IParametersStorage>& GetParametersStorage();
  std::shared_ptr<ICookieService>& GetCookieService();
  std::shared_ptr<ITransportClient>& GetTransportClient();
  // A new map on every call, holding the cached engines the request allows.
  ProviderMap GetProviderMap();

  // Called when the run's work is done and the process ends next: the imported policy (its object
  // model, tens of MB in many small blocks for a large policy) is left to the end of the process
  // instead of being freed block by block, which takes a large scan a good part of its time.
  void LeavePolicyToProcessEnd();

 private:
  std::filesystem::path InstallFolder();
  bool CanSignRequests();

  struct State;
  std::unique_ptr<State> state_;
};

namespace composition_root {

// Names the version of the transport's authentication scheme; the patching service derives
// the same signing key from the division id with it.
inline constexpr std::string_view kAuthKeyVersionLabel = "halvov1";

inline constexpr std::string_view kNoDivisionIdForCookies =
    "No download cookies can be requested from the patching service: the agent's DivisionUID is not set";

}  // namespace composition_root

}  // namespace halvo
