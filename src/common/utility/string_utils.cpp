#include "common/utility/string_utils.h"

#include <charconv>
#include <iterator>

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

// Where an authority ends: the start of the path, the query or the fragment.
template <typename CharT>
bool EndsAuthority(CharT c) {
  return c == '/' || c == '?' || c == '#';
}

struct CredentialMatch {
  std::size_t userBegin = 0;  // just behind the "//"
  std::size_t hostBegin = 0;  // just behind the last '@' of the authority
};

// The first authority at or after from that holds user information. An authority starts behind
// "//" (the tail of "scheme://", or a scheme-relative reference) and ends before the first '/',
// '?' or '#'; its user information is everything before its last '@', whatever characters it
// holds (blanks and line breaks too, as a typed setting may). An '@' further on, in the path or
// the query, is not user information. Linear: a scan never goes back behind an authority's end.
template <typename CharT>
std::optional<CredentialMatch> FindCredentials(std::basic_string_view<CharT> text, std::size_t from) {
  std::size_t at = from;
  while (at + 1 < text.size()) {
    if (text[at] != '/' || text[at + 1] != '/') {
      ++at;
      continue;
    }
    const std::size_t userBegin = at + 2;
    std::size_t end = userBegin;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    // Empty user information hides nothing. An '@' written as "%40" counts too: a typed setting
    // encoded into the host of a URL we build (the proxy's) still ends its credentials there.
    for (std::size_t sign = end; sign-- > userBegin + 1;) {
      if (text[sign] == '@') return CredentialMatch{userBegin, sign + 1};
      if (text[sign] == '%' && sign + 2 < end && text[sign + 1] == '4' && text[sign + 2] == '0') {
        return CredentialMatch{userBegin, sign + 3};
      }
    }
    at = end;
  }
  return std::nullopt;
}

template <typename CharT>
std::basic_string<CharT> MaskCredentialsIn(std::basic_string_view<CharT> text) {
  std::basic_string<CharT> out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (auto match = FindCredentials(text, copied)) {
    out.append(text.substr(copied, match->userBegin - copied));
    out.append(kMaskedCredentials.begin(), kMaskedCredentials.end());
    out += static_cast<CharT>('@');
    copied = match->hostBegin;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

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

std::string MaskUrlCredentials(std::string_view text) { return MaskCredentialsIn(text); }

std::wstring MaskCredentials(std::wstring_view text) { return MaskCredentialsIn(text); }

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
