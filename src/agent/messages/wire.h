// Shared by the entry points of this folder: whole-body reading with the
// reader's failure text, and appending one member to an open object.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"
#include "base/json/json.h"

namespace cov::agent::detail {

// Only white space may follow the value; the failure text carries the
// reader's position.
template <class T>
cov::expected<T, std::string> read_whole(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r) return cov::unexpected(r.error().text());
  return std::move(*r);
}

// Reads T from a value that was buffered before its kind was known.
template <class T>
cov::expected<T, std::string> read_buffered(const json::Value& v) {
  auto r = json::detail::read_buffered<T>(v);
  if (!r) return cov::unexpected(r.error().text());
  return std::move(*r);
}

template <class T>
void append_member(std::string& out, bool& first, std::string_view key, const T& v) {
  if (!first) out += ',';
  first = false;
  json::write_string(out, key);
  out += ':';
  json::Codec<T>::write(out, v);
}

}  // namespace cov::agent::detail
