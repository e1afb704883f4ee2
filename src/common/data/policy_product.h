#pragma once
// The software patch policy as read from its document: products with their rules,
// ring availability and patches, and per-patch approval overrides.
#include <cstddef>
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
  // For each engine, how many of the patches read name it among their providers (at most that
  // many reach its index): the index is sized once instead of growing patch by patch.
  std::unordered_map<int, std::size_t> patchesPerEngine;
};

}  // namespace halvo
