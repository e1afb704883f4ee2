/*
 * Reads the policy and OS patching configuration texts. Each text goes through the nesting check
 * and a full parse, and a null, {} or [] result is refused. Policy switches follow key paths and
 * default to false; the OS patching reader requires its keys and collects override entries by id.
 */
#include "common/data/policy_config.h"

#include <initializer_list>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "common/utility/json_utils.h"

namespace halvo::policy_config {

namespace {

using Json = nlohmann::json;

bool IsEmptyDocument(const Json& document) {
  return document.is_null() || ((document.is_object() || document.is_array()) && document.empty());
}

// Any missing key, null value or non-object along the path gives false. A final value that is not
// a boolean raises the library's type error from get<bool>.
bool ReadSwitch(const Json& document, std::initializer_list<const char*> path) {
  const Json* current = &document;
  for (const char* key : path) {
    if (!current->is_object()) return false;
    const auto it = current->find(key);
    if (it == current->end() || it->is_null()) return false;
    current = &*it;
  }
  return current->get<bool>();
}

}  // namespace

PolicyConfig ParsePolicyConfig(const std::string& text, bool forceClose) {
  json_utils::CheckDocumentNesting(text);
  const Json document = Json::parse(text);
  if (IsEmptyDocument(document)) throw std::runtime_error("Policy config is empty");
  PolicyConfig config;
  // When forceClose is true the document's switch is neither read nor type-checked.
  config.forceTerminate = forceClose || ReadSwitch(document, {"updateSchedule", "forceTerminateProducts"});
  config.updateIfCurrentVersionUnknown = ReadSwitch(document, {"engines", "winget", "updateIfCurrentVersionUnknown"});
  config.ringSettingsEnabled = ReadSwitch(document, {"ringSettings", "enabled"});
  return config;
}

OsPatchingConfig ParseOsPatchingConfig(const std::string& text) {
  json_utils::CheckDocumentNesting(text);
  const Json document = Json::parse(text);
  if (IsEmptyDocument(document)) throw std::runtime_error("OS patching config is empty");
  const auto& config = document.at("config");
  const auto& update = config.at("controlPatchManagement").at("updateConfig");
  OsPatchingConfig result;
  // An unknown status name parses to 0 rather than failing.
  result.securityUpdateCritical = patch_types::ParseApprovalStatus(update.at("securityUpdateCritical").get<std::string>());
  result.securityUpdateUnassigned =
      patch_types::ParseApprovalStatus(update.at("securityUpdateUnassigned").get<std::string>());
  if (config.contains("patchOverrideList")) {
    // A null list iterates as empty.
    for (const auto& entry : config.at("patchOverrideList")) {
      OsPatchOverride item(entry.at("id").get<std::string>(), entry.at("action").get<std::string>(),
                           entry.at("location").get<std::string>(), entry.at("name").get<std::string>(),
                           entry.at("type").get<std::string>());
      // The id is copied before the item is moved away. try_emplace keeps the first entry of a
      // repeated id and drops later ones.
      std::string id = item.id;
      result.patchOverrides.try_emplace(std::move(id), std::move(item));
    }
  }
  return result;
}

}  // namespace halvo::policy_config
