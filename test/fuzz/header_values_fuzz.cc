// The readers of numeric header values on arbitrary text, against
// std::from_chars: the decimal reader and Content-Length take digits only,
// no sign or space, nothing beyond range; Retry-After and Content-Range
// allow a leading '+' (and Retry-After blanks around it), nothing else.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "http/exchange.h"
#include "sdk/storage/header_values.h"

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

std::optional<std::uint64_t> signed_oracle(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return oracle(s);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void check_content_range(std::string_view s) {
  using namespace cov::sdk::storage;
  const auto slash = s.rfind('/');
  const auto total = content_range_total(s);
  if (!visible_or_tab(s) || slash == std::string_view::npos) {
    check(!total);
  } else {
    check(total == signed_oracle(s.substr(slash + 1)));
  }
  // A span read back is the same text again: "bytes a-b/" then anything.
  if (auto span = content_range_span(s)) {
    const auto first = s.find('/');
    check(first != std::string_view::npos);
    const std::string_view range = s.substr(6, first - 6);
    const auto dash = range.find('-');
    check(oracle(range.substr(0, dash)) == span->first);
    check(oracle(range.substr(dash + 1)) == span->second);
  }
}

void check_retry_after(std::string_view s) {
  const auto got = cov::sdk::storage::retry_after_value(s);
  if (!cov::sdk::storage::visible_or_tab(s)) return check(!got);
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  check(got == signed_oracle(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  const auto want = oracle(s);
  check(cov::decimal_u64(s) == want);
  const auto length = cov::http::detail::content_length_value(s);
  check(length == (want && *want <= std::uint64_t(INT64_MAX) ? want : std::nullopt));
  check_content_range(s);
  check_retry_after(s);
  return 0;
}
