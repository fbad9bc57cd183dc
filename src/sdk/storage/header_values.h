// Readers of the header values storage answers carry (Content-Range,
// Retry-After). They stand on src/base alone, so the fuzz build has them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace cov::sdk::storage {

// Visible ASCII and tabs only, as a field value may hold.
bool visible_or_tab(std::string_view v);

// The total of a Content-Range value ("bytes a-b/total"); nullopt for "*",
// anything malformed, or a value above 2^64-1.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// The "a-b" of "bytes a-b/total", or nullopt for "*" and anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range_span(std::string_view v);

// A Retry-After value in whole seconds, or nothing (dates included).
std::optional<std::uint64_t> retry_after_value(std::string_view v);

}  // namespace cov::sdk::storage
