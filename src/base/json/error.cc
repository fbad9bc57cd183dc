/*
 * Renders a read error as text: its description, its position when known, and the path to the
 * value.
 */
#include "base/json/error.h"

namespace cov::json {

std::string Error::text() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::path_text() const {
  bool meaningful = false;
  // One typed step is enough to print the path; untyped steps alone would show only "?" marks.
  for (const PathStep& s : path) meaningful |= s.kind != PathStep::Kind::Untyped;
  if (!meaningful) return {};
  std::string out;
  bool first = true;
  for (const PathStep& s : path) {
    if (s.kind == PathStep::Kind::Index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      // An index takes no dot before it: key a, index 2, key b gives "a[2].b".
      if (!first) out += '.';
      out += s.kind == PathStep::Kind::Untyped ? std::string("?") : s.name;
    }
    first = false;
  }
  return out;
}

std::string Error::text_with_path() const {
  std::string p = path_text();
  if (p.empty()) return text();
  return p + ": " + text();
}

}  // namespace cov::json
