// The SDK's debug output: switched on at initialisation, archived or deleted when the bridge goes.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utility/zip_archive.h"
#include "patchers/opswat/opswat_sdk.h"
#include "patchers/opswat/opswat_sdk_debugmgr.h"
#include "patchers/opswat/opswat_sdk_world.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Collects the names of the entries directly inside folder that begin with prefix, sorted so that
// tests can compare whole vectors. A folder that does not exist yields an empty list rather than
// letting directory_iterator throw. An empty prefix matches every entry.
std::vector<std::string> Names(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // rfind with a start position of 0 can only match at the front, so this is a prefix test and
    // not a search through the name.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each case gets a fresh world. The SDK object is destroyed at the inner closing brace, and only
// after that are the archive folder and the library folder inspected, because the end of the
// bridge is what archives or deletes the files.
TEST(OpswatDebugDumpTest, EndOfRunKeepsDeletesOrArchivesTheSdkFiles) {
  enum class Run { List, Scan, ApplyWithIssues, ApplyClean, ApplyAfterSdkError };
  struct Case {
    const char* why;
    Run run;
    bool saveSuccessful;
    std::string archivePrefix;  // empty: no archive
    // debugFilesLeft tells whether any file starting with v4Debug, the marker included, is still
    // in the library folder once the SDK is gone.
    bool debugFilesLeft;
  };
  // Only the list run keeps the debug files; every other run removes them. A scan is archived only
  // when saving of successful runs is on, and an apply only when it ended with issues or followed
  // an SDK error.
  const std::vector<Case> cases = {
      {"list run", Run::List, false, "", true},
      {"clean scan", Run::Scan, false, "", false},
      {"scan with the setting on", Run::Scan, true, "KeltoPM.SCAN.INFO.", false},
      {"apply with issues", Run::ApplyWithIssues, false, "KeltoPM.APPLY.ERR.", false},
      {"clean apply", Run::ApplyClean, false, "", false},
      {"apply after an SDK error", Run::ApplyAfterSdkError, false, "KeltoPM.APPLY.ERR.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::SdkWorld world;
    world.Scenario(nlohmann::json::object());
    const auto archives = world.agentRoot / "logs/KeltoPM";
    {
      auto sdk = world.MakeSdk();
      // The marker v4Debug.dat must exist before Initialize, because the SDK writes its own
      // v4Debug_ file only while the marker lies there.
      sdk->EnableDebugDump();
      ASSERT_TRUE(fs::exists(world.libFolder / "v4Debug.dat"));
      sdk->SetDumpLogsEnabled(c.saveSuccessful);
      ASSERT_TRUE(sdk->Initialize());
      // The prefix v4Debug_ leaves out the marker v4Debug.dat, so exactly the one file written by
      // the SDK is counted.
      ASSERT_EQ(Names(world.libFolder, "v4Debug_").size(), 1u);  // written by the SDK while the marker lies there
      // The list run is the only case that skips ClearDumpPending, and it is also the only case
      // whose files remain.
      if (c.run != Run::List) sdk->ClearDumpPending();
      if (c.run == Run::ApplyWithIssues) sdk->ApplyFinished(true);
      if (c.run == Run::ApplyClean) sdk->ApplyFinished(false);
      if (c.run == Run::ApplyAfterSdkError) {
        nlohmann::json answer;
        // A status of -9 with an access-denied define goes through CheckResult first. The apply is
        // then reported as having no issues, yet the archive still carries the ERR tag.
        sdk->CheckResult({-9, R"({"error":{"code":-9,"define":"WAAPI_ERROR_ACCESS_DENIED"}})"}, "M", "", "", answer);
        sdk->ApplyFinished(false);
      }
    }
    const auto zips = Names(archives, "KeltoPM.");
    if (c.archivePrefix.empty()) {
      EXPECT_TRUE(zips.empty());
    } else {
      ASSERT_EQ(zips.size(), 1u);
      EXPECT_EQ(zips[0].rfind(c.archivePrefix, 0), 0u) << zips[0];
      // The time text uses colons, but the archive name must contain none.
      EXPECT_EQ(zips[0].find(':'), std::string::npos);
    }
    // Using v4Debug without the underscore covers both the marker and the SDK's own files.
    EXPECT_EQ(!Names(world.libFolder, "v4Debug").empty(), c.debugFilesLeft);
  }
}

// Three old archives are dated 10, 9 and 8 hours back. Adding the new one makes four. After the
// save only the new archive and old2, the newest old one, remain, so two archives are kept in all.
TEST(OpswatDebugDumpTest, ASaveKeepsTheNewestTwoArchives) {
  test::SdkWorld world;
  const auto archives = world.agentRoot / "logs/KeltoPM";
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    const auto file = archives / ("KeltoPM.SCAN.INFO.old" + std::to_string(i) + ".zip");
    test::SdkWorld::Write(file, "zip");
    // The age is set explicitly so that the order does not hinge on how fast the files were
    // written. old0 is the oldest.
    fs::last_write_time(file, now - std::chrono::hours(10 - i));
  }
  test::SdkWorld::Write(world.libFolder / "v4Debug_1.log", "debug");
  // The colons of the time text come out as dots in the archive name that is expected below.
  OpswatSdkDebugMgr::SaveDebugFiles("2025-01-31T10:00:01Z", "APPLY", "ERR", "");
  EXPECT_EQ(Names(archives, "KeltoPM."),
            (std::vector<std::string>{"KeltoPM.APPLY.ERR.2025-01-31T10.00.01Z.zip", "KeltoPM.SCAN.INFO.old2.zip"}));
  EXPECT_TRUE(Names(world.libFolder, "v4Debug").empty());
}

// The SDK writes every request into its debug files, the installer-download token among them;
// the archive that is kept holds the files with the token's value masked.
TEST(OpswatDebugDumpTest, TheArchiveHoldsTheDebugFilesWithTheSecretMasked) {
  // One masking chunk of filler, so that rows can place the secret across a chunk's end or exactly
  // at it.
  const std::string chunk(OpswatSdkDebugMgr::kMaskingChunkBytes, 'x');
  // First row: the secret to"k\en appears once JSON-escaped, as to\"k\\en, and once raw, and each
  // form becomes ***. The second row puts the secret 3 bytes before a chunk's end, and the third
  // ends it exactly at the end of both the chunk and the file. Two adjacent secrets give six
  // stars, while the partial s3cr3 stays. An empty secret masks nothing.
  struct Row {
    const char* why;
    std::string secret;
    std::string content;
    std::string archived;
  } rows[] = {
      {"as written and inside a JSON string", "to\"k\\en", R"(invoke {"input":{"token":"to\"k\\en"}} to"k\en end)",
       R"(invoke {"input":{"token":"***"}} *** end)"},
      {"across the end of a chunk", "s3cr3t", chunk.substr(3) + "s3cr3t-" + chunk, chunk.substr(3) + "***-" + chunk},
      {"at the end of a chunk and of the file", "s3cr3t", chunk.substr(6) + "s3cr3t", chunk.substr(6) + "***"},
      {"twice in a row and a part of it", "s3cr3t", "s3cr3ts3cr3t s3cr3", "****** s3cr3"},
      {"no secret", "", "token \"\" stays", "token \"\" stays"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::SdkWorld world;
    const auto archives = world.agentRoot / "logs/KeltoPM";
    test::SdkWorld::Write(world.libFolder / "v4Debug_1.log", row.content);
    OpswatSdkDebugMgr::SaveDebugFiles("2025-01-31T10:00:01Z", "APPLY", "ERR", row.secret);
    std::ifstream in(archives / "KeltoPM.APPLY.ERR.2025-01-31T10.00.01Z.zip", std::ios::binary);
    // The kept archive is read back whole, so the check is on what was really stored rather than
    // on the working file.
    ZipArchive archive(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    const auto bytes = archive.ReadFile("v4Debug_1.log");
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == row.archived);
    // With an empty prefix every entry is listed, so any masked working copy left next to the zip
    // would show up.
    EXPECT_EQ(Names(archives, ""), (std::vector<std::string>{"KeltoPM.APPLY.ERR.2025-01-31T10.00.01Z.zip"}))
        << "no working copy is left behind";
  }
}

