#pragma once
// The parameters of a run that do not come from the command line: the verified
// software policy with its policy configuration, the verified OS patching
// configuration, the cache-node list and the proxy settings.
#include <memory>
#include <optional>
#include <string>

#include "common/data/os_patching_config.h"
#include "common/data/patch_error.h"
#include "common/data/software_policy.h"
#include "common/storage/local_storage.h"
#include "common/storage/proxy_config.h"

namespace halvo {

class HalvoPaths;

struct SoftwarePolicyResult {
  PatchError error;       // code 0 on success
  SoftwarePolicy policy;  // empty when error is set
};

struct OsPatchingConfigResult {
  PatchError error;
  OsPatchingConfig config;  // empty when error is set
};

class IParametersStorage {
 public:
  virtual ~IParametersStorage() = default;
  // The policy read once, when the storage was made.
  virtual const SoftwarePolicyResult& GetSoftwarePolicy() const = 0;
  // The cache-node list JSON text; empty when there is none.
  virtual std::string GetCacheNodeList() = 0;
  // Read and verified on every call.
  virtual OsPatchingConfigResult GetOsPatchingConfig() = 0;
  virtual std::optional<ProxyConfig> GetProxyConfig() = 0;
};

class ParametersStorage : public IParametersStorage {
 public:
  ParametersStorage(std::shared_ptr<ILocalStorage> localStorage, std::string divisionUid,
                    std::shared_ptr<const HalvoPaths> paths, bool forceClose);

  const SoftwarePolicyResult& GetSoftwarePolicy() const override { return policy_; }
  std::string GetCacheNodeList() override;
  OsPatchingConfigResult GetOsPatchingConfig() override;
  std::optional<ProxyConfig> GetProxyConfig() override;

 private:
  struct VerifiedText {
    PatchError error;
    std::string text;
  };
  VerifiedText ReadPolicyJson();
  VerifiedText ReadOsPatchingConfigJson();
  // The text is present; checks the hash.
  VerifiedText ReadVerified(std::optional<std::string> text, const std::optional<std::string>& hash, int noHash,
                            int mismatch) const;
  PolicyConfig ReadPolicyConfig() const;
  SoftwarePolicyResult LoadSoftwarePolicy();

  std::string divisionUid_;
  std::shared_ptr<const HalvoPaths> paths_;
  std::shared_ptr<ILocalStorage> localStorage_;
  SoftwarePolicyResult policy_;
  bool forceClose_;
};

namespace parameters_storage {
std::unique_ptr<IParametersStorage> MakeParametersStorage(std::shared_ptr<ILocalStorage> localStorage,
                                                          std::string divisionUid,
                                                          std::shared_ptr<const HalvoPaths> paths, bool forceClose);
}  // namespace parameters_storage

}  // namespace halvo
