// Text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cov {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD the
// way WHATWG's decoder (and Node's Buffer.toString) does.
std::string utf8_lossy(std::string_view bytes);

// The reason phrase of an HTTP status from the IANA registry, or "" when the
// code has none.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace cov
