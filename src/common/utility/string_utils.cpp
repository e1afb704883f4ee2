#include "common/utility/string_utils.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <vector>

#include <utf8.h>

#include "common/logger/logger.h"

namespace halvo::string_utils {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Fill = '=';
constexpr std::string_view kMaskedCredentials = "***:***";
// Written in place of a wide value that has no UTF-8 form.
constexpr char32_t kReplacementCharacter = U'\uFFFD';

// 6-bit value of a Base64 character, or -1 outside the alphabet.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}


// Where an authority ends: the start of the path, the query or the fragment.
template <typename CharT>
bool EndsAuthority(CharT c) {
  return c == '/' || c == '?' || c == '#';
}

// The blanks that end a run in the greedy rule below.
template <typename CharT>
bool IsBlank(CharT c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename CharT>
bool IsAsciiAlnum(CharT c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <typename CharT>
bool IsHostNameChar(CharT c) {
  return IsAsciiAlnum(c) || c == '.' || c == '-';
}

template <typename CharT>
bool IsSchemeChar(CharT c) {
  return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
}

template <typename CharT>
bool HasAt(std::basic_string_view<CharT> text, std::size_t at, std::string_view what) {
  if (at + what.size() > text.size()) return false;
  for (std::size_t i = 0; i < what.size(); ++i) {
    if (text[at + i] != static_cast<CharT>(what[i])) return false;
  }
  return true;
}

// A stretch of the text that is written as "***:***@": the user information and the '@' behind it.
struct MaskedSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The user information of the authority that starts at begin and ends before the first '/', '?'
// or '#': everything before its last '@', whatever characters it holds (blanks and line breaks
// too, as a typed setting may). An '@' written as "%40" counts too, and so does "%2540", the same
// typed into a field that a URL of ours encodes once more (the proxy's host). Returns the
// authority's end.
template <typename CharT>
std::size_t AddAuthoritySpan(std::basic_string_view<CharT> text, std::size_t begin, std::vector<MaskedSpan>& spans) {
  std::size_t end = begin;
  while (end < text.size() && !EndsAuthority(text[end])) ++end;
  // Empty user information hides nothing.
  for (std::size_t sign = end; sign-- > begin + 1;) {
    if (text[sign] == '@') {
      spans.push_back({begin, sign + 1});
      break;
    }
    if (text[sign] != '%') continue;
    if (HasAt(text, sign, "%40") && sign + 3 <= end) {
      spans.push_back({begin, sign + 3});
      break;
    }
    if (HasAt(text, sign, "%2540") && sign + 5 <= end) {
      spans.push_back({begin, sign + 5});
      break;
    }
  }
  return end;
}

// Calls addFrom(at) at every "//" of the text, left to right (a run of slashes pairs from its
// start); addFrom answers where the search goes on, at least two places further.
template <typename CharT, typename AddFrom>
void AtEveryDoubleSlash(std::basic_string_view<CharT> text, AddFrom addFrom) {
  std::size_t at = 0;
  while (at + 1 < text.size()) {
    if (text[at] == '/' && text[at + 1] == '/') {
      at = addFrom(at);
    } else {
      ++at;
    }
  }
}

// Every authority behind "//" (the tail of "scheme://", or a scheme-relative reference). Linear: a
// scan never goes back behind an authority's end.
template <typename CharT>
void AddAuthoritySpans(std::basic_string_view<CharT> text, std::vector<MaskedSpan>& spans) {
  AtEveryDoubleSlash(text, [&](std::size_t at) { return AddAuthoritySpan(text, at + 2, spans); });
}

// Every authority behind a scheme written with fewer or more slashes than two ("http:/u:p@h",
// "http:///u:p@h"), which libcurl still takes as a URL with user information.
template <typename CharT>
void AddOddSlashSchemeSpans(std::basic_string_view<CharT> text, std::vector<MaskedSpan>& spans) {
  for (std::size_t colon = 1; colon + 1 < text.size(); ++colon) {
    if (text[colon] != ':' || text[colon + 1] != '/' || !IsSchemeChar(text[colon - 1])) continue;
    std::size_t slashes = colon + 1;
    while (slashes < text.size() && text[slashes] == '/') ++slashes;
    if (slashes - colon - 1 == 2) continue;  // the authority rule above has it
    colon = AddAuthoritySpan(text, slashes, spans);
  }
}

// The greedy rule's match at the "//" at at, if any; where the search goes on.
template <typename CharT>
std::size_t AddGreedySpan(std::basic_string_view<CharT> text, std::size_t at, std::vector<MaskedSpan>& spans) {
  std::size_t runEnd = at + 2;
  while (runEnd < text.size() && !IsBlank(text[runEnd])) ++runEnd;
  // No later "//" of the run can match where this one does not: its candidates are fewer.
  std::size_t sign = std::basic_string_view<CharT>::npos;
  for (std::size_t i = runEnd; i-- > at + 3;) {
    if (text[i] == '@' && i + 1 < runEnd && IsHostNameChar(text[i + 1])) {
      sign = i;
      break;
    }
  }
  if (sign == std::basic_string_view<CharT>::npos) return runEnd;
  spans.push_back({at + 2, sign + 1});
  std::size_t hostEnd = sign + 1;
  while (hostEnd < text.size() && IsHostNameChar(text[hostEnd])) ++hostEnd;
  if (hostEnd + 1 < text.size() && text[hostEnd] == ':' && text[hostEnd + 1] >= '0' && text[hostEnd + 1] <= '9') {
    ++hostEnd;
    while (hostEnd < text.size() && text[hostEnd] >= '0' && text[hostEnd] <= '9') ++hostEnd;
  }
  return hostEnd;
}

// The greedy rule: from a "//", everything up to the last '@' of the blank-free run that a host
// name follows, whatever stands between ('/', '?', '#' and other '@' included), as the regular
// expression "(//)([^\s]+)@([a-zA-Z0-9.-]+(?::\d+)?)" replaces it match by match.
template <typename CharT>
void AddGreedySpans(std::basic_string_view<CharT> text, std::vector<MaskedSpan>& spans) {
  AtEveryDoubleSlash(text, [&](std::size_t at) { return AddGreedySpan(text, at, spans); });
}

// The user information that libcurl takes from a URL handed to it: behind a scheme (letters,
// digits, '+', '-' or '.' followed by ":/") and its slashes, or from the start when there is no
// scheme, up to the last '@' of the authority.
template <typename CharT>
void AddCurlUrlSpan(std::basic_string_view<CharT> url, std::vector<MaskedSpan>& spans) {
  std::size_t scheme = 0;
  while (scheme < url.size() && IsSchemeChar(url[scheme])) ++scheme;
  std::size_t begin = 0;
  if (scheme > 0 && scheme + 1 < url.size() && url[scheme] == ':' && url[scheme + 1] == '/') {
    begin = scheme + 1;
    while (begin < url.size() && url[begin] == '/') ++begin;
  }
  AddAuthoritySpan(url, begin, spans);
}

template <typename CharT>
std::basic_string<CharT> WriteMasked(std::basic_string_view<CharT> text, std::vector<MaskedSpan>& spans) {
  std::basic_string<CharT> out;
  out.reserve(text.size());
  std::ranges::sort(spans, {}, &MaskedSpan::begin);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    // Spans that overlap are masked as one.
    std::size_t end = spans[i].end;
    std::size_t next = i + 1;
    while (next < spans.size() && spans[next].begin < end) end = std::max(end, spans[next++].end);
    out.append(text.substr(copied, spans[i].begin - copied));
    out.append(kMaskedCredentials.begin(), kMaskedCredentials.end());
    out += static_cast<CharT>('@');
    copied = end;
    i = next;
  }
  out.append(text.substr(copied));
  return out;
}

// Every rule adds what it would mask; the text is masked where any of them would mask it, so that
// no rule ever shows what another one hides.
template <typename CharT>
std::basic_string<CharT> MaskCredentialsIn(std::basic_string_view<CharT> text, bool wholeTextIsUrl) {
  std::vector<MaskedSpan> spans;
  AddAuthoritySpans(text, spans);
  AddOddSlashSchemeSpans(text, spans);
  AddGreedySpans(text, spans);
  if (wholeTextIsUrl) AddCurlUrlSpan(text, spans);
  if (spans.empty()) return std::basic_string<CharT>(text);
  return WriteMasked(text, spans);
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Base64Decode(const char* data, std::size_t size) {
  std::string out;
  out.reserve(size / 4 * 3 + 2);
  int group[4] = {0, 0, 0, 0};
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const int value = Base64Value(static_cast<unsigned char>(data[i]));
    if (value < 0) break;  // '=' is outside the alphabet too
    group[count++] = value;
    if (count == 4) {
      out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
      out += static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
      out += static_cast<char>(((group[2] & 0x03) << 6) | group[3]);
      count = 0;
    }
  }
  if (count >= 2) {
    for (int i = count; i < 4; ++i) group[i] = 0;
    out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
    if (count == 3) out += static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
  }
  return out;
}

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    out += kBase64Alphabet[b0 >> 2];
    out += kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kBase64Alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
    out += kBase64Alphabet[b2 & 0x3F];
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    const unsigned b0 = data[i], b1 = rest == 2 ? data[i + 1] : 0;
    out += kBase64Alphabet[b0 >> 2];
    out += kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += rest == 2 ? kBase64Alphabet[(b1 & 0x0F) << 2] : kBase64Fill;
    out += kBase64Fill;
  }
  return out;
}

