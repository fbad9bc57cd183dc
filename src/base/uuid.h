// UUIDs held as 128 bits: parsed from the hyphenated, simple, braced and
// "urn:uuid:" forms (hex digits of either case), written lowercase hyphenated.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace cov {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The error text describes the fault ("invalid length: …", "invalid
  // character: …", "invalid group …").
  static cov::expected<Uuid, std::string> parse(std::string_view text);
  // 8-4-4-4-12 lowercase.
  std::string to_string() const;
  // A random (version 4) UUID.
  static Uuid random_v4();

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace cov
