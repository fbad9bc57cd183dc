// Methods, header lists and the checks of what goes into or comes out of a
// head: header names and values, Content-Length.
#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "http/exchange.h"
#include "http/http.h"

namespace cov::http {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
    case Method::Patch:
      return "PATCH";
    case Method::Head:
      return "HEAD";
  }
  // Reached only by a value outside the enum.
  return "GET";
}

// The length check also keeps `b[i]` within range.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// With A:1, B:2, a:3 in the list, setting A to 9 leaves A:9, B:2.
void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Header& h) { return iequals(h.name, name); });
  if (it == entries_.end()) {
    entries_.push_back({std::move(name), std::move(value)});
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  // `name` has been moved from by now, so the comparison uses the stored copy. Starting at `it +
  // 1` keeps that entry out of the removal and in place.
  entries_.erase(std::remove_if(it + 1, entries_.end(),
                                [&](const Header& h) { return iequals(h.name, it->name); }),
                 entries_.end());
}

// Entries of the same name are kept side by side, and get() then finds the earliest.
void Headers::add(std::string name, std::string value) {
  entries_.push_back({std::move(name), std::move(value)});
}

// `name` must not view a string of this list, since entries move while it is still being compared.
void Headers::remove(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Header& h) { return iequals(h.name, name); }),
                 entries_.end());
}

// The view points into the entry, so it is good only until the list changes.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (auto& h : entries_)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Refusing CR and LF keeps a value from starting another header line. The loop variable is
// unsigned because bytes from 0x80 up could otherwise be negative and fail the 0x20 test. An empty
// value passes.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

namespace detail {

// 9223372036854775807 is accepted, 9223372036854775808 is not.
std::optional<std::uint64_t> content_length_value(std::string_view v) {
  auto n = decimal_u64(v);
  if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return n;
}

// One object has to see all headers of an answer, since each check depends on those before it. A
// second Content-Length is a fault even when it repeats the same number.
const char* FramingCheck::add(std::string_view name, std::string_view value) {
  constexpr const char* kBothFramings = "both Content-Length and Transfer-Encoding in the answer";
  if (iequals(name, "Content-Length")) {
    auto n = content_length_value(value);
    if (!n) return "invalid Content-Length in the answer";
    if (content_length) return "more than one Content-Length in the answer";
    if (transfer_encoding) return kBothFramings;
    content_length = n;
  } else if (iequals(name, "Transfer-Encoding")) {
    // Together with the check above, this catches the two framings in either order; a repeated
    // Transfer-Encoding passes.
    if (content_length) return kBothFramings;
    transfer_encoding = true;
  }
  return nullptr;
}

}  // namespace detail

}  // namespace cov::http
