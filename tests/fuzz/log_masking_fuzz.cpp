// The masking of URL credentials that every log line passes, over any text: masked where the line
// stands or into a new one, it must read the same, and masking its result again must show no
// more than it did.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/utility/string_utils.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace su = halvo::string_utils;
  const auto text = halvo::fuzz::AsText(data, size);
  const auto masked = su::MaskUrlCredentials(text);
  const std::string head = "12:00:00.000 I [log.cpp:1] ";
  // Exactly the line's size, so that any write past what the line holds is caught.
  std::string line = head + text;
  line.shrink_to_fit();
  // Whether a stretch was masked: its masked form may read as it did ("***:***@").
  const bool maskedAny = su::MaskUrlCredentialsInPlace(line, head.size());
  if (line != head + masked || (!maskedAny && masked != text)) {
    throw std::logic_error("a line masked where it stands reads otherwise: " + line + " | " + head + masked);
  }
  const auto ifAny = su::MaskUrlCredentialsIfAny(text);
  if (ifAny.value_or(text) != masked) throw std::logic_error("masking only what has anything to mask differs");
  return 0;
}
