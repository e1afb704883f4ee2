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
// authority's end. With textGoesOn (the text was cut), an authority that runs to the text's end is
// masked whole: its '@' may lie beyond the cut.
template <typename CharT>
std::size_t AddAuthoritySpan(std::basic_string_view<CharT> text, std::size_t begin, std::vector<MaskedSpan>& spans,
                             bool textGoesOn) {
  std::size_t end = begin;
  while (end < text.size() && !EndsAuthority(text[end])) ++end;
  // Cut before the authority ended: all of it may be user information.
  if (textGoesOn && end == text.size()) {
    if (end > begin) spans.push_back({begin, end});
    return end;
  }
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
    // The next slash is found by the library's character search (memchr for narrow text).
    at = text.find(static_cast<CharT>('/'), at);
    if (at == std::basic_string_view<CharT>::npos || at + 1 >= text.size()) return;
    if (text[at + 1] == '/') {
      at = addFrom(at);
    } else {
      ++at;
    }
  }
}

// Every authority behind "//" (the tail of "scheme://", or a scheme-relative reference). Linear: a
// scan never goes back behind an authority's end.
template <typename CharT>
void AddAuthoritySpans(std::basic_string_view<CharT> text, std::vector<MaskedSpan>& spans, bool textGoesOn) {
  AtEveryDoubleSlash(text, [&](std::size_t at) { return AddAuthoritySpan(text, at + 2, spans, textGoesOn); });
}

// Every authority behind a scheme written with fewer or more slashes than two ("http:/u:p@h",
// "http:///u:p@h"), which libcurl still takes as a URL with user information.
template <typename CharT>
void AddOddSlashSchemeSpans(std::basic_string_view<CharT> text, std::vector<MaskedSpan>& spans, bool textGoesOn) {
  // From slash to slash: each may be the first behind a scheme's colon.
  for (std::size_t slash = text.find(static_cast<CharT>('/'), 2); slash != std::basic_string_view<CharT>::npos;
       slash = text.find(static_cast<CharT>('/'), slash + 1)) {
    const std::size_t colon = slash - 1;
    if (text[colon] != ':' || !IsSchemeChar(text[colon - 1])) continue;
    std::size_t slashes = slash;
    while (slashes < text.size() && text[slashes] == '/') ++slashes;
    if (slashes - slash == 2) continue;  // the authority rule above has it
    slash = AddAuthoritySpan(text, slashes, spans, textGoesOn);
    if (slash >= text.size()) return;
  }
}

