/*
 * Reads the parameters of a run from ILocalStorage and verifies each stored JSON text against its
 * stored SHA-256 hash, keyed with the division uid, before parsing it. The software policy is
 * loaded once in the constructor and kept in policy_. The OS patching configuration is opened,
 * read, verified and parsed again on every call. Failures come back as PatchError codes from the
 * constants below, and parse exceptions are caught and mapped to those codes.
 */
#include "cli/use_cases/parameters_storage.h"

#include "cli/halvo_paths.h"
#include "common/data/policy_config.h"
#include "common/data/policy_patches_serializer.h"
#include "common/logger/logger.h"
#include "common/storage/db_builder.h"
#include "common/utility/db_utils.h"
#include "common/utility/file.h"
#include "common/utility/sha256_validator.h"

namespace halvo {

namespace {
// Each stage has its own code, so a caller can tell whether opening, a missing text, a missing
// hash, verification or parsing stopped the load.
constexpr int kOpenFailed = 1;
constexpr int kNoPolicyText = 2;
constexpr int kNoPolicyHash = 3;
constexpr int kPolicyParseFailed = 4;
constexpr int kPolicyMismatch = 5;
constexpr int kNoOsConfigText = 8;
constexpr int kNoOsConfigHash = 9;
constexpr int kOsConfigParseFailed = 16;
constexpr int kOsConfigMismatch = 17;
}  // namespace

ParametersStorage::ParametersStorage(std::shared_ptr<ILocalStorage> localStorage, std::string divisionUid,
                                     std::shared_ptr<const HalvoPaths> paths, bool forceClose)
    : divisionUid_(std::move(divisionUid)),
      paths_(std::move(paths)),
      localStorage_(std::move(localStorage)),
      forceClose_(forceClose) {
  // This runs in the body, where every member it reads (local storage, division uid, paths,
  // forceClose_) has already been set by the initializer list.
  policy_ = LoadSoftwarePolicy();
}

ParametersStorage::VerifiedText ParametersStorage::ReadVerified(std::optional<std::string> text,
                                                                const std::optional<std::string>& hash,
                                                                int noHash, int mismatch) const {
  // A stored text without a hash cannot be checked, so it fails with the caller's noHash code
  // before any digest is taken.
  if (!hash) return {PatchError(noHash), {}};
  // An empty text never validates, so an empty stored row is a mismatch too.
  if (!sha256_validator::ValidateSha256(*text, *hash, divisionUid_)) return {PatchError(mismatch), {}};
  return {PatchError(0), std::move(*text)};
}

ParametersStorage::VerifiedText ParametersStorage::ReadPolicyJson() {
  {
    // The text this run has just imported needs no second digest while the database still holds
    // it with the hash the import stored: that hash was made of this very text and division id.
    // The database compares the row in place; otherwise the imported copy goes before the stored
    // text is read.
    auto imported = db_builder::TakeImportedPolicy();
    if (imported && imported->divisionUid == divisionUid_ &&
        localStorage_->IsStoredPolicy(imported->text, imported->hash)) {
      return {PatchError(0), std::move(imported->text)};
    }
  }
  auto text = localStorage_->GetPolicyJson();
  // A missing text is reported before the hash is looked up.
  if (!text) return {PatchError(kNoPolicyText), {}};
  return ReadVerified(std::move(text), localStorage_->GetPolicyHash(), kNoPolicyHash, kPolicyMismatch);
}

ParametersStorage::VerifiedText ParametersStorage::ReadOsPatchingConfigJson() {
  auto text = localStorage_->GetOsPatchingConfigJson();
  if (!text) return {PatchError(kNoOsConfigText), {}};
  return ReadVerified(std::move(text), localStorage_->GetOsPatchingConfigHash(), kNoOsConfigHash, kOsConfigMismatch);
}

PolicyConfig ParametersStorage::ReadPolicyConfig() const {
  try {
    // Any read or parse exception yields a default PolicyConfig, so a missing or bad policy config
    // file does not fail the policy load.
    const std::string text = file::MakeFile()->ReadAll(db_utils::WidePath(paths_->PolicyConfigPath()));
    HALVO_LOG_INFO("Configuration Policy: {}", text);
    return policy_config::ParsePolicyConfig(text, forceClose_);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Error while reading policy config from json: {}", e.what());
    return PolicyConfig{};
  }
}

SoftwarePolicyResult ParametersStorage::LoadSoftwarePolicy() {
  // If the storage cannot be opened, nothing is read. GetOsPatchingConfig makes the same check on
  // every call.
  if (!localStorage_->Open()) return {PatchError(kOpenFailed), {}};
  auto verified = ReadPolicyJson();
  if (verified.error.code != 0) return {std::move(verified.error), {}};
  const PolicyConfig config = ReadPolicyConfig();
  try {
    // The text is as large as the document: handed over, it goes once it is read, before
    // the index copies the patches.
    return {PatchError(0), SoftwarePolicy(policy_patches_serializer::Deserialize(std::move(verified.text)), config)};
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Error while reading patches from json: {}", e.what());
    // Only deserializing the patches or building the policy leads here; policy config errors were
    // already absorbed by ReadPolicyConfig.
    return {PatchError(kPolicyParseFailed), {}};
  }
}

OsPatchingConfigResult ParametersStorage::GetOsPatchingConfig() {
  if (!localStorage_->Open()) return {PatchError(kOpenFailed), {}};
  auto verified = ReadOsPatchingConfigJson();
  if (verified.error.code != 0) return {std::move(verified.error), {}};
  HALVO_LOG_INFO("OS Patching config: {}", verified.text);
  try {
    return {PatchError(0), policy_config::ParseOsPatchingConfig(verified.text)};
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Error while reading OS patching config from json: {}", e.what());
    return {PatchError(kOsConfigParseFailed), {}};
  }
}

// A missing list comes back as an empty string.
std::string ParametersStorage::GetCacheNodeList() { return localStorage_->GetCacheNodeList().value_or(""); }

std::optional<ProxyConfig> ParametersStorage::GetProxyConfig() {
  // An open failure returns nullopt, the same as an absent proxy configuration, so a caller cannot
  // tell the two apart.
  if (!localStorage_->Open()) return std::nullopt;
  return localStorage_->GetProxyConfig();
}

namespace parameters_storage {
std::unique_ptr<IParametersStorage> MakeParametersStorage(std::shared_ptr<ILocalStorage> localStorage,
                                                          std::string divisionUid,
                                                          std::shared_ptr<const HalvoPaths> paths, bool forceClose) {
  return std::make_unique<ParametersStorage>(std::move(localStorage), std::move(divisionUid), std::move(paths),
                                             forceClose);
}
}  // namespace parameters_storage

}  // namespace halvo
