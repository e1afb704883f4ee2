#pragma once
// The masking of URL credentials written as regular expressions, one per rule, each replaced
// match by match as a regular-expression replace does; a stretch that any of them masks is
// masked. The linear masking of log lines and command lines must agree with it.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

namespace halvo::test {

template <typename CharT>
std::basic_string<CharT> MaskByRegularExpressions(const std::basic_string<CharT>& text) {
  using Regex = boost::basic_regex<CharT>;
  const auto widen = [](std::string_view ascii) { return std::basic_string<CharT>(ascii.begin(), ascii.end()); };
  static const Regex rules[] = {
      // Behind a run of slashes paired from its start, up to the authority's last '@'; a raw double
      // quote ends the authority.
      Regex(widen(R"((?<!/)(?://)+([^/?#"]+)(?:@|%40|%2540))"), boost::regex::perl),
      // Behind a scheme's one slash, or three and more.
      Regex(widen(R"([A-Za-z0-9+.-]:(?:/(?!/)|/{3,})([^/?#"]+)(?:@|%40|%2540))"), boost::regex::perl),
      // Greedy over a run free of blanks and double quotes, up to the last '@' that a host name
      // follows.
      Regex(widen(R"(//([^\s"]+)@[a-zA-Z0-9.-]+(?::\d+)?)"), boost::regex::perl),
  };
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& rule : rules) {
    using Iterator = boost::regex_iterator<typename std::basic_string<CharT>::const_iterator>;
    for (Iterator it(text.begin(), text.end(), rule), end; it != end; ++it) {
      const auto begin = static_cast<std::size_t>((*it)[1].first - text.begin());
      auto stop = static_cast<std::size_t>((*it)[1].second - text.begin());
      // The '@' (or its encoded form) behind the user information is masked with it.
      stop += text.compare(stop, 5, widen("%2540")) == 0 ? 5 : text.compare(stop, 3, widen("%40")) == 0 ? 3 : 1;
      spans.emplace_back(begin, stop);
    }
  }
  std::ranges::sort(spans);
  std::basic_string<CharT> out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i++];
    while (i < spans.size() && spans[i].first < end) end = std::max(end, spans[i++].second);
    out += text.substr(copied, begin - copied) + widen("***:***@");
    copied = end;
  }
  return out + text.substr(copied);
}

}  // namespace halvo::test
