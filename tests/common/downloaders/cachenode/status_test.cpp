/*
 * Tests StatusText, which maps each cache-node status code from 0 to -46, and -100, to a fixed
 * text. Any other code gives a lower-case fallback and is logged. Also tests Finally, a scope
 * guard that runs its callable on both normal and exceptional exit.
 */
#include "common/downloaders/cachenode/status.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace cachenode {
namespace {

TEST(CacheNodeStatusTest, CodesGiveTheirFixedTexts) {
  struct Row {
    int code;
    const char* text;
  };
  const Row rows[] = {
      {0, "Ok"},
      {-11, "No addresses have been provided"},
      {-12, "No valid listener have been found"},
      {-16, "Incorrect SHA256"},
      {-17, "SHA256 is still different after forced update"},
      {-19, "curl_easy_init() failed"},
      {-20, "curl_easy_perform() failed"},
      {-35, "Internal Error"},
      {-41, "Maximum Connections Reached"},
      {-46, "The maximum number of redirections in header has been reached"},
      {-100, "Unknown"},
  };
  for (const auto& row : rows) EXPECT_EQ(StatusText(row.code), row.text) << row.code;
}

TEST(CacheNodeStatusTest, EveryCodeFromZeroToMinus46HasItsOwnText) {
  std::set<std::string> texts;
  // 47 codes from 0 down to -46, plus -100, make 48 distinct texts, so no two codes share one. The
  // fallback text is among none of them; -35 differs from it only by its capital E.
  for (int code = 0; code >= -46; --code) texts.insert(StatusText(code));
  texts.insert(StatusText(-100));
  EXPECT_EQ(texts.size(), 48U);
  EXPECT_EQ(texts.count("Internal error"), 0U);
}

TEST(CacheNodeStatusTest, AnUnknownCodeLogsAnErrorAndGivesTheLowerCaseText) {
  halvo::test::LogCapture log;
  EXPECT_EQ(StatusText(7), "Internal error");
  EXPECT_EQ(StatusText(-47), "Internal error");
  // The log holds the capitalized "Internal Error" once per unknown code, while the returned text
  // is lower case.
  EXPECT_EQ(log.Count("Internal Error"), 2);
}

TEST(CacheNodeFinallyTest, RunsOnEveryWayOutOfTheScope) {
  int runs = 0;
  { Finally guard([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    Finally guard([&] { ++runs; });
    throw std::runtime_error("leaving early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  // An empty std::function is refused at construction, before any scope could run it.
  EXPECT_THROW(Finally(std::function<void()>{}), std::invalid_argument);
}

}  // namespace
}  // namespace cachenode
