// Policies as the agent hands them over: of real size, and malformed in the ways a file
// can be. Every run ends with an exit code (never a signal), says in the log what it did
// with the document, and a refused file leaves the stored policy readable.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utility/fileutils.h"
#include "common/utility/json_utils.h"
#include "support/halvo_fixture.h"
#include "support/policy_generator.h"
#include "support/test_files.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ReadText;

constexpr auto kLargeRunLimit = std::chrono::seconds(150);
constexpr int kRealSizeProducts = 10'000;
constexpr std::size_t kShippedRotationSize = 3'000'000;
constexpr const char* kPolicyLine = "] Patch Policy: ";
constexpr const char* kParseFailed = "Error while reading patches from json: ";

int Occurrences(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++count;
  return count;
}

// The error a scan report carries when the stored policy could not be read; the engines
// that are not built yet report errors of their own.
bool HasPolicyError(const Json& report) {
  if (!report.contains("error")) return false;
  const auto code = report["error"]["code"].get<int>();
  return (code >= 2 && code <= 5) || report["error"]["message"] == "Failed to open parameters storage.";
}

class PolicyInputE2ETest : public HalvoFixture {
 protected:
  // Log and result of the next run only.
  void ForgetEarlierRuns() {
    fs::remove_all(dataRoot_ / "logs");
    fs::remove_all(dataRoot_ / "jsonoutput");
  }
  HalvoRun Scan(const std::vector<std::string>& extra = {}, std::chrono::milliseconds limit = kDefaultRunLimit) {
    std::vector<std::string> arguments = {"scan", "--no-parent", "--mon-time", "5"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Run(arguments, limit);
  }
};

// A policy far above the log's rotation size is imported, logged whole and read back on
// the next run, and the log keeps what came before the record.
TEST_F(PolicyInputE2ETest, ARealSizePolicyIsImportedLoggedWholeAndReadBack) {
  const auto policyFile = root_ / "policy.json";
  {
    std::ofstream out(policyFile, std::ios::binary);
    test::WritePolicy(kRealSizeProducts, out);
  }
  const std::string policy = ReadText(policyFile);
  ASSERT_GT(policy.size(), 5 * kShippedRotationSize);
  // The text is not compact, so the log line holds the compact form.
  const std::string record = kPolicyLine + Json::parse(policy).dump() + "\n";

  const auto import = Scan({"-p", policyFile.string()}, kLargeRunLimit);
  ASSERT_FALSE(import.timedOut);
  ASSERT_EQ(import.exitCode, 0) << import.err;
  ASSERT_TRUE(import.result.has_value());
  EXPECT_FALSE(HasPolicyError(import.result->at("patch_scan_report"))) << import.result->dump();
  EXPECT_EQ(Occurrences(import.log, record), 1);
  for (const auto* line : {"Call = [", "Version = [", "Result: '"}) {
    EXPECT_EQ(Occurrences(import.log, line), 1) << line;
  }

  // The stored policy is read, and logged, by the next run as well.
  const auto again = Run({"scan", "--no-parent", "--mon-time", "6"}, kLargeRunLimit);
  ASSERT_FALSE(again.timedOut);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  ASSERT_TRUE(again.result.has_value());
  EXPECT_EQ((*again.result)["monTime"], 6);
  const auto call = again.log.find("--mon-time 6 ]");
  ASSERT_NE(call, std::string::npos);
  EXPECT_NE(again.log.find(record, call), std::string::npos) << "the second run logs the whole policy";
  EXPECT_NE(again.log.find("Result: '", call), std::string::npos);
  EXPECT_FALSE(HasPolicyError(again.result->at("patch_scan_report"))) << again.result->dump();
}

// A log file the file system stops taking (here a file-size limit, as on a full disk) cuts the
// policy's line: the run tells it once on standard error with the file and the reason, its later
// lines are still written (to a fresh file), and its exit code is the result's.
TEST_F(PolicyInputE2ETest, ALogWriteThatFailsIsToldAndTheRunGoesOn) {
  const auto policyFile = root_ / "policy.json";
  {
    std::ofstream out(policyFile, std::ios::binary);
    test::WritePolicy(2'000, out);
  }
  const auto import = Scan({"-p", policyFile.string()});
  ASSERT_EQ(import.exitCode, 0) << import.err;
  fs::remove_all(dataRoot_ / "logs");

  // 1 MiB (the shell counts blocks of 512 bytes): the stored policy (about 4 MB) is read, but its
  // log line cannot be written whole.
  launcher_ = {"/bin/sh", "-c", "ulimit -f 2048 && exec \"$0\" \"$@\""};
  const auto cut = Scan();
  ASSERT_FALSE(cut.timedOut);
  EXPECT_EQ(cut.exitCode, 0) << cut.err;
  ASSERT_TRUE(cut.result.has_value()) << cut.err;
  EXPECT_FALSE(HasPolicyError(cut.result->at("patch_scan_report"))) << cut.result->dump();
  const std::string told = "Failed to write to log file <";
  ASSERT_EQ(Occurrences(cut.err, told), 1) << cut.err;
  const auto at = cut.err.find(told) + told.size();
  const fs::path file = cut.err.substr(at, cut.err.find('>', at) - at);
  EXPECT_EQ(file.parent_path(), dataRoot_ / "logs" / "Halvo") << cut.err;
  EXPECT_NE(cut.err.find(">: File too large\n"), std::string::npos) << cut.err;
  EXPECT_LT(fs::file_size(file), fs::file_size(policyFile)) << "the policy's line, cut";
  EXPECT_EQ(Occurrences(cut.log, "Result: '"), 1) << "lines after the failed one are still written";
}

// A valid policy with one product holding an OPSWAT and a winget patch; each key the
// reader knows is also given a value of the wrong type.
Json GoodPolicy() {
  return Json::parse(R"({
    "overrides": {"p-1": "approved"},
    "products": [{
      "productUid": "prod-1", "vendorName": "Vendor", "productName": "Tool", "libraryProductId": "Kelto.Vendor.Tool",
      "rules": {"critical": "auto", "recommended": "manual", "install": "install"},
      "availableForThisRing": [1, 2],
      "patches": [
        {"libraryName": "opswat", "uid": "p-1", "patchType": "installer", "architecture": "x64",
         "releaseDate": "2024-01-01", "versionLinkId": 7, "version": "1.0", "impact": "critical", "title": "Tool 1.0",
         "libraryPatchId": "L-1", "signatures": [{"id": 3, "backgroundPatching": true}]},
        {"libraryName": "winget", "uid": "p-2", "patchType": "installer", "releaseDate": "2024-01-01",
         "version": "2.0", "impact": "low", "title": "Tool 2.0"}]}]})");
}

struct Document {
  std::string why;
  std::function<std::string(const fs::path& folder)> make;  // the path handed to -p
  bool imported;                                             // false: exit 1, the stored policy kept
  int reportError;                                           // the scan report's error code; 0 for none
  std::string logged;
};

std::vector<Document> Corpus() {
  const auto file = [](std::string name, std::string text) {
    return [name = std::move(name), text = std::move(text)](const fs::path& folder) {
      std::ofstream(folder / name, std::ios::binary) << text;
      return (folder / name).string();
    };
  };
  const std::string good = GoodPolicy().dump(1);
  std::vector<Document> corpus = {
      {"truncated", file("truncated.json", good.substr(0, good.size() / 2)), true, 4,
       std::string(kParseFailed) + "[json.exception.parse_error"},
      {"not JSON", file("text.json", "policy follows"), true, 4, std::string(kParseFailed) + "[json.exception.parse_error"},
      {"nested 100,000 deep", file("deep.json", "{\"products\": [], \"extra\": " + std::string(100'000, '[') +
                                                    std::string(100'000, ']') + "}"),
       true, 4, std::string(kParseFailed) + "The document is nested deeper than"},
      {"huge string",
       file("huge.json", R"({"products": [], "note": ")" + std::string(2 * kShippedRotationSize, 'n') + "\"}"), true, 0,
       "\"note\":\"nnnnnnnn"},
      {"invalid UTF-8", file("utf8.json", "{\"products\": [], \"note\": \"\xC3\x28\xFF\"}"), true, 4, kParseFailed},
      // Invalid UTF-8 with more than sixteen plain bytes after it in the same string: a step over
      // sixteen bytes at a time must stop at it. The reading fails, not the writing out afterwards.
      {"invalid UTF-8 before a long plain run, compact",
       file("utf8-compact.json", "{\"products\":[],\"note\":\"x\xC3\x28\xFF" + std::string(40, 'a') + "\",\"more\":[1]}"),
       true, 4, std::string(kParseFailed) + "[json.exception.parse_error"},
      {"invalid UTF-8 before a long plain run, spaced",
       file("utf8-spaced.json",
            "{ \"products\" : [ ], \"note\" : \"x\xC3\x28\xFF" + std::string(40, 'a') + "\" , \"more\" : [ 1 ] }"),
       true, 4, std::string(kParseFailed) + "[json.exception.parse_error"},
      {"NUL bytes", file("nul.json", std::string("{\"products\": [], \"note\": \"a\0b\"}", sizeof "{\"products\": [], \"note\": \"a\0b\"}" - 1)), true, 4, kParseFailed},
      {"empty", file("empty.json", ""), false, 0, "is empty; nothing was imported"},
      {"FIFO",
       [](const fs::path& folder) {
         const auto path = folder / "policy.fifo";
         ::mkfifo(path.c_str(), 0600);
         return path.string();
       },
       false, 0, "it is not a regular file"},
      {"folder",
       [](const fs::path& folder) {
         fs::create_directories(folder / "policy.d");
         return (folder / "policy.d").string();
       },
       false, 0, "it is not a regular file"},
      {"/dev/zero", [](const fs::path&) { return std::string("/dev/zero"); }, false, 0, "it is not a regular file"},
      {"/dev/null", [](const fs::path&) { return std::string("/dev/null"); }, false, 0, "it is not a regular file"},
      {"over the size limit",
       [](const fs::path& folder) {
         const auto path = folder / "sparse.json";
         std::ofstream(path).close();
         fs::resize_file(path, fileutils::kMaxReadFileSize + 1);  // holes: no disk is used
         return path.string();
       },
       false, 0, "it is larger than the limit of "},
  };
  // A wrong type at each key the reader knows. Two keys are read leniently: an
  // architecture that is no text reads as none, and signatures that are no array as none.
  const std::vector<std::pair<Json::json_pointer, bool>> keys = {
      {Json::json_pointer("/products"), true},
      {Json::json_pointer("/overrides"), true},
      {Json::json_pointer("/overrides/p-1"), true},
      {Json::json_pointer("/products/0/productUid"), true},
      {Json::json_pointer("/products/0/vendorName"), true},
      {Json::json_pointer("/products/0/productName"), true},
      {Json::json_pointer("/products/0/libraryProductId"), true},
      {Json::json_pointer("/products/0/rules"), true},
      {Json::json_pointer("/products/0/rules/critical"), true},
      {Json::json_pointer("/products/0/rules/recommended"), true},
      {Json::json_pointer("/products/0/rules/install"), true},
      {Json::json_pointer("/products/0/availableForThisRing"), true},
      {Json::json_pointer("/products/0/patches"), true},
      {Json::json_pointer("/products/0/patches/0/libraryName"), true},
      {Json::json_pointer("/products/0/patches/0/uid"), true},
      {Json::json_pointer("/products/0/patches/0/patchType"), true},
      {Json::json_pointer("/products/0/patches/0/architecture"), false},
      {Json::json_pointer("/products/0/patches/0/releaseDate"), true},
      {Json::json_pointer("/products/0/patches/0/versionLinkId"), true},
      {Json::json_pointer("/products/0/patches/0/version"), true},
      {Json::json_pointer("/products/0/patches/0/impact"), true},
      {Json::json_pointer("/products/0/patches/0/title"), true},
      {Json::json_pointer("/products/0/patches/0/libraryPatchId"), true},
      {Json::json_pointer("/products/0/patches/0/signatures"), false},
      {Json::json_pointer("/products/0/patches/0/signatures/0/id"), true},
      {Json::json_pointer("/products/0/patches/0/signatures/0/backgroundPatching"), true},
  };
  for (const auto& [key, refused] : keys) {
    auto document = GoodPolicy();
    // true is of the wrong type everywhere but at the boolean key and the integer key, which
    // the JSON library reads from a boolean as well.
    const bool textIsWrong = key.back() == "backgroundPatching" || key.back() == "id";
    document[key] = textIsWrong ? Json("3") : Json(true);
    corpus.push_back({"wrong type at " + key.to_string(), file("wrong-type.json", document.dump()), true,
                      refused ? 4 : 0, refused ? kParseFailed : kPolicyLine});
  }
  return corpus;
}

TEST_F(PolicyInputE2ETest, MalformedPoliciesEndInAnExitCodeAndALogLineAndKeepTheStoredPolicy) {
  const auto goodFile = WriteFile(root_ / "good.json", GoodPolicy().dump());
  const auto importGood = [&] {
    const auto run = Scan({"-p", goodFile.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(HasPolicyError(run.result->at("patch_scan_report"))) << run.result->dump();
  };
  importGood();
  const auto inputs = root_ / "inputs";
  for (const auto& document : Corpus()) {
    SCOPED_TRACE(document.why);
    fs::remove_all(inputs);
    fs::create_directories(inputs);
    const auto path = document.make(inputs);
    ForgetEarlierRuns();
    const auto run = Scan({"-p", path});
    ASSERT_FALSE(run.timedOut);
    EXPECT_GE(run.exitCode, 0) << "ended by a signal";
    EXPECT_NE(run.log.find(document.logged), std::string::npos) << run.log.substr(0, 4000);
    if (!document.imported) {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_FALSE(run.result.has_value());
      // The stored policy is still the good one.
      ForgetEarlierRuns();
      const auto after = Scan();
      ASSERT_EQ(after.exitCode, 0);
      ASSERT_TRUE(after.result.has_value());
      EXPECT_FALSE(HasPolicyError(after.result->at("patch_scan_report"))) << after.result->dump();
      EXPECT_NE(after.log.find("\"productUid\":\"prod-1\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(run.result.has_value());
    const auto& report = run.result->at("patch_scan_report");
    if (document.reportError == 0) {
      EXPECT_FALSE(HasPolicyError(report)) << report.dump();
    } else {
      ASSERT_TRUE(report.contains("error")) << report.dump();
      EXPECT_EQ(report["error"]["code"], document.reportError) << report.dump();
    }
    importGood();
  }
}

}  // namespace
}  // namespace halvo::e2e
