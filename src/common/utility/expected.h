#pragma once
// tl::expected is spelled through std::expected (C++23); g++ 12 has no monadic members.
#include <expected>
#include <utility>

namespace tl {
using std::expected;
using std::unexpected;
template <class E>
std::unexpected<std::decay_t<E>> make_unexpected(E&& e) { return std::unexpected<std::decay_t<E>>(std::forward<E>(e)); }
}  // namespace tl
