#include "common/utility/string_utils.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include <utf8.h>

#include "common/logger/logger.h"

namespace halvo::string_utils {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Fill = '=';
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

// What the masked text is known to be.
enum class TextForm {
  kText,       // any text: a log line, a command line, an answer
  kUrl,        // one URL
  kHostField,  // the proxy's host field: one URL's host, typed without a scheme
  kCutText,    // the start of a longer text, cut
};

// Where an authority ends in a text: the start of the path, the query or the fragment, and a raw
// double quote, which ends a quoted string (a member of a JSON answer) and which no URL holds. In
// a text that is one URL only the first three end it.
template <typename CharT>
bool EndsAuthorityIn(CharT c, bool quoteEnds) {
  return EndsAuthority(c) || (quoteEnds && c == '"');
}

// The user information that the authority starting at begin holds, if any, and where that
// authority ends.
struct AuthorityMatch {
  std::size_t end = 0;
  std::optional<MaskedSpan> span;
};

// The user information of the authority that starts at begin: everything before its last '@',
// whatever characters it holds (blanks and line breaks too, as a typed setting may). An '@' written
// as "%40" counts too, and so does "%2540", the same typed into a field that a URL of ours encodes
// once more (the proxy's host). With textGoesOn (the text was cut), an authority that runs to the
// text's end is masked whole: its '@' may lie beyond the cut.
template <typename CharT>
AuthorityMatch MatchAuthority(std::basic_string_view<CharT> text, std::size_t begin, bool quoteEnds, bool textGoesOn) {
  AuthorityMatch match;
  std::size_t end = begin;
  while (end < text.size() && !EndsAuthorityIn(text[end], quoteEnds)) ++end;
  match.end = end;
  // Cut before the authority ended: all of it may be user information.
  if (textGoesOn && end == text.size()) {
    if (end > begin) match.span = MaskedSpan{begin, end};
    return match;
  }
  // Empty user information hides nothing.
  for (std::size_t sign = end; sign-- > begin + 1;) {
    if (text[sign] == '@') {
      match.span = MaskedSpan{begin, sign + 1};
      break;
    }
    if (text[sign] != '%') continue;
    if (HasAt(text, sign, "%40") && sign + 3 <= end) {
      match.span = MaskedSpan{begin, sign + 3};
      break;
    }
    if (HasAt(text, sign, "%2540") && sign + 5 <= end) {
      match.span = MaskedSpan{begin, sign + 5};
      break;
    }
  }
  return match;
}

// Moves at to the next "//" from at on (a run of slashes pairs from its start); false when there is
// none. The next slash is found by the library's character search (memchr for narrow text).
template <typename CharT>
bool FindDoubleSlash(std::basic_string_view<CharT> text, std::size_t& at) {
  while (at + 1 < text.size()) {
    at = text.find(static_cast<CharT>('/'), at);
    if (at == std::basic_string_view<CharT>::npos || at + 1 >= text.size()) break;
    if (text[at + 1] == '/') return true;
    ++at;
  }
  at = text.size();
  return false;
}

// Each rule below hands out what it masks one span after another, left to right (each beginning no
// earlier than the one before), from Next; nothing once the text is done. None goes back behind
// where its last match ended, so each is linear in the length of the text.

// Every authority behind "//" (the tail of "scheme://", or a scheme-relative reference).
template <typename CharT>
class DoubleSlashAuthorities {
 public:
  DoubleSlashAuthorities(std::basic_string_view<CharT> text, bool textGoesOn) : text_(text), textGoesOn_(textGoesOn) {}

  std::optional<MaskedSpan> Next() {
    while (FindDoubleSlash(text_, at_)) {
      auto match = MatchAuthority(text_, at_ + 2, true, textGoesOn_);
      at_ = match.end;
      if (match.span) return match.span;
    }
    return std::nullopt;
  }

