// The texts of read errors, shared by the codecs, and the quoted form in
// which every error text shows a string from outside.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/value.h"

namespace cov::json {

// `s` in double quotes, with \t \r \n \\ \" and \0 escaped and any other
// character that does not print (controls, separators other than the
// space, format characters, private use, non-characters) as \u{hex}.
std::string quoted_form(std::string_view s);

namespace detail {

std::string found_text(const Scalar& s);
std::string found_text(const Value& v);  // for values already parsed
// "floating point" rendering: plain decimal, ".0" when integral.
std::string float_text(double d);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace detail
}  // namespace cov::json
