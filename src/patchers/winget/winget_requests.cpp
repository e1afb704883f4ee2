/*
 * Builds the JSON request strings the winget engine sends and reads product lists out of list
 * answers. Each Build*Request pairs a command name with its *Arguments vector and hands both to
 * Envelope; only the list request passes product ids. ProductTable groups the parsed records by
 * package id and keeps a running record count, so a package listed twice adds two records under
 * one key.
 */
#include "patchers/winget/winget_requests.h"

#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "patchers/winget/winget_sdk.h"

namespace halvo::winget {
namespace {

using nlohmann::json;

// Find hands back a reference to this shared empty vector for an unknown id, so its result is
// always a valid reference.
const std::vector<WingetProduct> kNoRecords;

std::string Envelope(const char* command, std::vector<std::string> arguments, const std::set<std::string>* ids) {
  // json objects keep their keys sorted, which gives "arguments", "command", "filters".
  json request = json::object();
  request["command"] = command;
  request["arguments"] = std::move(arguments);
  // An empty set is treated like no set, so no "filters" key is written. For ids {"B","A"} the
  // filter becomes {"products":["A","B"]}, because the std::set sorts them.
  if (ids && !ids->empty()) request["filters"] = json{{"products", *ids}};
  return request.dump();
}

}  // namespace

void ProductTable::Add(const std::string& id, WingetProduct product) {
  products_[id].push_back(std::move(product));
  // Every record is counted, including repeats under one id: Add("A",x) then Add("A",y) leaves
  // ById() with one key and RecordCount() at 2.
  ++recordCount_;
}

const std::vector<WingetProduct>& ProductTable::Find(const std::string& id) const {
  const auto found = products_.find(id);
  return found == products_.end() ? kNoRecords : found->second;
}

namespace requests {

std::vector<std::string> InstallArguments(const Patch& patch) {
  std::vector<std::string> arguments = {"--exact",  "--id",
                                        patch.libraryPatchId, "--version",
                                        patch.availableVersion, "--silent",
                                        "--accept-package-agreements", "--accept-source-agreements",
                                        "--force"};
  // Only machine scope adds a --scope pair; every other scope value adds no scope argument.
  if (patch.scope == static_cast<int>(InstallScope::Machine)) {
    arguments.insert(arguments.end(), {"--scope", "machine"});
  }
  // Unknown and Neutral add no --architecture; every other value appends the name ArchitectureName
  // gives it.
  if (patch.architecture != static_cast<int>(Architecture::Unknown) &&
      patch.architecture != static_cast<int>(Architecture::Neutral)) {
    arguments.insert(arguments.end(), {"--architecture", patch_types::ArchitectureName(patch.architecture)});
  }
  return arguments;
}

std::vector<std::string> ListArguments(bool runningAsSystem) {
  std::vector<std::string> arguments = {"--accept-source-agreements", "--details"};
  // Under the system account, only machine-scoped products are listed.
  if (runningAsSystem) arguments.insert(arguments.end(), {"--scope", "machine"});
  return arguments;
}

std::vector<std::string> SettingsArguments(const std::string& proxyUrl) {
  if (proxyUrl.empty()) return {"reset", "DefaultProxy"};
  return {"set", "DefaultProxy", proxyUrl};
}

std::vector<std::string> UpgradeArguments(bool includeUnknown) {
  std::vector<std::string> arguments = {"--all",
                                        "--silent",
                                        "--accept-package-agreements",
                                        "--accept-source-agreements",
                                        "--disable-interactivity",
                                        "--scope",
                                        "machine"};
  // Upgrades always target machine scope, whatever the account; --include-unknown is appended
  // last, and only when asked for.
  if (includeUnknown) arguments.emplace_back("--include-unknown");
  return arguments;
}

std::string BuildInstallRequest(const Patch& patch) { return Envelope("install", InstallArguments(patch), nullptr); }

std::string BuildListRequest(const std::set<std::string>& ids, bool runningAsSystem) {
  return Envelope("list", ListArguments(runningAsSystem), &ids);
}

std::string BuildSettingsRequest(const std::string& proxyUrl) {
  return Envelope("settings", SettingsArguments(proxyUrl), nullptr);
}

std::string BuildUpgradeRequest(bool includeUnknown) {
  return Envelope("upgrade", UpgradeArguments(includeUnknown), nullptr);
}

}  // namespace requests

namespace responses {

ProductTable ParseProducts(const json& answer) {
  ProductTable table;
  // A range-for over a JSON value yields array elements or, for an object, its member values. Each
  // field is read with at() and get(), so one incomplete or mistyped product throws and no table
  // is returned.
  for (const auto& product : answer.at("products")) {
    const auto id = product.at("id").get<std::string>();
    HALVO_LOG_DEBUG("product: '{}'", id);
    WingetProduct record;
    record.installedVersion = product.at("installedVersion").get<std::string>();
    record.availableVersion = product.at("availableVersion").get<std::string>();
    record.architecture = patch_types::ParseArchitecture(product.at("arch").get<std::string>());
    record.scope = patch_types::ParseScope(product.at("scope").get<std::string>());
    table.Add(id, std::move(record));
  }
  return table;
}

std::pair<std::int32_t, std::string> ReadProductError(const json& value) { return winget_sdk::GetError(value); }

// Strings, numbers, booleans and non-empty containers count as usable; only null, {} and [] do
// not.
bool IsUnusable(const json& value) { return value.is_null() || (value.is_structured() && value.empty()); }

}  // namespace responses
}  // namespace halvo::winget
