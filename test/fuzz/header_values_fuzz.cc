// The readers of numeric header values (Content-Length, and the decimal
// reader every other such header goes through) on arbitrary text, against
// std::from_chars: digits only, no sign or space, and nothing beyond range.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "http/exchange.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::uint64_t> oracle(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  const auto want = oracle(s);
  check(cov::decimal_u64(s) == want);
  const auto length = cov::http::detail::content_length_value(s);
  check(length == (want && *want <= std::uint64_t(INT64_MAX) ? want : std::nullopt));
  return 0;
}
