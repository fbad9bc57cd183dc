/*
 * Compiles git-style wildcard patterns and matches paths against them byte by byte. Compiling
 * turns the text into a list of tokens, with each bracket class kept as a 256-bit set that its
 * token refers to by index; malformed text gives a Glob that matches nothing. Patterns of plain
 * bytes, with or without one star in front, are then matched by string comparison. The rest run as
 * an automaton that tracks all possible positions at once, so the work is bounded by path length
 * times token count and does not explode with several stars.
 */
#include "base/fs/glob.h"

#include <optional>

namespace cov::fs {
namespace {

using ByteSet = std::array<std::uint64_t, 4>;

// The top two bits of c pick the word and the low six the bit: 'a' (97) is bit 33 of word 1.
void add(ByteSet& s, unsigned char c) { s[c >> 6] |= std::uint64_t{1} << (c & 63); }
bool has(const ByteSet& s, unsigned char c) { return (s[c >> 6] >> (c & 63)) & 1; }

// The POSIX classes git accepts, over ASCII only as git's own ctype does.
bool add_named_class(ByteSet& s, std::string_view name) {
  // Returns true so that a known name can fill the set and report success in one step; an unknown
  // name falls through to false, which makes parse_set reject the class.
  auto each = [&](auto pred) {
    for (int c = 0; c < 128; ++c) {
      if (pred(c)) add(s, static_cast<unsigned char>(c));
    }
    return true;
  };
  auto lower = [](int c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](int c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](int c) { return c >= '0' && c <= '9'; };
  auto alpha = [&](int c) { return lower(c) || upper(c); };
  auto alnum = [&](int c) { return alpha(c) || digit(c); };
  auto graph = [](int c) { return c > 32 && c < 127; };
  if (name == "alnum") return each(alnum);
  if (name == "alpha") return each(alpha);
  if (name == "blank") return each([](int c) { return c == ' ' || c == '\t'; });
  if (name == "cntrl") return each([](int c) { return c < 32 || c == 127; });
  if (name == "digit") return each(digit);
  if (name == "graph") return each(graph);
  if (name == "lower") return each(lower);
  if (name == "print") return each([](int c) { return c >= 32 && c < 127; });
  if (name == "punct") return each([&](int c) { return graph(c) && !alnum(c); });
  if (name == "space") {
    return each([](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  }
  if (name == "upper") return each(upper);
  if (name == "xdigit") {
    return each(
        [&](int c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  }
  return false;
}

// Parses the class that opens at p[i] == '['; returns the index past its
// closing ']', or nullopt when the class is malformed (it then matches
// nothing, as in git). The first member may be ']'; "a-" before ']' is
// literal; a range ends the run that a following '-' could extend.
std::optional<size_t> parse_set(std::string_view p, size_t i, ByteSet& set) {
  const size_t n = p.size();
  size_t k = i + 1;
  if (k >= n) return std::nullopt;
  bool negated = false;
  if (p[k] == '!' || p[k] == '^') {
    negated = true;
    if (++k >= n) return std::nullopt;
  }
  // The last single member, which a following '-' may extend; 0 means there is none. In "[a-c-e]"
  // the range a to c resets it, so the second '-' is literal and the set is a, b, c, '-' and 'e'.
  unsigned char prev = 0;
  // The closing ']' is looked for only after a member has been taken, which is what makes a
  // leading ']' literal: "[]a]" holds ']' and 'a', while "[]" never closes.
  while (true) {
    unsigned char c = static_cast<unsigned char>(p[k]);
    if (c == '\\') {
      if (++k >= n) return std::nullopt;
      c = static_cast<unsigned char>(p[k]);
      add(set, c);
    } else if (c == '-' && prev != 0 && k + 1 < n && p[k + 1] != ']') {
      c = static_cast<unsigned char>(p[++k]);
      if (c == '\\') {
        if (++k >= n) return std::nullopt;
        c = static_cast<unsigned char>(p[k]);
      }
      // v is wider than a byte so that a range ending at 255 terminates. A reversed range adds
      // nothing beyond its start, which is already in the set.
      for (unsigned v = prev; v <= c; ++v) add(set, static_cast<unsigned char>(v));
      c = 0;
    } else if (c == '[' && k + 1 < n && p[k + 1] == ':') {
      size_t s = k + 2, q = s;
      while (q < n && p[q] != ']') ++q;
      if (q >= n) return std::nullopt;
      // q is at the first ']' after "[:". The first test keeps the opening ':' from also serving
      // as the closing one, as in "[:]".
      if (q < s + 1 || p[q - 1] != ':') {
        add(set, '[');  // not a class name: '[' is a member, and git skips the ':'
        k = s - 1;
      } else {
        if (!add_named_class(set, p.substr(s, q - s - 1))) return std::nullopt;
        k = q;
        c = 0;
      }
    } else {
      add(set, c);
    }
    prev = c;
    if (++k >= n) return std::nullopt;
    if (p[k] == ']') break;
  }
  if (negated) {
    for (auto& w : set) w = ~w;
  }
  // Must follow the negation, which would otherwise put '/' into a set such as "[!a]".
  set['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));
  return k + 1;
}

}  // namespace

Glob Glob::compile(std::string_view p) {
  Glob g;
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) return Glob{};
      g.tokens_.push_back({Op::Byte, static_cast<unsigned char>(p[i + 1])});
      i += 2;
    } else if (c == '?') {
      g.tokens_.push_back({Op::AnyByte});
      ++i;
    } else if (c == '*') {
      size_t j = i;
      while (j < n && p[j] == '*') ++j;
      // Two or more stars cross directories only when they fill a whole path component. "a**b"
      // therefore compiles to a single Star, just like "a*b".
      const bool after_sep = i == 0 || p[i - 1] == '/';
      const bool before_sep =
          j == n || p[j] == '/' || (p[j] == '\\' && j + 1 < n && p[j + 1] == '/');
      if (j - i >= 2 && after_sep && before_sep) {
        if (j < n && p[j] == '/') {
          // Nothing, or any run ending in '/'.
          g.tokens_.push_back({Op::Dirs});
          g.tokens_.push_back({Op::AnyRun});
          g.tokens_.push_back({Op::Byte, '/'});
          i = j + 1;
        } else {
          // Also taken when an escaped '/' follows: that '/' then becomes a Byte of its own and
          // cannot be skipped.
          g.tokens_.push_back({Op::AnyRun});
          i = j;
        }
      } else {
        g.tokens_.push_back({Op::Star});
        i = j;
      }
    } else if (c == '[') {
      ByteSet set{};
      auto end = parse_set(p, i, set);
      if (!end) return Glob{};
      // The index is the size before the push, so this line has to precede it.
      g.tokens_.push_back({Op::Set, 0, static_cast<std::uint32_t>(g.sets_.size())});
      g.sets_.push_back(set);
      i = *end;
    } else {
      g.tokens_.push_back({Op::Byte, static_cast<unsigned char>(c)});
      ++i;
    }
  }
  g.valid_ = true;

  // Picks out patterns that need no automaton: "foo" becomes Literal and "*.o" StarSuffix with
  // literal ".o". A lone "*" is a StarSuffix with an empty literal and matches any path without
  // '/'.
  size_t first_byte = 0;
  if (!g.tokens_.empty() && g.tokens_[0].op == Op::Star) first_byte = 1;
  bool bytes_only = true;
  for (size_t t = first_byte; t < g.tokens_.size(); ++t) bytes_only &= g.tokens_[t].op == Op::Byte;
  if (bytes_only) {
    for (size_t t = first_byte; t < g.tokens_.size(); ++t)
      g.literal_ += static_cast<char>(g.tokens_[t].byte);
    g.form_ = first_byte ? Form::StarSuffix : Form::Literal;
  }
  return g;
}

bool Glob::matches(std::string_view path) const {
  if (!valid_) return false;
  switch (form_) {
    case Form::Literal:
      return path == literal_;
    // What the star stands for may not hold a '/': "*.o" takes "a.o" but refuses "d/a.o".
    case Form::StarSuffix:
      return path.size() >= literal_.size() && path.ends_with(literal_) &&
             path.substr(0, path.size() - literal_.size()).find('/') == std::string_view::npos;
    case Form::General:
      break;
  }
  return match_tokens(path);
}

// A simulation of the pattern as an automaton: state t means "tokens before t
// are matched". Star-like tokens also stand still on a byte and may be
// skipped (Dirs skips its AnyRun and '/' together), so every byte is looked
// at once per live state.
bool Glob::match_tokens(std::string_view path) const {
  const size_t n = tokens_.size();
  std::vector<std::uint8_t> cur(n + 1, 0), next(n + 1, 0);
  auto close = [&](std::vector<std::uint8_t>& s) {
    for (size_t t = 0; t < n; ++t) {
      if (!s[t]) continue;
      const Op op = tokens_[t].op;
      if (op == Op::Star || op == Op::AnyRun || op == Op::Dirs) s[t + 1] = 1;
      if (op == Op::Dirs) s[t + 3] = 1;
    }
  };
  cur[0] = 1;
  close(cur);
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // After the swap, next still holds the states from two bytes back.
    std::fill(next.begin(), next.end(), 0);
    bool live = false;
    for (size_t t = 0; t < n; ++t) {
      if (!cur[t]) continue;
      const Token& tok = tokens_[t];
      switch (tok.op) {
        case Op::Byte:
          if (c == tok.byte) next[t + 1] = 1;
          break;
        case Op::AnyByte:
          if (c != '/') next[t + 1] = 1;
          break;
        case Op::Set:
          if (c != '/' && has(sets_[tok.set], c)) next[t + 1] = 1;
          break;
        // Only the staying is recorded here; close() adds the step past the star.
        case Op::Star:
          if (c != '/') next[t] = 1;
          break;
        case Op::AnyRun:
          next[t] = 1;
          break;
        case Op::Dirs:  // consumes nothing itself
          break;
      }
    }
    close(next);
    for (auto v : next) live |= v != 0;
    if (!live) return false;
    cur.swap(next);
  }
  // State n means that all tokens are used up, and as the path is too, the match covers the whole
  // path and not just a part.
  return cur[n] != 0;
}

}  // namespace cov::fs
