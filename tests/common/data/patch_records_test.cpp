/*
 * Checks the constructors and accessors of the patch record types. These are operation results,
 * scan results, report entries and upgrade status. The checks cover which argument feeds which
 * field, when a timestamp is generated, and how a report entry is built from a scan result.
 * Provider data is held by shared pointer, so copies and derived entries point at the same object
 * while their text fields are copied.
 */
#include "common/data/patch_records.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvo {
namespace {

// Returns a fixed object, so a test can tell this instance's data apart from null.
class FakeProviderData : public IProviderData {
 public:
  nlohmann::json ToJson() const noexcept override { return {{"fake", true}}; }
};

Patch SamplePatch() {
  // Designated initializers must follow the member order of Patch, so this list also fixes that
  // order.
  return Patch{.id = "p1", .productId = "prod", .providers = {2}, .title = "Tool", .availableVersion = "2.0",
               .releaseDate = "patch-date", .type = 1};
}

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(PatchOperationResultTest, KeepsAGivenTimestamp) {
  // A nonempty timestamp is kept as given. The release date comes from the last argument, not from
  // the patch.
  const PatchOperationResult result(PatchError(), 4, 2, SamplePatch(), true, nullptr, "123", "rel");
  EXPECT_EQ(result.timestamp, "123");
  EXPECT_TRUE(result.GetFlag());
  EXPECT_EQ(result.GetReleaseDate(), "rel");
}

TEST(PatchOperationResultTest, EmptyTimestampBecomesCurrentMillisecondsSince1970) {
  const std::int64_t before = NowMilliseconds();
  const PatchOperationResult result(PatchError(24), 5, 1, SamplePatch(), false, nullptr, "", "");
  const std::int64_t after = NowMilliseconds();

  // Present-day milliseconds since the epoch have 13 digits, and the value must fall between the
  // two clock reads taken around construction.
  ASSERT_EQ(result.timestamp.size(), 13u) << result.timestamp;
  EXPECT_EQ(result.timestamp.find_first_not_of("0123456789"), std::string::npos) << result.timestamp;
  const std::int64_t stored = std::stoll(result.timestamp);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
  // Passing only code 24 fills the message from the error table.
  EXPECT_EQ(result.error.message, "Failed to download patch.");
}

TEST(PatchScanResultTest, ExtraCodeIsZeroUnlessGivenToInit) {
  const auto data = std::make_shared<FakeProviderData>();
  const PatchScanResult plain(2, 3, SamplePatch(), data, "1.0", "scan-date");
  EXPECT_EQ(plain.GetExtraCode(), 0);
  EXPECT_EQ(plain.state, 2);
  EXPECT_EQ(plain.GetLibrary(), 3);
  EXPECT_EQ(plain.installedVersion, "1.0");
  EXPECT_EQ(plain.releaseDate, "scan-date");
  EXPECT_EQ(plain.GetProviderData(), data);

  // Init takes the extra code first and then the same arguments as the constructor. Only Init sets
  // a nonzero extra code.
  const PatchScanResult withCode = PatchScanResult::Init(6, 2, 4, SamplePatch(), nullptr, "", "d");
  EXPECT_EQ(withCode.GetExtraCode(), 6);
  EXPECT_EQ(withCode.state, 2);
  EXPECT_EQ(withCode.GetLibrary(), 4);
  EXPECT_EQ(withCode.GetPatch(), SamplePatch());
  EXPECT_EQ(withCode.GetProviderData(), nullptr);
}

TEST(PatchReportEntryTest, FromScanResultTakesTheScanReleaseDateAndThePatchVersion) {
  const auto data = std::make_shared<FakeProviderData>();
  const PatchScanResult scan(2, 2, SamplePatch(), data, "1.0", "scan-date");

  // The status comes from the third argument and the library from the scan.
  const PatchReportEntry entry = PatchReportEntry::FromScanResult(1, scan, 1);

  EXPECT_EQ(entry.action, 1);
  EXPECT_EQ(entry.GetStatus(), 1);
  EXPECT_EQ(entry.GetLibrary(), 2);
  EXPECT_EQ(entry.GetPatch(), SamplePatch());
  EXPECT_EQ(entry.GetProviderData(), data) << "provider data is shared, not copied";
  EXPECT_EQ(entry.GetError(), PatchError(0, ""));
  EXPECT_EQ(entry.GetInstallDate(), "");
  // The version is the patch's available version 2.0, not the scan's installed 1.0.
  EXPECT_EQ(entry.version, "2.0");
  // The release date comes from the scan, not from the patch's patch-date.
  EXPECT_EQ(entry.GetReleaseDate(), "scan-date");
  EXPECT_FALSE(entry.isDefault);
}

TEST(PatchReportEntryTest, ConstructorKeepsArgumentOrderAndPatchAccessorsReadThePatch) {
  // Argument order: action, patch, status, library, error, provider data, install date, version,
  // release date.
  const PatchReportEntry entry(2, SamplePatch(), 4, 3, PatchError(7), nullptr, "inst", "ver", "rel");
  EXPECT_EQ(entry.action, 2);
  EXPECT_EQ(entry.GetStatus(), 4);
  EXPECT_EQ(entry.GetLibrary(), 3);
  EXPECT_EQ(entry.GetError().code, 7);
  EXPECT_EQ(entry.GetInstallDate(), "inst");
  EXPECT_EQ(entry.version, "ver");
  EXPECT_EQ(entry.GetReleaseDate(), "rel");
  EXPECT_EQ(entry.GetPatchId(), "p1");
  EXPECT_EQ(entry.GetProductId(), "prod");
  EXPECT_EQ(entry.GetTitle(), "Tool");
  EXPECT_EQ(entry.GetPatchType(), 1);
  // SamplePatch sets no impact, so the default 0 comes through.
  EXPECT_EQ(entry.GetImpact(), 0);
  EXPECT_FALSE(entry.isDefault);
}

TEST(PatchReportEntryTest, CopiesShareProviderDataAndOwnTheirTexts) {
  const auto data = std::make_shared<FakeProviderData>();
  PatchReportEntry original(0, SamplePatch(), 1, 2, PatchError(), data, "", "2.0", "");
  PatchReportEntry copy = original;
  // Changing the copy's title leaves the original unchanged, so the patch is held by value.
  copy.patch.title = "changed";
  EXPECT_EQ(original.GetTitle(), "Tool");
  EXPECT_EQ(copy.GetProviderData().get(), data.get());
  EXPECT_EQ(copy.GetProviderData()->ToJson(), (nlohmann::json{{"fake", true}}));
}

TEST(ProductUpgradeStatusTest, KeepsCodeMessageAndStatus) {
  const ProductUpgradeStatus status(1, "failed to upgrade", 5);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message, "failed to upgrade");
  EXPECT_EQ(status.status, 5);
}

}  // namespace
}  // namespace halvo