 private:
  std::basic_string_view<CharT> text_;
  bool textGoesOn_;
  std::size_t at_ = 0;
};

// Every authority behind a scheme written with fewer or more slashes than two ("http:/u:p@h",
// "http:///u:p@h"), which libcurl still takes as a URL with user information.
template <typename CharT>
class OddSlashSchemeAuthorities {
 public:
  OddSlashSchemeAuthorities(std::basic_string_view<CharT> text, bool textGoesOn)
      : text_(text), textGoesOn_(textGoesOn) {}

  std::optional<MaskedSpan> Next() {
    // From slash to slash: each may be the first behind a scheme's colon.
    while (from_ < text_.size()) {
      const std::size_t slash = text_.find(static_cast<CharT>('/'), from_);
      if (slash == std::basic_string_view<CharT>::npos) break;
      from_ = slash + 1;
      if (text_[slash - 1] != ':' || !IsSchemeChar(text_[slash - 2])) continue;
      std::size_t slashes = slash;
      while (slashes < text_.size() && text_[slashes] == '/') ++slashes;
      if (slashes - slash == 2) continue;  // the authority rule above has it
      auto match = MatchAuthority(text_, slashes, true, textGoesOn_);
      // The slash that ends this authority may be the first behind the next scheme
      // ("http:/x http:/u:p@h").
      from_ = match.end;
      if (match.span) return match.span;
    }
    from_ = text_.size();
    return std::nullopt;
  }

 private:
  std::basic_string_view<CharT> text_;
  bool textGoesOn_;
  std::size_t from_ = 2;  // a scheme's character and its colon stand before the slash
};

// The greedy rule: from a "//", everything up to the last '@' of the blank-free run that a host name
// follows, whatever stands between ('/', '?', '#' and other '@' included), as the regular
// expression "(//)([^\s"]+)@([a-zA-Z0-9.-]+(?::\d+)?)" replaces it match by match. A raw double
// quote ends the run as a blank does: it ends a quoted string, and no URL holds one.
template <typename CharT>
class GreedyRuns {
 public:
  GreedyRuns(std::basic_string_view<CharT> text, bool textGoesOn) : text_(text), textGoesOn_(textGoesOn) {}

  std::optional<MaskedSpan> Next() {
    while (FindDoubleSlash(text_, at_)) {
      std::optional<MaskedSpan> span;
      at_ = MatchAt(at_, span);
      if (span) return span;
    }
    return std::nullopt;
  }

 private:
  // The match at the "//" at at, if any; where the search goes on.
  std::size_t MatchAt(std::size_t at, std::optional<MaskedSpan>& span) const {
    std::size_t runEnd = at + 2;
    while (runEnd < text_.size() && !IsBlank(text_[runEnd]) && text_[runEnd] != '"') ++runEnd;
    // Cut inside the run: its last '@' may lie beyond the cut.
    if (textGoesOn_ && runEnd == text_.size()) {
      if (runEnd > at + 2) span = MaskedSpan{at + 2, runEnd};
      return runEnd;
    }
    // No later "//" of the run can match where this one does not: its candidates are fewer.
    std::size_t sign = std::basic_string_view<CharT>::npos;
    for (std::size_t i = runEnd; i-- > at + 3;) {
      if (text_[i] == '@' && i + 1 < runEnd && IsHostNameChar(text_[i + 1])) {
        sign = i;
        break;
      }
    }
    if (sign == std::basic_string_view<CharT>::npos) return runEnd;
    span = MaskedSpan{at + 2, sign + 1};
    std::size_t hostEnd = sign + 1;
    while (hostEnd < text_.size() && IsHostNameChar(text_[hostEnd])) ++hostEnd;
    if (hostEnd + 1 < text_.size() && text_[hostEnd] == ':' && text_[hostEnd + 1] >= '0' && text_[hostEnd + 1] <= '9') {
      ++hostEnd;
      while (hostEnd < text_.size() && text_[hostEnd] >= '0' && text_[hostEnd] <= '9') ++hostEnd;
    }
    return hostEnd;
  }

