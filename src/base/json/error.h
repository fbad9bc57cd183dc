// Reader errors with their position and field path, and the reading options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cov::json {

struct PathStep {
  enum class Kind { Index, Key, Variant, Untyped } kind = Kind::Untyped;
  std::size_t index = 0;
  std::string name;
};

struct Error {
  std::string description;             // e.g. "missing field `x`", "expected value"
  std::uint64_t line = 0, column = 0;  // line 0 = no known position
  std::vector<PathStep> path;          // outermost first
  // description + " at line L column C" (only when line != 0)
  std::string text() const;
  // "sandboxes[2].status", "[0].id"; "" when only untyped steps
  std::string path_text() const;
  // path_text() + ": " + text(), or text() alone when path_text() is empty
  std::string text_with_path() const;
};

struct ReadOptions {
  // true: nothing after the first complete value is examined; false: only
  // ' ', '\t', '\n', '\r' may follow ("trailing characters").
  bool ignore_trailing = false;
  // The max_depth-th nested opening bracket fails "recursion limit exceeded".
  int max_depth = 128;
};

}  // namespace cov::json