// The greedy rule's match at the "//" at at, if any; where the search goes on.
template <typename CharT>
std::size_t AddGreedySpan(std::basic_string_view<CharT> text, std::size_t at, std::vector<MaskedSpan>& spans,
                          bool textGoesOn) {
  std::size_t runEnd = at + 2;
  while (runEnd < text.size() && !IsBlank(text[runEnd])) ++runEnd;
  // Cut inside the run: its last '@' may lie beyond the cut.
  if (textGoesOn && runEnd == text.size()) {
    if (runEnd > at + 2) spans.push_back({at + 2, runEnd});
    return runEnd;
  }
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
void AddGreedySpans(std::basic_string_view<CharT> text, std::vector<MaskedSpan>& spans, bool textGoesOn) {
  AtEveryDoubleSlash(text, [&](std::size_t at) { return AddGreedySpan(text, at, spans, textGoesOn); });
}

// Where a host may start behind an '@': a name, an address in brackets, an encoded name.
template <typename CharT>
bool MayStartHost(CharT c) {
  return IsHostNameChar(c) || c == '[' || c == '_' || c == '%';
}

// The user information of a text that is one URL (as it is handed to libcurl, or typed into the
// proxy's host field): behind a scheme (letters, digits, '+', '-' or '.' followed by ":/") and its
// slashes, or from the start when there is no scheme, up to the last '@' that a host follows,
// whatever stands before it (blanks, '/', '?', '#' and other '@' included), and in any case up to
// the last '@' of the authority.
template <typename CharT>
void AddWholeUrlSpan(std::basic_string_view<CharT> url, std::vector<MaskedSpan>& spans) {
  std::size_t scheme = 0;
  while (scheme < url.size() && IsSchemeChar(url[scheme])) ++scheme;
  std::size_t begin = 0;
  if (scheme > 0 && scheme + 1 < url.size() && url[scheme] == ':' && url[scheme + 1] == '/') {
    begin = scheme + 1;
    while (begin < url.size() && url[begin] == '/') ++begin;
  }
  AddAuthoritySpan(url, begin, spans, false);
  for (std::size_t sign = url.size(); sign-- > begin + 1;) {
    if (url[sign] == '@' && sign + 1 < url.size() && MayStartHost(url[sign + 1])) {
      spans.push_back({begin, sign + 1});
      return;
    }
  }
}

// Whether any rule could mask anything: each needs an '@', "%40" or "%2540" (which holds "%25").
// The library's character search makes this far quicker than the rules on the many texts
// without any.
template <typename CharT>
bool MayHoldUserInformation(std::basic_string_view<CharT> text) {
  if (text.find(static_cast<CharT>('@')) != std::basic_string_view<CharT>::npos) return true;
  for (std::size_t sign = text.find(static_cast<CharT>('%')); sign != std::basic_string_view<CharT>::npos;
       sign = text.find(static_cast<CharT>('%'), sign + 1)) {
    if (HasAt(text, sign, "%40") || HasAt(text, sign, "%25")) return true;
  }
  return false;
}

// Appends the text to out with the spans masked.
template <typename CharT>
void AppendMasked(std::basic_string<CharT>& out, std::basic_string_view<CharT> text, std::vector<MaskedSpan>& spans) {
  out.reserve(out.size() + text.size());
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
}

// What the masked text is known to be.
enum class TextForm {
  kText,     // any text: a log line, a command line, an answer
  kUrl,      // one URL
  kCutText,  // the start of a longer text, cut
};

// Every rule adds what it would mask; the text is masked where any of them would mask it, so that
// no rule ever shows what another one hides. Empty when nothing is masked.
template <typename CharT>
std::vector<MaskedSpan> SpansToMask(std::basic_string_view<CharT> text, TextForm form) {
  std::vector<MaskedSpan> spans;
  // A cut text may hold the start of user information whose '@' was cut off.
  if (form != TextForm::kCutText && !MayHoldUserInformation(text)) return spans;
  const bool textGoesOn = form == TextForm::kCutText;
  AddAuthoritySpans(text, spans, textGoesOn);
  AddOddSlashSchemeSpans(text, spans, textGoesOn);
  AddGreedySpans(text, spans, textGoesOn);
  if (form == TextForm::kUrl) AddWholeUrlSpan(text, spans);
  return spans;
}

template <typename CharT>
std::basic_string<CharT> MaskCredentialsIn(std::basic_string_view<CharT> text, TextForm form) {
  auto spans = SpansToMask(text, form);
  std::basic_string<CharT> out;
  if (spans.empty()) {
    out = text;
  } else {
    AppendMasked(out, text, spans);
  }
  return out;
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

std::string MaskUrlCredentials(std::string_view text) { return MaskCredentialsIn(text, TextForm::kText); }

std::optional<std::string> MaskUrlCredentialsIfAny(std::string_view text) {
  auto spans = SpansToMask(text, TextForm::kText);
  if (spans.empty()) return std::nullopt;
  std::string out;
  AppendMasked(out, text, spans);
  return out;
}

std::string MaskUrlCredentialsOfCutText(std::string_view start) {
  return MaskCredentialsIn(start, TextForm::kCutText);
}

std::string MaskUrl(std::string_view url) { return MaskCredentialsIn(url, TextForm::kUrl); }

std::string MaskUrlCredentials(std::string_view text, std::string_view quotedUrl, std::string_view shownUrl) {
  std::string out(text);
  if (!quotedUrl.empty() && shownUrl != quotedUrl) {
    for (auto at = out.find(quotedUrl); at != std::string::npos; at = out.find(quotedUrl, at + shownUrl.size())) {
      out.replace(at, quotedUrl.size(), shownUrl);
    }
  }
  return MaskCredentialsIn(std::string_view(out), TextForm::kText);
}

std::wstring MaskCredentials(std::wstring_view text) { return MaskCredentialsIn(text, TextForm::kText); }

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