std::wstring WidenAscii(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (const char c : text) {
    // Sign extension to 16 bits, as the 16-bit wide interfaces see such bytes.
    out += static_cast<wchar_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<signed char>(c))));
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  try {
    utf8::utf8to32(text.begin(), text.end(), std::back_inserter(out));
  } catch (const utf8::invalid_utf8& e) {
    HALVO_LOG_ERROR("Invalid UTF-8 sequence in input: {} | Error: {}", text, e.what());
    return {};
  } catch (const utf8::exception& e) {
    HALVO_LOG_ERROR("Conversion error: {}", e.what());
    return {};
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t unit : text) {
    const auto cp = static_cast<char32_t>(unit);
    const bool scalar = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    AppendUtf8(out, scalar ? cp : kReplacementCharacter);
  }
  return out;
}

std::string MaskUrlCredentials(std::string_view text) { return MaskCredentialsIn(text, false); }

std::string MaskUrl(std::string_view url) { return MaskCredentialsIn(url, true); }

std::string MaskUrlCredentials(std::string_view text, std::string_view quotedUrl, std::string_view shownUrl) {
  std::string out(text);
  if (!quotedUrl.empty() && shownUrl != quotedUrl) {
    for (auto at = out.find(quotedUrl); at != std::string::npos; at = out.find(quotedUrl, at + shownUrl.size())) {
      out.replace(at, quotedUrl.size(), shownUrl);
    }
  }
  return MaskCredentialsIn(std::string_view(out), false);
}

std::wstring MaskCredentials(std::wstring_view text) { return MaskCredentialsIn(text, false); }

std::optional<std::int32_t> ToInt(std::string_view text) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ToUint64(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Unlike strtoull, from_chars takes no sign, blank or base prefix for an unsigned type.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string TrimQuotes(std::string text) {
  const auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

}  // namespace halvo::string_utils
