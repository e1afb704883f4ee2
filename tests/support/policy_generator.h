#pragma once
// A generated software policy of real shape and size: each product has five patches
// (three OPSWAT, one catalog, one winget), every 50th product is a Microsoft one.
// 10,000 products make about 20 MB of JSON. Shared by the benchmarks and the end-to-end
// tests, so both measure and run the same documents.
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halvo::test {

inline constexpr int kPatchesPerProduct = 5;

// Whether every patch also carries, beside its title, a URL with credentials and a mail address:
// members no engine reads, on which every rule of the log's URL-credential masking has work.
enum class PatchCredentials { kNone, kInEveryPatch };

inline constexpr std::string_view kCredentialMembers =
    R"("url": "https://user:Pa55word@cdn.example.com/setup.exe", "mail": "it@corp.example")";

inline std::string GeneratedPatch(int product, int index, PatchCredentials credentials = PatchCredentials::kNone) {
  const int kind = index % kPatchesPerProduct;
  const std::string uid = fmt::format("{:08x}-{:04x}-4a1b-9c2d-{:012x}", product, index, product * 7919 + index);
  std::string common = fmt::format(
      R"("uid": "{}", "version": "{}.{}.{}.{}", "impact": "{}", "releaseDate": "2024-0{}-1{}T00:00:00Z", )"
      R"("versionLinkId": {}, "architecture": "{}", "patchType": "{}")",
      uid, product % 100, index, product % 17, product, index % 2 ? "critical" : "recommended", 1 + index % 9,
      index % 10, product * 10 + index, index % 2 ? "x64" : "x86", kind == 4 ? "patch" : "installer");
  // Every kind writes its title right behind the common members.
  if (credentials == PatchCredentials::kInEveryPatch) common.append(", ").append(kCredentialMembers);
  if (kind < 3) {
    return fmt::format(
        R"({{"libraryName": "opswat", {}, "title": "Vendor {} Product {} Update {}", "libraryPatchId": "{}-{}", )"
        R"("signatures": [{{"id": {}, "backgroundPatching": true}}, {{"id": {}, "backgroundPatching": false}}]}})",
        common, product % 500, product, index, product, index, product * 3 + index, product * 3 + index + 1);
  }
  if (kind == 3) {
    return fmt::format(R"({{"libraryName": "CATALOG", {}, "title": "Vendor {} Product {} Installer"}})", common,
                       product % 500, product);
  }
  return fmt::format(R"({{"libraryName": "winget", {}, "title": "Vendor {} Product {} Package"}})", common,
                     product % 500, product);
}

// Written product by product, so that the generator's own memory does not show in the
// peak of the import.
inline void WritePolicy(int products, std::ostream& out, PatchCredentials credentials = PatchCredentials::kNone) {
  out << R"({"overrides": {"00000001-0000-4a1b-9c2d-000000001eef": "approved"}, "products": [)";
  std::string text;
  for (int p = 0; p < products; ++p) {
    text.clear();
    if (p != 0) text += ',';
    text += fmt::format(
        R"({{"productUid": "prod-{:08x}", "productName": "Product {}", "vendorName": "{}", )"
        R"("libraryProductId": "Kelto.Vendor{}.Product{}", "availableForThisRing": [{}, {}], )"
        R"("rules": {{"critical": "auto", "recommended": "manual", "install": "install"}}, "patches": [)",
        p, p, p % 50 == 0 ? "Microsoft Corporation" : fmt::format("Vendor {}", p % 500), p % 500, p, p * 10, p * 10 + 1);
    for (int i = 0; i < kPatchesPerProduct; ++i) {
      if (i != 0) text += ',';
      text += GeneratedPatch(p, i, credentials);
    }
    text += "]}";
    out << text;
  }
  out << "]}";
}

}  // namespace halvo::test
