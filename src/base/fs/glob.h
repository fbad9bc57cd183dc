// The pattern engine shared by every ignore-rule set (".gitignore" and git's
// excludes, ".dockerignore"): one glob, compiled once, matched against
// '/'-separated relative paths. Rule sets (how lines become globs, what a
// match means) live with their callers; see gitignore.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cov::fs {

// Git's wildmatch syntax with '/' as the separator:
//   '*'   any run of bytes without '/';   '?'  one byte other than '/';
//   [...] one byte of a set other than '/' ("[!a-z]", "[^a-z]", "[[:digit:]]");
//   "**"  standing between separators or at either end: any run of bytes,
//         '/' included; "**/" also matches nothing (a/**/b matches a/b);
//         elsewhere "**" is '*';
//   '\'   takes the next byte literally.
// A pattern that cannot match anything (an unterminated class, an unknown
// [:class:], a trailing '\') compiles to a glob that matches nothing.
// Matching is byte-wise and case-sensitive; it runs in O(pattern x path).
class Glob {
 public:
  Glob() = default;
  static Glob compile(std::string_view pattern);

  bool matches(std::string_view path) const;
  // False for patterns that can match nothing.
  bool valid() const { return valid_; }

 private:
  // Dirs is "**/": it is followed by AnyRun and Byte '/', and may skip both.
  enum class Op : std::uint8_t { Byte, AnyByte, Set, Star, AnyRun, Dirs };
  struct Token {
    Op op;
    unsigned char byte = 0;  // Byte
    std::uint32_t set = 0;   // Set: index into sets_
  };
  using ByteSet = std::array<std::uint64_t, 4>;

  bool match_tokens(std::string_view path) const;

  std::vector<Token> tokens_;
  std::vector<ByteSet> sets_;
  // Fast forms of the commonest patterns: a literal, or '*' and a literal.
  std::string literal_;
  enum class Form : std::uint8_t { General, Literal, StarSuffix } form_ = Form::General;
  bool valid_ = false;
};

}  // namespace cov::fs
