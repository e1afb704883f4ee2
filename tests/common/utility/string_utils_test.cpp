#include "common/utility/string_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "support/log_capture.h"
#include "support/url_masking_rules.h"

namespace halvo::string_utils {
namespace {

TEST(StringUtilsBase64, DecodesUpToTheFirstCharacterOutsideTheAlphabet) {
  struct Row {
    std::string_view input;
    std::string expected;
    const char* why;
  } rows[] = {
      {"", "", "empty input"},
      {"QQ==", "A", "one byte with fill"},
      {"QQ", "A", "one byte without fill"},
      {"QUI=", "AB", "two bytes with fill"},
      {"QUI", "AB", "two bytes without fill"},
      {"QUJD", "ABC", "full group"},
      {"QUJDR", "ABC", "single leftover character yields nothing"},
      {"QUJD\nREVG", "ABC", "stops at a line break"},
      {"QUJD REVG", "ABC", "stops at a blank"},
      {"QUJD-_", "ABC", "URL-safe characters end decoding"},
      {"QQ==QUJD", "A", "valid characters after '=' are ignored"},
      {"*QUJD", "", "invalid first character"},
      {"+/+/", std::string("\xfb\xff\xbf", 3), "'+' and '/' map to 62 and 63"},
  };
  for (const auto& row : rows) EXPECT_EQ(Base64Decode(row.input), row.expected) << row.why;
}

TEST(StringUtilsBase64, EncodesTheRfc4648Vectors) {
  struct Row {
    std::string_view input;
    std::string_view expected;
  } rows[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& row : rows) EXPECT_EQ(Base64Encode(row.input), row.expected) << row.input;
}

TEST(StringUtilsBase64, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(Base64Decode(Base64Encode(part)), part) << length;
  }
}

TEST(StringUtilsWide, WidenAsciiMapsHighBytesToTheHalfwidthRange) {
  EXPECT_EQ(WidenAscii("Run\\x"), L"Run\\x");
  const std::wstring wide = WidenAscii("\xe9\x80\xff");
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(wide[0]), 0xFFE9u);
  EXPECT_EQ(static_cast<std::uint32_t>(wide[1]), 0xFF80u);
  EXPECT_EQ(static_cast<std::uint32_t>(wide[2]), 0xFFFFu);
}

TEST(StringUtilsWide, Utf8AndWideConvertWithoutLoss) {
  struct Row {
    std::string utf8;
    std::wstring wide;
  } rows[] = {
      {"", L""},
      {"plain", L"plain"},
      {"\xc3\xa9", std::wstring(1, wchar_t(0xE9))},
      {"\xe2\x82\xac", std::wstring(1, wchar_t(0x20AC))},
      {"\xf0\x9f\x98\x80", std::wstring(1, wchar_t(0x1F600))},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Utf8ToWide(row.utf8), row.wide) << row.utf8;
    EXPECT_EQ(WideToUtf8(row.wide), row.utf8) << row.utf8;
  }
}

TEST(StringUtilsWide, InvalidUtf8IsLoggedAndGivesEmptyText) {
  struct Row {
    std::string input;
    std::string logged;
  } rows[] = {
      {"ok\x80", "Invalid UTF-8 sequence in input: ok\x80 | Error: Invalid UTF-8"},
      {"\xc3\x28", "Invalid UTF-8 sequence in input: \xc3\x28 | Error: Invalid UTF-8"},
      {"\xc0\xaf", "Invalid UTF-8 sequence in input: \xc0\xaf | Error: Invalid UTF-8"},
      {"abc\xc3", "Conversion error: Not enough space"},
      {"\xed\xa0\x80", "Conversion error: Invalid code point"},
      {"\xf4\x90\x80\x80", "Conversion error: Invalid code point"},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    EXPECT_EQ(Utf8ToWide(row.input), L"");
    EXPECT_TRUE(log.Contains(row.logged)) << row.logged << "\n" << log.Text();
  }
}

