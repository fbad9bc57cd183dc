// Helpers of this folder's tests: a read outcome as one comparable text.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace cov::agent::test {

// "ok", or the failure text as a caller of the readers sees it.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? "ok" : r.error().text();
}

// Buffered content as a container keeps it: members in text order, repeats
// kept.
inline json::Value buffered(std::string_view text) {
  json::detail::Context ctx;
  json::detail::TextReader r(ctx, text, {}, false);
  json::Value v;
  if (!json::detail::read_any(r, v, false)) return json::Value("bad test input");
  return v;
}

// The read outcome from buffered content (how nested tagged records are read).
template <class T>
std::string buffered_outcome(std::string_view text) {
  auto r = json::detail::read_buffered<T>(buffered(text));
  return r ? "ok" : r.error().text();
}

template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error();
}

}  // namespace cov::agent::test
