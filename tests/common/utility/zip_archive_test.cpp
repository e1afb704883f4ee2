/*
 * Tests writing archives with ziputils::ZipPath and reading them from memory with
 * zip_archive::MakeZipArchive, including how reading copes with damaged or forged archives. Each
 * ZipTest gets a private temp folder, made in SetUp and removed in TearDown, where Make writes the
 * input files. Archives are read back as bytes so that a test can damage them before opening.
 * Entries are stored under their file name alone, and each is read whole, up to a byte limit that
 * defaults to kMaxEntryBytes.
 */
#include "common/utility/zip_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "common/utility/ziputils.h"
#include "support/log_capture.h"

namespace halvo {
namespace {
namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Sets the uncompressed size the first entry declares, in its local header (offset 22) and in
// its central directory entry (offset 24).
void ForgeDeclaredSize(std::vector<std::uint8_t>& bytes, std::uint32_t declared) {
  // Writes the value little-endian, as ZIP stores it: 4097 becomes the bytes 01 10 00 00.
  const auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(declared >> (8 * i));
  };
  // The first entry's local header starts the archive, so offset 22 is counted from the start of
  // the bytes.
  put(22);
  // The first match of this signature is taken as the first entry's central directory record.
  const std::uint8_t central[] = {'P', 'K', 1, 2};
  const auto it = std::search(bytes.begin(), bytes.end(), std::begin(central), std::end(central));
  ASSERT_NE(it, bytes.end());
  put(static_cast<std::size_t>(it - bytes.begin()) + 24);
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "halvo-zip-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so templ then holds the folder it made.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Make(const fs::path& relative, std::string_view content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path root_;
};

TEST_F(ZipTest, WritesAnArchiveAndReadsItBackFromMemory) {
  std::string large;
  // About 20000 repetitive lines, large enough that deflate makes the whole archive smaller than
  // this one input.
  for (int i = 0; i < 20000; ++i) large += "line " + std::to_string(i) + "\n";
  const std::vector<fs::path> files = {Make("in/Install.ps1", "Write-Host ok"), Make("in/sub/index.csv", large),
                                       Make("in/empty.dat", "")};
  const fs::path archivePath = root_ / "out.zip";
  std::string error;
  test::LogCapture log;
  ASSERT_TRUE(ziputils::ZipPath(archivePath, files, error)) << error;
  EXPECT_TRUE(log.Contains("Successfully zipped file in " + archivePath.string()));
  EXPECT_LT(fs::file_size(archivePath), large.size());  // deflated

  auto archive = zip_archive::MakeZipArchive(ReadBytes(archivePath));
  auto names = archive->ListFiles();
  std::sort(names.begin(), names.end());
  // Names come back without their folders, and the order of ListFiles is not relied on.
  EXPECT_EQ(names, (std::vector<std::string>{"Install.ps1", "empty.dat", "index.csv"}));
  EXPECT_EQ(archive->ReadFile("Install.ps1"), Bytes("Write-Host ok"));
  EXPECT_EQ(archive->ReadFile("index.csv"), Bytes(large));
  // An empty file is kept as an entry and reads back as no bytes.
  EXPECT_TRUE(archive->ReadFile("empty.dat").empty());
}

// Names must match exactly: a different case, a relative or absolute prefix and the empty name are
// all not found, and the archive stays readable after each failed lookup.
TEST_F(ZipTest, MissingEntriesFailWithoutSpoilingTheArchive) {
  std::string error;
  ASSERT_TRUE(ziputils::ZipPath(root_ / "a.zip", {Make("Readme.txt", "hello")}, error));
  auto archive = zip_archive::MakeZipArchive(ReadBytes(root_ / "a.zip"));
  for (const std::string name : {"readme.txt", "../Readme.txt", "/Readme.txt", ""}) {
    try {
      archive->ReadFile(name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "File not found in ZIP: " + name);
    }
  }
  EXPECT_EQ(archive->ReadFile("Readme.txt"), Bytes("hello"));
}

TEST_F(ZipTest, RefusesBytesThatAreNoArchive) {
  // No bytes at all throw out_of_range, unlike other bytes that are not an archive, which give
  // runtime_error.
  EXPECT_THROW(zip_archive::MakeZipArchive({}), std::out_of_range);
  try {
    zip_archive::MakeZipArchive(Bytes("this is not a zip archive at all"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open ZIP in memory.");
  }
}

TEST_F(ZipTest, AnArchiveWithoutEntriesListsNothing) {
  // End-of-central-directory record only.
  std::vector<std::uint8_t> empty = {'P', 'K', 5, 6};
  empty.resize(22, 0);
  EXPECT_TRUE(zip_archive::MakeZipArchive(empty)->ListFiles().empty());
}

TEST_F(ZipTest, ACorruptedEntryFailsToRead) {
  const std::string content(4096, 'z');
  std::string error;
  ASSERT_TRUE(ziputils::ZipPath(root_ / "c.zip", {Make("data.bin", content)}, error));
  auto bytes = ReadBytes(root_ / "c.zip");
  // Damage the compressed data behind the 30-byte local header and the name.
  for (std::size_t i = 30 + 8; i < 30 + 8 + 8; ++i) bytes[i] ^= 0xFF;
  auto archive = zip_archive::MakeZipArchive(bytes);
  EXPECT_THROW(archive->ReadFile("data.bin"), std::runtime_error);
}

// The sizes an archive declares are claims: a forged one fails the read of that entry,
// without an allocation of the claimed size and without spoiling the other entries.
TEST_F(ZipTest, AnEntryWhoseDeclaredSizeIsWrongFailsToRead) {
  const std::string failed = "Failed to read file in ZIP: data.bin";
  // Sizes over the limit get their own message; sizes within it that differ from what the entry
  // inflates to, larger or smaller, fail the read. With a 64 MiB limit, 67108865 is refused and
  // 67108864 only fails to read.
  struct Row {
    std::uint32_t declared;
    std::string error;
    const char* why;
  } rows[] = {
      {0xF6000000u, fmt::format("File in ZIP is larger than the limit of {} bytes: data.bin", zip_archive::kMaxEntryBytes),
       "far more than the entry holds (would be a 4 GB allocation)"},
      {67'108'865, "File in ZIP is larger than the limit of 67108864 bytes: data.bin",
       "64 MiB and one byte, past the documented limit"},
      {67'108'864, failed, "exactly 64 MiB: within the limit, but more than the entry holds"},
      {4097, failed, "one byte more than the entry holds"},
      {100, failed, "less than the entry holds"},
  };
  const std::string content(4096, 'z');
  std::string error;
  ASSERT_TRUE(ziputils::ZipPath(root_ / "s.zip", {Make("data.bin", content), Make("other.txt", "ok")}, error));
  const auto original = ReadBytes(root_ / "s.zip");
  for (const auto& row : rows) {
    // Each row forges a fresh copy, so earlier forgeries do not add up.
    auto bytes = original;
    ForgeDeclaredSize(bytes, row.declared);

    auto archive = zip_archive::MakeZipArchive(bytes);
    try {
      archive->ReadFile("data.bin");
      ADD_FAILURE() << row.why;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), row.error) << row.why;
    }
    EXPECT_EQ(archive->ReadFile("other.txt"), Bytes("ok")) << row.why;
  }
}

// Entries are read whole into memory: one past the limit is refused like a corrupt one, whether
// it declares its size or inflates past what it declares, and the other entries stay readable.
TEST_F(ZipTest, AnEntryLargerThanTheLimitIsRefused) {
  const std::string content(4096, 'z');
  std::string error;
  ASSERT_TRUE(ziputils::ZipPath(root_ / "b.zip", {Make("data.bin", content), Make("other.txt", "ok")}, error));
  const auto original = ReadBytes(root_ / "b.zip");
  // A limit passed to MakeZipArchive replaces the default: with the true size of 4096, a limit of
  // 4095 refuses and 4096 reads. A declared 100 under a limit of 1000 passes the size check but
  // inflates to 4096, so the read fails with the generic message.
  struct Row {
    std::uint64_t limit;
    std::optional<std::uint32_t> declared;  // forged; none: the true size
    std::string error;                      // empty: read
    const char* why;
  } rows[] = {
      {4095, std::nullopt, "File in ZIP is larger than the limit of 4095 bytes: data.bin", "one byte past the limit"},
      {4096, std::nullopt, "", "at the limit"},
      {1000, 100, "Failed to read file in ZIP: data.bin", "declares less than the limit, inflates past it"},
      {zip_archive::kMaxEntryBytes, static_cast<std::uint32_t>(zip_archive::kMaxEntryBytes + 1),
       fmt::format("File in ZIP is larger than the limit of {} bytes: data.bin", zip_archive::kMaxEntryBytes),
       "declares more than the program's own limit"},
  };
  for (const auto& row : rows) {
    auto bytes = original;
    if (row.declared) ForgeDeclaredSize(bytes, *row.declared);
    auto archive = zip_archive::MakeZipArchive(bytes, row.limit);
    try {
      EXPECT_EQ(archive->ReadFile("data.bin"), Bytes(content)) << row.why;
      // Reaching this line means the read worked, which is right only for rows that expect no
      // error.
      EXPECT_EQ(row.error, "") << row.why;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), row.error) << row.why;
    }
    EXPECT_EQ(archive->ReadFile("other.txt"), Bytes("ok")) << row.why;
  }

  // A true bomb: a few dozen kilobytes of zeros that inflate past the program's limit.
  const fs::path zeros = root_ / "bomb" / "zeros.bin";
  fs::create_directories(zeros.parent_path());
  std::ofstream(zeros).close();
  fs::resize_file(zeros, zip_archive::kMaxEntryBytes + 1);  // sparse: no disk used
  ASSERT_TRUE(ziputils::ZipPath(root_ / "bomb.zip", {zeros}, error)) << error;
  // The zeros file is deleted once zipped, since only the archive is needed.
  fs::remove(zeros);
  auto bomb = zip_archive::MakeZipArchive(ReadBytes(root_ / "bomb.zip"));
  // Zeros deflate to a small archive whose entry inflates past the limit, so the read throws.
  EXPECT_THROW(bomb->ReadFile("zeros.bin"), std::runtime_error);
}

