// Base64 (RFC 4648): the standard alphabet with "=" padding and canonical
// decoding only, and the URL-safe alphabet without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace cov {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
cov::expected<std::string, std::string> base64_decode(std::string_view text);
// "=" is refused; unused bits of the last symbol must be zero.
cov::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace cov
