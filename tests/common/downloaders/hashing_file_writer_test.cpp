/*
 * Checks HashingFileWriter end to end against real files in a temp folder. Bytes handed to Add in
 * pieces must land in the FILE in order, Drain must report success, and Digest must equal the
 * SHA-256 of all bytes when hashing is on. Other cases show a failed write reaching Add and Drain
 * as false with the errno logged, and a writer destroyed with bytes still queued.
 */
#include "common/downloaders/hashing_file_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/utility/sha256_validator.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo {
namespace {

using hashing_file_writer::kBlockSize;
using hashing_file_writer::kMaxQueuedBytes;

std::string PatternBytes(std::size_t size) {
  // Seeding with the size makes each row's bytes repeatable, and rows of different totals get
  // different bytes.
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

TEST(HashingFileWriter, FileAndDigestHoldThePiecesInOrder) {
  struct Row {
    std::size_t total;
    std::size_t piece;  // bytes per Add (the last one shorter)
    bool hash;
    const char* why;
  };
  const std::vector<Row> rows = {
      {0, 1, true, "nothing added"},
      {1, 1, true, "one byte"},
      {kBlockSize, kBlockSize, true, "exactly one block"},
      {kBlockSize + 1, 16 * 1024, true, "one byte over a block, network-sized pieces"},
      {2 * kBlockSize - 1, 7, true, "small odd pieces across blocks"},
      {kMaxQueuedBytes + 3 * kBlockSize + 5, 3 * kBlockSize + 11, true,
       "pieces larger than a block, more than may wait at once"},
      {kBlockSize + 1, 16 * 1024, false, "written without a digest"},
  };
  test::TempFolder folder;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string bytes = PatternBytes(row.total);
    const auto path = folder.Path() / "body.bin";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    {
      HashingFileWriter writer(file, row.hash);
      // Each piece is row.piece bytes except the last, which min trims to what remains, so a total
      // of 15 in pieces of 7 goes as 7, 7, 1.
      for (std::size_t at = 0; at < bytes.size(); at += row.piece) {
        EXPECT_TRUE(writer.Add(bytes.data() + at, std::min(row.piece, bytes.size() - at)));
      }
      EXPECT_TRUE(writer.Drain());
      EXPECT_EQ(writer.Digest(), row.hash ? sha256_validator::StringSha256(bytes, "") : "");
    }
    // The file is closed only after the writer's scope ends, so the writer is done with it before
    // its contents are read back.
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_TRUE(test::ReadText(path) == bytes);
  }
}

TEST(HashingFileWriter, AFailedWriteStopsTheBytesAndIsLogged) {
  test::TempFolder folder;
  const auto path = folder.Path() / "read-only.bin";
  test::WriteText(path, "");
  // Opened for reading only, so every write the writer makes through this handle fails.
  std::FILE* file = std::fopen(path.c_str(), "rb");  // every write fails (EBADF)
  ASSERT_NE(file, nullptr);
  test::LogCapture log;
  const std::string block(kBlockSize, 'x');
  {
    HashingFileWriter writer(file, true);
    bool accepted = true;
    // The failure reaches the adding side once the writing thread met it.
    for (int i = 0; i < 1000 && accepted; ++i) accepted = writer.Add(block.data(), block.size());
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(writer.Drain());
  }
  std::fclose(file);
  // The logged line carries the errno value that the failed write set.
  EXPECT_TRUE(log.Contains("Failed to write download data (errno: " + std::to_string(EBADF) + ")")) << log.Text();
}

TEST(HashingFileWriter, EndsWithoutDrainWhileBytesWait) {
  // A download given up half-way: the writer is dropped with blocks still queued.
  test::TempFolder folder;
  const std::string bytes = PatternBytes(kMaxQueuedBytes);
  std::FILE* file = std::fopen((folder.Path() / "cut.bin").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Three writers in turn share one open file. Each is destroyed after a single Add of
  // kMaxQueuedBytes, without Drain.
  for (int i = 0; i < 3; ++i) {
    HashingFileWriter writer(file, true);
    EXPECT_TRUE(writer.Add(bytes.data(), bytes.size()));
  }
  std::fclose(file);
}

}  // namespace
}  // namespace halvo
