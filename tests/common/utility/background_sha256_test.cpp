/*
 * Checks that BackgroundSha256, fed bytes in pieces of many sizes, gives the same digest as
 * sha256_validator hashing the whole buffer at once. Sizes sit around kBlockSize and
 * kMaxQueuedBytes. A second test destroys digests without Finish right after a large Add.
 */
#include "common/utility/background_sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/utility/sha256_validator.h"
#include "support/known_digests.h"

namespace halvo {
namespace {

using background_sha256::kBlockSize;
using background_sha256::kMaxQueuedBytes;

std::string PatternBytes(std::size_t size) {
  // Seeding with the size makes the bytes the same on every run for a given size, so failures
  // repeat; each char keeps only the low byte of a 32-bit draw.
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

TEST(BackgroundSha256, DigestOfThePiecesInOrderIsTheDigestOfTheWhole) {
  struct Row {
    std::size_t total;
    std::size_t piece;  // bytes per Add (the last one shorter)
    const char* why;
  };
  const std::vector<Row> rows = {
      {0, 1, "nothing added"},
      {1, 1, "one byte"},
      {kBlockSize, kBlockSize, "exactly one block"},
      {kBlockSize + 1, 16 * 1024, "one byte over a block, network-sized pieces"},
      {3 * kBlockSize - 1, 7, "small odd pieces across blocks"},
      {2 * kMaxQueuedBytes + 5, 3 * kBlockSize + 11, "pieces larger than a block, more than may wait at once"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string bytes = PatternBytes(row.total);
    BackgroundSha256 digest;
    for (std::size_t at = 0; at < bytes.size(); at += row.piece) {
      // std::min clips the last piece, so a total of 10 in pieces of 7 gives Adds of 7 and then 3;
      // a total of 0 makes no Add at all.
      digest.Add(bytes.data() + at, std::min(row.piece, bytes.size() - at));
    }
    EXPECT_EQ(digest.Finish(), sha256_validator::StringSha256(bytes, ""));
  }
  // The same bytes split unevenly across two Adds must match a fixed digest rather than one
  // computed here.
  BackgroundSha256 abc;
  abc.Add("a", 1);
  abc.Add("bc", 2);
  EXPECT_EQ(abc.Finish(), test::kAbcDigest);
}

TEST(BackgroundSha256, EndsWithoutFinishWhileBytesWait) {
  // A download given up half-way: the digest is dropped with blocks still queued.
  const std::string bytes = PatternBytes(kMaxQueuedBytes);
  // Each round destroys a digest right after one Add of kMaxQueuedBytes, so the destructor runs
  // while that data may still be waiting.
  for (int i = 0; i < 3; ++i) {
    BackgroundSha256 digest;
    digest.Add(bytes.data(), bytes.size());
  }
  SUCCEED();
}

}  // namespace
}  // namespace halvo
