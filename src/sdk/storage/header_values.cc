/*
 * Parses header values that come from outside into numbers, answering nullopt instead of an error
 * for what it cannot read. The readers share parse_u64, which tolerates one leading '+'; where
 * that is too lenient, the reader itself refuses the sign.
 */
#include "sdk/storage/header_values.h"

#include "base/text.h"

namespace cov::sdk::storage {

namespace {

// Digits with an optional leading '+', within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return decimal_u64(s);
}

}  // namespace

bool visible_or_tab(std::string_view v) {
  for (char ch : v) {
    auto b = static_cast<unsigned char>(ch);
    // Through unsigned char, bytes from 0x80 up compare as large values and not as negative ones.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range_span(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  v = v.substr(0, slash);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = parse_u64(v.substr(0, dash)), b = parse_u64(v.substr(dash + 1));
  // parse_u64 would let "+1-5" through, so both ends are checked for a sign here.
  if (!a || !b || v.front() == '+' || v[dash + 1] == '+') return std::nullopt;
  return std::pair{*a, *b};
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  if (!visible_or_tab(value)) return std::nullopt;
  auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_u64(value.substr(slash + 1));
}

std::optional<std::uint64_t> retry_after_value(std::string_view s) {
  if (!visible_or_tab(s)) return std::nullopt;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return parse_u64(s);
}

}  // namespace cov::sdk::storage