  std::basic_string_view<CharT> text_;
  bool textGoesOn_;
  std::size_t at_ = 0;
};

// Where a host may start behind an '@': a name, an address in brackets, an encoded name.
template <typename CharT>
bool MayStartHost(CharT c) {
  return IsHostNameChar(c) || c == '[' || c == '_' || c == '%';
}

// The user information of a text that is one URL (as it is handed to libcurl): behind a scheme
// (letters, digits, '+', '-' or '.' followed by ":/") and its slashes, or from the start when there
// is no scheme, up to the last '@' that a host follows, whatever stands before it (blanks, '/', '?',
// '#' and other '@' included), and in any case up to the last '@' of the authority. The proxy's
// host field never starts with a scheme: its user information starts at its start, whatever
// stands there.
template <typename CharT>
std::optional<MaskedSpan> WholeUrlSpan(std::basic_string_view<CharT> url, bool mayStartWithScheme) {
  std::size_t begin = 0;
  std::size_t scheme = 0;
  while (mayStartWithScheme && scheme < url.size() && IsSchemeChar(url[scheme])) ++scheme;
  if (scheme > 0 && scheme + 1 < url.size() && url[scheme] == ':' && url[scheme + 1] == '/') {
    begin = scheme + 1;
    while (begin < url.size() && url[begin] == '/') ++begin;
  }
  std::size_t end = begin;
  if (const auto authority = MatchAuthority(url, begin, false, false).span) end = authority->end;
  for (std::size_t sign = url.size(); sign-- > begin + 1;) {
    if (url[sign] == '@' && sign + 1 < url.size() && MayStartHost(url[sign + 1])) {
      end = std::max(end, sign + 1);
      break;
    }
  }
  if (end == begin) return std::nullopt;
  return MaskedSpan{begin, end};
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

// Calls mask(span) for each stretch to mask, left to right: the text is masked where any rule that
// applies to its form would mask it, so that no rule ever shows what another one hides, and spans
// that overlap are masked as one. The rules' next spans are merged as they come: nothing is kept
// that grows with the text or with the number of matches.
template <typename CharT, typename Mask>
void ForEachMaskedSpan(std::basic_string_view<CharT> text, TextForm form, Mask&& mask) {
  const bool textGoesOn = form == TextForm::kCutText;
  DoubleSlashAuthorities<CharT> authorities(text, textGoesOn);
  OddSlashSchemeAuthorities<CharT> oddSlashes(text, textGoesOn);
  GreedyRuns<CharT> greedyRuns(text, textGoesOn);
  const bool oneUrl = form == TextForm::kUrl || form == TextForm::kHostField;
  std::optional<MaskedSpan> next[] = {authorities.Next(), oddSlashes.Next(), greedyRuns.Next(),
                                      oneUrl ? WholeUrlSpan(text, form == TextForm::kUrl) : std::nullopt};
  std::optional<MaskedSpan> pending;
  for (;;) {
    std::size_t first = std::size(next);
    for (std::size_t rule = 0; rule < std::size(next); ++rule) {
      if (next[rule] && (first == std::size(next) || next[rule]->begin < next[first]->begin)) first = rule;
    }
    if (first == std::size(next)) break;
    const MaskedSpan span = *next[first];
    switch (first) {
      case 0:
        next[0] = authorities.Next();
        break;
      case 1:
        next[1] = oddSlashes.Next();
        break;
      case 2:
        next[2] = greedyRuns.Next();
        break;
      default:
        next[first].reset();
        break;
    }
    if (pending && span.begin < pending->end) {
      pending->end = std::max(pending->end, span.end);
      continue;
    }
    if (pending) mask(*pending);
    pending = span;
  }
  if (pending) mask(*pending);
}

// Written in place of each stretch that is masked.
template <typename CharT>
constexpr CharT kMaskedStretch[] = {'*', '*', '*', ':', '*', '*', '*', '@'};

// What masking a text makes of it, found by running the rules once without writing anything.
struct MaskedLayout {
  bool any = false;  // anything is masked
  std::size_t size = 0;
  // No stretch masked makes the masked text longer than the text up to that stretch's end: written
  // over the text itself, left to right, the masked text never reaches what is still to be read.
  bool fitsInPlace = true;
};

template <typename CharT>
MaskedLayout LayoutOfMasked(std::basic_string_view<CharT> text, TextForm form) {
  MaskedLayout layout;
  // A cut text may hold the start of user information whose '@' was cut off.
  if (form != TextForm::kCutText && !MayHoldUserInformation(text)) return layout;
  std::size_t removed = 0;
  std::size_t added = 0;
  ForEachMaskedSpan(text, form, [&](const MaskedSpan& span) {
    layout.any = true;
    removed += span.end - span.begin;
    added += std::size(kMaskedStretch<CharT>);
    if (added > removed) layout.fitsInPlace = false;
  });
  layout.size = text.size() - removed + added;
  return layout;
}

// The masked text, of the layout the rules gave it, written after out: out grows once, to exactly
// its size, so the text and its masked form are all the memory the masking takes.
template <typename CharT>
void AppendMasked(std::basic_string<CharT>& out, std::basic_string_view<CharT> text, TextForm form,
                  const MaskedLayout& layout) {
  out.reserve(out.size() + layout.size);
  std::size_t copied = 0;
  ForEachMaskedSpan(text, form, [&](const MaskedSpan& span) {
    out.append(text.substr(copied, span.begin - copied));
    out.append(std::begin(kMaskedStretch<CharT>), std::end(kMaskedStretch<CharT>));
    copied = span.end;
  });
  out.append(text.substr(copied));
}

// The masked text written after out, when anything is masked: the rules run twice, once for the
// masked text's size and once to write it. False, with out as it was, when nothing is masked.
template <typename CharT>
bool AppendMaskedIfAny(std::basic_string<CharT>& out, std::basic_string_view<CharT> text, TextForm form) {
  const auto layout = LayoutOfMasked(text, form);
  if (!layout.any) return false;
  AppendMasked(out, text, form, layout);
  return true;
}

template <typename CharT>
std::basic_string<CharT> MaskCredentialsIn(std::basic_string_view<CharT> text, TextForm form) {
  std::basic_string<CharT> out;
  if (!AppendMaskedIfAny(out, text, form)) out = text;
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
  std::string out;
  if (!AppendMaskedIfAny(out, text, TextForm::kText)) return std::nullopt;
  return out;
}

bool MaskUrlCredentialsInPlace(std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  const std::string_view tail = std::string_view(text).substr(from);
  const auto layout = LayoutOfMasked(tail, TextForm::kText);
  if (!layout.any) return false;
  if (!layout.fitsInPlace) {
    std::string masked;
    masked.reserve(from + layout.size);
    masked.append(text, 0, from);
    AppendMasked(masked, tail, TextForm::kText, layout);
    text = std::move(masked);
    return true;
  }
  // The rules read the text while it is written over: what is written ends at the end of the
  // stretch last masked or before it, and every rule reads on from at least two characters
  // beyond the end of that stretch (each stretch masked is two characters long or more).
  char* const at = text.data() + from;
  std::size_t written = 0;
  std::size_t copied = 0;
  ForEachMaskedSpan(tail, TextForm::kText, [&](const MaskedSpan& span) {
    std::memmove(at + written, at + copied, span.begin - copied);
    written += span.begin - copied;
    std::memcpy(at + written, kMaskedStretch<char>, std::size(kMaskedStretch<char>));
    written += std::size(kMaskedStretch<char>);
    copied = span.end;
  });
  std::memmove(at + written, at + copied, tail.size() - copied);
  written += tail.size() - copied;
  text.resize(from + written);
  return true;
}

std::string MaskUrlCredentialsOfCutText(std::string_view start) {
  return MaskCredentialsIn(start, TextForm::kCutText);
}

std::string MaskUrl(std::string_view url) { return MaskCredentialsIn(url, TextForm::kUrl); }

std::string MaskProxyHost(std::string_view host) { return MaskCredentialsIn(host, TextForm::kHostField); }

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