// ZipPath does not overwrite an existing file: it returns false, fills error, logs it, and the
// file keeps its bytes.
TEST_F(ZipTest, ZipPathRefusesAnExistingArchiveAndLeavesItAlone) {
  const fs::path existing = Make("exists.zip", "keep me");
  std::string error;
  test::LogCapture log;
  EXPECT_FALSE(ziputils::ZipPath(existing, {Make("a.txt", "a")}, error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(log.Contains("Failed to open create zip file " + existing.string() + ", error " + error)) << log.Text();
  EXPECT_EQ(ReadBytes(existing), Bytes("keep me"));
}

// Two inputs with the same file name collide, since entries drop their folders; the failure is
// logged, error keeps its old text, and no archive file remains.
TEST_F(ZipTest, ZipPathFailsOnADuplicateFileNameAndWritesNothing) {
  const fs::path archivePath = root_ / "dup.zip";
  std::string error = "unchanged";
  test::LogCapture log;
  EXPECT_FALSE(ziputils::ZipPath(archivePath, {Make("one/dump.dmp", "1"), Make("two/dump.dmp", "2")}, error));
  EXPECT_TRUE(log.Contains("Failed to compress into zip file: " + archivePath.string() +
                           ", error_string: Failed to add file to zip: "))
      << log.Text();
  EXPECT_EQ(error, "unchanged");
  EXPECT_FALSE(fs::exists(archivePath));
}

// libzip opens the files only while writing the archive, so a missing file shows
// when the archive is closed; that must not read as success.
TEST_F(ZipTest, ZipPathReportsAnArchiveThatCouldNotBeWritten) {
  const fs::path archivePath = root_ / "missing.zip";
  std::string error;
  test::LogCapture log;
  // The error carries the system's text for the missing input, and no archive is left behind.
  EXPECT_FALSE(ziputils::ZipPath(archivePath, {Make("a.dmp", "a"), root_ / "missing.dmp"}, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(log.Contains("Successfully zipped file in"));
  EXPECT_FALSE(fs::exists(archivePath));
}

TEST(ZipUtils, UniquePathGivesRandomHexNames) {
  const std::regex model("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");
  const std::string withExtension = ziputils::UniquePath(".dat");
  // The hex groups take 19 characters and the extension follows as given, so ".dat" makes 23 in
  // all and an empty extension leaves the bare name.
  ASSERT_EQ(withExtension.size(), 23u);
  EXPECT_TRUE(std::regex_match(withExtension.substr(0, 19), model));
  EXPECT_EQ(withExtension.substr(19), ".dat");
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    const std::string name = ziputils::UniquePath("");
    EXPECT_TRUE(std::regex_match(name, model)) << name;
    names.insert(name);
  }
  // Twenty calls must give twenty different names.
  EXPECT_EQ(names.size(), 20u);
}

}  // namespace
}  // namespace halvo
