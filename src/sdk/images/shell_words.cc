/*
 * Splits in a single pass: the index i walks the text while word collects the current word and
 * in_word tells whether one has begun. Quoted and bare pieces append to the same word, so a'b c'd
 * gives the one word "ab cd".
 */
#include "sdk/images/shell_words.h"

namespace cov::sdk::images {

std::optional<std::vector<std::string>> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (i < n) {
    char c = s[i];
    if (!in_word) {
      if (blank(c)) {
        ++i;
        continue;
      }
      // Reached only between words, so the # in a#b is an ordinary character.
      if (c == '#') {
        while (i < n && s[i] != '\n') ++i;
        continue;
      }
      // A line continuation between words starts none.
      if (c == '\\' && i + 1 < n && s[i + 1] == '\n') {
        i += 2;
        continue;
      }
      // Set before the character is handled, so that an opening quote alone starts a word and ''
      // yields an empty one.
      in_word = true;
    }
    if (blank(c)) {
      words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= n) return std::nullopt;
        char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Inside double quotes a backslash disappears only before these four characters or a
        // newline, which goes with it; "\n" written as two characters keeps both.
        if (d == '\\') {
          if (i + 1 >= n) return std::nullopt;
          char e = s[i + 1];
          if (e == '"' || e == '$' || e == '\\' || e == '`') {
            word.push_back(e);
          } else if (e != '\n') {
            word.push_back('\\');
            word.push_back(e);
          }
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      if (s[i + 1] != '\n') word.push_back(s[i + 1]);
      i += 2;
    } else {
      word.push_back(c);
      ++i;
    }
  }
  // Tests the flag, not the text, so a final "" is kept.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace cov::sdk::images
