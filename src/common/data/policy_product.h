#pragma once
// The software patch policy as read from its document: products with their rules,
// ring availability and patches, and per-patch approval overrides.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/data/patch.h"

namespace halvo {

struct PolicyProduct {
  std::string productUid;
  std::string productName;
  std::unordered_map<std::string, Patch> patches;
  PatchRules rules;
  std::string vendorName;
  bool isMicrosoft = false;
  // Version link ids released to this device's deployment ring.
  std::unordered_set<std::int64_t> availableForThisRing;
};

struct ParsedPolicy {
  std::unordered_map<std::string, PolicyProduct> products;
  // Patch id to ApprovalStatus value.
  std::unordered_map<std::string, int> overrides;
};

}  // namespace halvo
