// Lowercase hexadecimal text of bytes.
#pragma once

#include <span>
#include <string>

namespace cov {

void append_hex_lower(std::string& out, std::span<const unsigned char> bytes);
std::string hex_lower(std::span<const unsigned char> bytes);

}  // namespace cov
