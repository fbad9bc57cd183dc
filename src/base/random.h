// Random bytes from a cryptographically strong source seeded by the OS.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace cov {

void random_bytes(std::span<unsigned char> out);
// n random bytes written as 2n lowercase hexadecimal digits.
std::string random_hex(std::size_t n);

}  // namespace cov
