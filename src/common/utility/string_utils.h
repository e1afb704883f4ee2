#pragma once
// Stateless text helpers shared by the whole program: Base64, narrow/wide
// conversions, credential masking for log lines, integer parsing, quote trimming.
// Wide text is std::wstring; on Linux wchar_t holds one UTF-32 code point.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::string_utils {

// Decodes standard Base64. Decoding stops at the end, at the first '=' or at the
// first character outside the alphabet; malformed input never fails, it only
// yields fewer bytes (none when the first character is invalid).
std::string Base64Decode(const char* data, std::size_t size);
inline std::string Base64Decode(std::string_view text) { return Base64Decode(text.data(), text.size()); }

// Standard Base64 (RFC 4648 basic alphabet) with '=' fill and no line breaks.
std::string Base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// One wide character per byte, no code page: 0x00-0x7F keep their value, bytes
// 0x80-0xFF become U+FF80-U+FFFF (the byte sign-extended to 16 bits). Meant for
// ASCII names and switches.
std::wstring WidenAscii(std::string_view text);

// UTF-8 to wide text without loss. Invalid input is logged and gives empty text.
std::wstring Utf8ToWide(std::string_view text);

// Appends the UTF-8 form of a code point (which the caller has checked is a scalar value).
void AppendUtf8(std::string& out, char32_t codePoint);

// Wide text to UTF-8. Never fails: a value that is no Unicode scalar value (a lone
// surrogate, anything above U+10FFFF) is written as U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// Replaces the user information of every URL in the text with "***:***", so the text can be
// logged. A stretch is masked when any of these rules takes it for user information:
// - behind any "//" ("scheme://" or scheme-relative), everything up to the last '@' (or "%40",
//   or "%2540") before the path, the query or the fragment, whatever characters it holds;
// - behind a scheme with one slash or three and more ("http:/u:p@h"), the same;
// - from any "//", everything up to the last '@' of the blank-free run that a host name follows,
//   '/', '?', '#' and other '@' included (so an '@' in a query string ends the masked part).
// A raw double quote ends what these rules take for user information, as it ends a quoted string
// (a member of a JSON answer): no URL holds one. Linear in the length of the text; the masked text
// is written as the rules find their matches, and nothing else is kept for them.
std::string MaskUrlCredentials(std::string_view text);
// The same, or nothing when the text has nothing to mask: a text of many megabytes need not be
// copied then.
std::optional<std::string> MaskUrlCredentialsIfAny(std::string_view text);
// The same over the text from `from` on, written over the text itself where the masked text is
// nowhere longer than what it replaces so far (a password is longer than "***:***"), so that a
// line of many megabytes is masked without a second one beside it; otherwise the text is replaced
// by its masked form, made in a buffer of exactly its size. Whether anything was masked.
bool MaskUrlCredentialsInPlace(std::string& text, std::size_t from);
// The same for the start of a longer text that was cut (a log record kept to its size bound): user
// information that the cut may have split from its '@' is masked too, from where it starts to the
// end (an authority that runs to the end, the blank-free run behind a "//" that runs to the end).
std::string MaskUrlCredentialsOfCutText(std::string_view start);
// The same for a text that is one URL (an installer URL as it is handed to libcurl): its user
// information, behind the scheme and its slashes or from the start where there is no scheme
// ("u:p@host/a.exe"), reaches its last '@' that a host follows, whatever stands before it (blanks,
// '#', '?', '/', '"' and other '@' included).
std::string MaskUrl(std::string_view url);
// The same for the proxy's host field, which is typed without a scheme: its user information is
// everything from its start to its last '@' that a host follows, whatever it starts with.
std::string MaskProxyHost(std::string_view host);
// MaskUrlCredentials over a text that may quote a URL (or a setting libcurl takes as one) whole,
// where the quote may hold credentials the text's masking alone would not find: every quote is
// written as shownUrl, its masked form, first.
std::string MaskUrlCredentials(std::string_view text, std::string_view quotedUrl, std::string_view shownUrl);
// The same masking over wide text (command lines).
std::wstring MaskCredentials(std::wstring_view text);

// The whole text as a decimal signed 32-bit integer: optional '-', digits, nothing
// else. Empty when it is not a number or does not fit.
std::optional<std::int32_t> ToInt(std::string_view text);
// The whole text as an unsigned decimal 64-bit integer: digits only, no sign, nothing else.
// Empty when it is not such a number or does not fit.
std::optional<std::uint64_t> ToUint64(std::string_view text);

// Removes every leading and every trailing '"'.
std::string TrimQuotes(std::string text);

}  // namespace halvo::string_utils
