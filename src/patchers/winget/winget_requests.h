#pragma once
// The JSON requests the winget engine sends through the wrapper library, and the readers of
// the answers' product lists. Requests are compact JSON with keys in ascending byte order.
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/data/patch.h"

namespace halvo::winget {

// One product as winget lists it.
struct WingetProduct {
  std::string installedVersion;
  std::string availableVersion;  // empty when winget offers no upgrade
  int architecture = 0;          // Architecture
  int scope = 0;                 // InstallScope

  bool operator==(const WingetProduct&) const = default;
};

// Winget package id to its records in answer order (one per architecture, for instance).
class ProductTable {
 public:
  void Add(const std::string& id, WingetProduct product);
  // The records under the id; empty when there are none.
  const std::vector<WingetProduct>& Find(const std::string& id) const;
  std::size_t RecordCount() const { return recordCount_; }
  const std::unordered_map<std::string, std::vector<WingetProduct>>& ById() const { return products_; }

 private:
  std::unordered_map<std::string, std::vector<WingetProduct>> products_;
  std::size_t recordCount_ = 0;
};

namespace requests {

std::string BuildInstallRequest(const Patch& patch);
// ids become the "filters" object (sorted, no repeats); none means no "filters" key.
std::string BuildListRequest(const std::set<std::string>& ids, bool runningAsSystem);
// An empty proxy URL resets winget's default proxy.
std::string BuildSettingsRequest(const std::string& proxyUrl);
std::string BuildUpgradeRequest(bool includeUnknown);

// The arguments of each request, in order.
std::vector<std::string> InstallArguments(const Patch& patch);
std::vector<std::string> ListArguments(bool runningAsSystem);
std::vector<std::string> SettingsArguments(const std::string& proxyUrl);
std::vector<std::string> UpgradeArguments(bool includeUnknown);

}  // namespace requests

namespace responses {

// The product table of a list answer: each element of "products" (array elements or object
// member values). Throws the JSON library's errors for a missing or mistyped key.
ProductTable ParseProducts(const nlohmann::json& answer);

// The "error" member of a value (an upgrade answer's product): code 0 and empty without one.
std::pair<std::int32_t, std::string> ReadProductError(const nlohmann::json& value);

// Null, an empty object or an empty array: an answer that cannot be used.
bool IsUnusable(const nlohmann::json& value);

}  // namespace responses
}  // namespace halvo::winget