TEST(StringUtilsWide, WideValuesWithoutUtf8FormBecomeTheReplacementCharacter) {
  const std::wstring wide = {L'a', wchar_t(0xD83D), wchar_t(0x110000), L'b'};
  EXPECT_EQ(WideToUtf8(wide), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

// One row per form a log line may carry. maskedUrl is what MaskUrl makes of the same text taken
// as one URL handed to libcurl: its user information reaches the last '@' that a host follows,
// from the start where no scheme leads it; null where it is the same as the text's masking.
TEST(StringUtilsMask, MasksTheUserInformationOfEveryUrlForm) {
  struct Row {
    std::string_view input;
    std::string_view masked;
    const char* maskedUrl = nullptr;
  } rows[] = {
      {"http://user:secret@proxy.local:8080", "http://***:***@proxy.local:8080"},
      {"proxy https://user@host.example/x", "proxy https://***:***@host.example/x", "***:***@host.example/x"},
      {"https://host.example/path", "https://host.example/path"},
      {"HTTPS://u:p@Host", "HTTPS://***:***@Host"},
      {"a http://u:p@h1 b http://v:q@h2:1", "a http://***:***@h1 b http://***:***@h2:1", "***:***@h2:1"},
      {"user:pw@host without scheme", "user:pw@host without scheme", "***:***@host without scheme"},
      {"http://@host", "http://@host"},
      {"http://u@@host:x", "http://***:***@host:x"},
      {"\"http://user:pw@\"", "\"http://***:***@\""},
      {"http://user:pw@ next", "http://***:***@ next"},
      // Any scheme, and no scheme at all.
      {"ftp://user:pass@files.example/a.exe", "ftp://***:***@files.example/a.exe"},
      {"sftp+x.y-z://u:p@h", "sftp+x.y-z://***:***@h"},
      {"//user:pass@cdn.example/a.exe", "//***:***@cdn.example/a.exe", "***:***@cdn.example/a.exe"},
      {"src=//user:pass@cdn.example", "src=//***:***@cdn.example", "***:***@cdn.example"},
      // Whatever the user information holds: blanks, line breaks, '/', '?', '#', more '@'.
      {"http://us er:pa ss@127.0.0.1:8080", "http://***:***@127.0.0.1:8080"},
      {"http://user:pa\tss@h", "http://***:***@h"},
      {"http://user:pa\nss@h/x\nnext line", "http://***:***@h/x\nnext line"},
      {"http://user:pa\r\nss@h", "http://***:***@h"},
      {"http://a@b:c@d@h:1/x", "http://***:***@h:1/x"},
      {"http://user:p%40ss@h", "http://***:***@h"},
      {"http://user:p#ss@proxy:8080", "http://***:***@proxy:8080"},
      {"http://user:p?ss@proxy:8080/x", "http://***:***@proxy:8080/x"},
      {"//user:pa/ss@127.0.0.1", "//***:***@127.0.0.1", "***:***@127.0.0.1"},
      {"http://hu:Pw#x@127.0.0.1", "http://***:***@127.0.0.1"},
      // A scheme with one slash or three is still a URL to libcurl; without any, the whole text
      // taken as a URL has its user information from the start.
      {"http:/u:pw@host/a.exe", "http:/***:***@host/a.exe"},
      {"HTTP:/u:pw@host", "HTTP:/***:***@host"},
      {"http:///u:pw@host/a.exe", "http://***:***@host/a.exe"},
      {"http:////u:pw@host", "http://***:***@host"},
      {"u:pw@host/a.exe", "u:pw@host/a.exe", "***:***@host/a.exe"},
      {"u:pw@host:8080?x=1", "u:pw@host:8080?x=1", "***:***@host:8080?x=1"},
      {"http:u:pw@host/a.exe", "http:u:pw@host/a.exe", "***:***@host/a.exe"},
      {"http:/u:pw@host", "http:/***:***@host"},
      // The slash that ends one such authority may start the next.
      {"http:/x http:/u:pw@h/a", "http:/x http:/***:***@h/a", "http:/***:***@h/a"},
      // Two and three credentials in one text that one rule alone finds: behind a scheme's one
      // slash; behind "//" with a host that is no host name; in a blank-free run behind "//".
      {"a http:/u:p@h b http:/v:q@h", "a http:/***:***@h b http:/***:***@h", "***:***@h"},
      {"http:/u:p@h http:/v:q@h http:/w:r@h", "http:/***:***@h http:/***:***@h http:/***:***@h", "http:/***:***@h"},
      {"//u:p@[::1]/a //v:q@[::1]/b", "//***:***@[::1]/a //***:***@[::1]/b", "***:***@[::1]/b"},
      {"//u:p@[::1]/a //v:q@[::1]/b //w:r@[::1]/c", "//***:***@[::1]/a //***:***@[::1]/b //***:***@[::1]/c",
       "***:***@[::1]/c"},
      {"//a/u:p@h //b/v:q@h", "//***:***@h //***:***@h", "***:***@h"},
      {"//a/u:p@h //b/v:q@h //c/w:r@h", "//***:***@h //***:***@h //***:***@h", "***:***@h"},
      // A setting encoded into the host of a URL we build ends its credentials at "%40", and a
      // "%40" typed into it at "%2540".
      {"http://u:p@http%3A%2F%2Fu%3Ap%40127.0.0.1:3128", "http://***:***@127.0.0.1:3128"},
      {"http://u%3Ap%40127.0.0.1:3128/x", "http://***:***@127.0.0.1:3128/x"},
      {"http://u%3Ap%2540127.0.0.1:3128", "http://***:***@127.0.0.1:3128"},
      {"https://h/a%40b", "https://h/a%40b"},
      // The host after the last '@', whatever it looks like, stays.
      {"http://user:pw@[::1]:8080", "http://***:***@[::1]:8080"},
      {"http://user:pw@[fe80::1%25eth0]/x", "http://***:***@[fe80::1%25eth0]/x"},
      {"DefaultProxy: http://user:pw@::1:8080", "DefaultProxy: http://***:***@::1:8080"},
      {"http://user:pw@_proxy.local:3128", "http://***:***@_proxy.local:3128"},
      {"http://user:pw@%C3%BCber.example:3128", "http://***:***@%C3%BCber.example:3128"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      // In a blank-free run, the masked part reaches up to the last '@' that a host name follows,
      // also when that '@' stands in the path, the query or the fragment.
      {"https://h.com/q?mail=a@b.org end", "https://***:***@b.org end"},
      {"https://u:p@h.com/q?mail=a@b.org end", "https://***:***@b.org end"},
      {"http://a@/b@c", "http://***:***@c"},
      {"http://h/~user@x/file", "http://***:***@x/file"},
      {"http://h#frag@x", "http://***:***@x"},
      // A raw double quote ends a quoted string, and no URL holds one: a member of a JSON answer
      // ends what is taken for user information, so the members after it stay as they are.
      {"{\"url\":\"http://u:p@h\",\"mail\":\"a@b.org\"}", "{\"url\":\"http://***:***@h\",\"mail\":\"a@b.org\"}",
       "***:***@b.org\"}"},
      {R"({"result":{"a_kb":"https://support.vendor.example/kb/1","url":"https://dl.vendor.example/setup.exe",)"
       R"("version":"2.0","contact":"help@vendor.example"}})",
       R"({"result":{"a_kb":"https://support.vendor.example/kb/1","url":"https://dl.vendor.example/setup.exe",)"
       R"("version":"2.0","contact":"help@vendor.example"}})",
       R"(***:***@vendor.example"}})"},
      {R"({"homepage": "https://vendor.example", "support": "help@vendor.example"})",
       R"({"homepage": "https://vendor.example", "support": "help@vendor.example"})", R"(***:***@vendor.example"})"},
      {R"("url":"https://u:p#w@h/a")", R"("url":"https://***:***@h/a")", R"(***:***@h/a")"},
      {R"("https://u:se cret@h/a")", R"("https://***:***@h/a")", R"(***:***@h/a")"},
      {R"({"a":"https://u:p@h/a","b":"x@y.z"})", R"({"a":"https://***:***@h/a","b":"x@y.z"})", R"(***:***@y.z"})"},
      {R"({"a":"http:/u:p@h/a","b":"x@y.z"})", R"({"a":"http:/***:***@h/a","b":"x@y.z"})", R"(***:***@y.z"})"},
      {"https://h/d?token=secret&sig=abc", "https://h/d?token=secret&sig=abc"},
      {"https://h/a@ b", "https://h/a@ b"},
      {"file:///home/a@b", "file://***:***@b"},
      {"C:/Program Files/x@y", "C:/Program Files/x@y", "C:/***:***@y"},
      // A password typed with a raw blank and '#', '?' or '/' before its '@': in a text the rules
      // cannot tell it from a fragment, a query or a path; as one URL (an installer URL, the
      // proxy's host field) its user information reaches the last '@' that a host follows.
      {"http://u:se cr#et@host/a.exe", "http://u:se cr#et@host/a.exe", "http://***:***@host/a.exe"},
      {"u:se cr#et@host/a.exe", "u:se cr#et@host/a.exe", "***:***@host/a.exe"},
      {"http:/u:se cr#et@host/a.exe", "http:/u:se cr#et@host/a.exe", "http:/***:***@host/a.exe"},
      {"http:///u:se cr#et@host/a.exe", "http:///u:se cr#et@host/a.exe", "http:///***:***@host/a.exe"},
      {"https://u:p?ss wd@host:8080/x", "https://u:p?ss wd@host:8080/x", "https://***:***@host:8080/x"},
      {"http://u:p/ss wd@host", "http://u:p/ss wd@host", "http://***:***@host"},
      {"u:se cr#et@proxy.local", "u:se cr#et@proxy.local", "***:***@proxy.local"},
      {"u:p w@[::1]", "u:p w@[::1]", "***:***@[::1]"},
      // A double quote in any form, an escaped one in a JSON string too, ends what a text's rules
      // take for user information; and behind '#', '?' or '/' only an '@' that a host name follows
      // (a letter, a digit, '.' or '-') ends it, not a host in brackets nor one that starts with '_'.
      {R"({"url":"https://u:p\"w@h.example/a","x":1})", R"({"url":"https://u:p\"w@h.example/a","x":1})",
       R"(***:***@h.example/a","x":1})"},
      {"see http://u:p#w@[::1]/a", "see http://u:p#w@[::1]/a", "***:***@[::1]/a"},
      {"see http://u:p#w@_h/a", "see http://u:p#w@_h/a", "***:***@_h/a"},
      {"https://h/a b@ c", "https://h/a b@ c", nullptr},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MaskUrlCredentials(row.input), row.masked) << row.input;
    EXPECT_EQ(MaskUrl(row.input), row.maskedUrl ? std::string_view(row.maskedUrl) : row.masked) << row.input;
  }
}

// What libcurl itself takes for the user, the password and the login options of a URL never
// shows in the URL as it is logged.
TEST(StringUtilsMask, AUrlLoggedShowsNoneOfTheCredentialsLibcurlWouldSend) {
  const std::string_view urls[] = {
      "http://Usr:Pwd@host.test/a.exe",    "http:/Usr:Pwd@host.test/a.exe",     "http:///Usr:Pwd@host.test/a.exe",
      "Usr:Pwd@host.test/a.exe",           "Usr:Pwd@host.test",                 "http://Usr:P%40d@host.test/a.exe",
      "https://Usr:Pw%23d@host.test/x",    "ftp://Usr;Opt:Pwd@host.test/x",     "Usr:Pwd@host.test:8080?q=a@b",
      "http://Usr:Pwd@host.test#f@x",      "HTTP:Usr:Pwd@host.test/a.exe",      "scheme+x://Usr:Pwd@host.test/",
      "http://Usr@host.test/",             "http://:Pwd@host.test/",
  };
  for (const auto url : urls) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    // The flags an easy handle parses CURLOPT_URL with.
    ASSERT_EQ(curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME),
              CURLUE_OK)
        << url;
    const std::string shown = MaskUrl(url);
    int parts = 0;
    for (const auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
      char* value = nullptr;
      if (curl_url_get(parsed.get(), part, &value, 0) != CURLUE_OK) continue;
      const std::string text(value);
      curl_free(value);
      if (text.empty()) continue;
      ++parts;
      EXPECT_EQ(shown.find(text), std::string::npos) << url << " shows " << text << ": " << shown;
    }
    EXPECT_GT(parts, 0) << url << ": libcurl finds no credentials in it";
  }
}

// The linear scan agrees with the rules written as regular expressions.
TEST(StringUtilsMask, AgreesWithTheRulesWrittenAsRegularExpressions) {
  const std::string_view pieces[] = {"ftp:", "//", "/", "u", ":", "@", "h", " ", "\n", "?", "#", "1", "%40", "%2540", "\""};
  // Every text of up to four pieces.
  std::vector<std::string> texts = {""};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> next;
    for (const auto& text : texts)
      for (auto piece : pieces) next.push_back(text + std::string(piece));
    for (const auto& text : next) ASSERT_EQ(MaskUrlCredentials(text), test::MaskByRegularExpressions(text)) << text;
    texts = std::move(next);
  }
  // Longer texts of whole URLs and pieces, where each rule finds several matches, one after
  // another and between the other rules' matches.
  const std::string_view words[] = {"http:/u:p@h", "//a/u:p@h", "//u:p@[::1]/a", "https://u:p@h.example/x",
                                    "http:///u:p@h", "x", " ", "\"", "/", "@h", "#", "%40"};
  std::mt19937 random(45);
  std::uniform_int_distribution<std::size_t> word(0, std::size(words) - 1);
  std::uniform_int_distribution<int> length(2, 16);
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += words[word(random)];
    ASSERT_EQ(MaskUrlCredentials(text), test::MaskByRegularExpressions(text)) << text;
  }
}

// A line masked where it stands reads as the same line masked into a new one, whether its masked
// form fits in place (passwords longer than "***:***") or not: the rules read on ahead of what is
// written over.
TEST(StringUtilsMask, MaskingInPlaceGivesTheSameText) {
  const std::string_view pieces[] = {"http:", "//", "/", "user", ":", "pa55word:S3cret", "@", "h.example", " ",
                                     "?", "#", "%40", "\"", "a:", "1"};
  std::mt19937 random(42);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 12);
  int inPlace = 0;
  for (int round = 0; round < 50'000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
    const std::string head = "12:00:00.000 I [x.cpp:1] ";
    std::string line = head + text;
    line.reserve(line.size() + 64);  // a buffer that is kept is the text written over
    const char* const buffer = line.data();
    const bool masked = MaskUrlCredentialsInPlace(line, head.size());
    const auto expected = MaskUrlCredentials(text);
    ASSERT_EQ(line, head + expected) << text;
    if (!masked) {
      ASSERT_EQ(expected, text);
    }
    if (masked && line.data() == buffer) ++inPlace;
  }
  EXPECT_GT(inPlace, 1000) << "the texts must also try masking where the text stands";
  // Nothing to mask from the start given, and a start past the end.
  std::string line = "//u:p@h ok";
  EXPECT_FALSE(MaskUrlCredentialsInPlace(line, 8));
  EXPECT_FALSE(MaskUrlCredentialsInPlace(line, 50));
  EXPECT_EQ(line, "//u:p@h ok");
}

// The start of a longer text, cut: user information whose '@' may lie beyond the cut is masked to
// the end; what the cut cannot have split is masked as in any text.
TEST(StringUtilsMask, ACutTextHidesWhatMayBeUserInformationUpToTheCut) {
  struct Row {
    std::string_view start;
    std::string_view masked;
  } rows[] = {
      {"url http://user:secr", "url http://***:***@"},
      {"url http://user:se cr", "url http://***:***@"},
      {"url http:/user:secr", "url http:/***:***@"},
      {"{\"url\":\"//user:pa", "{\"url\":\"//***:***@"},
      {"url http://", "url http://"},
      {"url http://user:pw@host/path and more", "url http://***:***@host/path and more"},
      {"url http://host/pa", "url http://***:***@"},
      {"no url at all", "no url at all"},
  };
  for (const auto& row : rows) EXPECT_EQ(MaskUrlCredentialsOfCutText(row.start), row.masked) << row.start;
}

TEST(StringUtilsMask, ATextWithNothingToMaskIsNotCopied) {
  EXPECT_FALSE(MaskUrlCredentialsIfAny("https://host/a.exe user@example mail").has_value());
  EXPECT_FALSE(MaskUrlCredentialsIfAny(std::string(1000, 'a')).has_value());
  EXPECT_EQ(MaskUrlCredentialsIfAny("get http://u:p@h/x").value_or(""), "get http://***:***@h/x");
}

TEST(StringUtilsMask, HandlesLongBlankFreeTexts) {
  const std::string text = "{\"url\":\"http://u:p@h\",\"data\":\"" + std::string(2'000'000, 'a') + "\"}";
  const std::string masked = MaskUrlCredentials(text);
  EXPECT_EQ(masked.substr(0, 26), "{\"url\":\"http://***:***@h\",");
  EXPECT_EQ(masked.size(), text.size() + 4);
}

TEST(StringUtilsToInt, ParsesOnlyWholeDecimalTexts) {
  struct Row {
    std::string_view input;
    std::optional<std::int32_t> expected;
  } rows[] = {
      {"42", 42},           {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"2147483648", std::nullopt},
      {"+1", std::nullopt}, {" 1", std::nullopt},       {"1 ", std::nullopt},      {"", std::nullopt},
      {"-", std::nullopt},  {"0x10", std::nullopt},     {"12a", std::nullopt},     {"007", 7},
  };
  for (const auto& row : rows) EXPECT_EQ(ToInt(row.input), row.expected) << row.input;
}

TEST(StringUtilsToUint64, ParsesOnlyWholeUnsignedDecimalTexts) {
  struct Row {
    std::string_view input;
    std::optional<std::uint64_t> expected;
  } rows[] = {
      {"0", 0u},           {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt}, {"-0", std::nullopt},                 {"+1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt},                 {"", std::nullopt},
      {"12a", std::nullopt}, {"007", 7u},
  };
  for (const auto& row : rows) EXPECT_EQ(ToUint64(row.input), row.expected) << row.input;
}

TEST(StringUtilsTrimQuotes, RemovesOuterDoubleQuotesOnly) {
  struct Row {
    std::string input;
    std::string expected;
  } rows[] = {
      {"\"name\"", "name"}, {"\"name", "name"},       {"name\"", "name"}, {"\"\"\"", ""},
      {"", ""},             {"'a'", "'a'"},           {"\"a\"b\"\"", "a\"b"},
  };
  for (const auto& row : rows) EXPECT_EQ(TrimQuotes(row.input), row.expected) << row.input;
}

}  // namespace
}  // namespace halvo::string_utils