// The archive's name says UTC ("Z"), whatever the machine's zone.
TEST(OpswatDebugDumpTest, TheTimeTextIsUtcUnderAnyLocalZone) {
  // Saves TZ and restores it on scope exit, unsetting it if it was unset before, then calls tzset
  // so that later tests see the original zone.
  struct ZoneGuard {
    std::optional<std::string> saved;
    ZoneGuard() {
      if (const char* zone = ::getenv("TZ")) saved = zone;
    }
    ~ZoneGuard() {
      if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
      } else {
        ::unsetenv("TZ");
      }
      ::tzset();
    }
  } guard;
  // Formats the current time as UTC in the same dotted form that the archive names use.
  const auto utcText = [] {
    // The system clock the program reads: time() may lag it by a tick at a second's turn.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H.%M.%SZ", &utc);
    return std::string(text);
  };
  // A zone west of UTC with daylight-saving rules, a zone east of UTC, and UTC itself. Local
  // formatting would differ from UTC text in the first two.
  for (const char* zone : {"EST5EDT,M3.2.0,M11.1.0", "JST-9", "UTC0"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const auto before = utcText();
    const auto text = OpswatSdkDebugMgr::TimeText();
    const auto after = utcText();
    // TimeText may fall on either side of a second's turn, so it has to match the text taken
    // either before or after it.
    EXPECT_TRUE(text == before || text == after) << zone << ": " << text << " is not " << before;
  }
}

}  // namespace
}  // namespace halvo
