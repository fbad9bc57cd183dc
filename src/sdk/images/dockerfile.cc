/*
 * Turns Dockerfile text into a build plan: base image, other images needed, references that cannot
 * be resolved, context directory and image name. Physical lines are joined into instructions, with
 * heredoc bodies skipped, and the planner takes those in file order. The order matters, because a
 * name counts as a stage only after its FROM has been read, and the last FROM gives the base
 * image. White space is recognized in its Unicode forms directly on UTF-8 bytes.
 */
#include "sdk/images/dockerfile.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <unistd.h>

#include "base/text.h"
#include "sdk/images/shell_words.h"

namespace cov::sdk::images {

// Returns the length in bytes of the white space character starting at i, or 0 if there is none or
// i is at the end, so callers can loop until 0. For example, C2 A0 (no-break space) gives 2 and E3
// 80 80 (ideographic space) gives 3.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  // Reads past the end as 0, so a sequence cut off at the end of the text matches nothing.
  auto b = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned char c = b(0);
  if (i >= s.size()) return 0;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned char d = b(2);
    // The third byte covers U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029,
    // and U+202F.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode_start(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t n = unicode_space_at(s, i)) i += n;
  return s.substr(i);
}

std::string_view trim_unicode_end(std::string_view s) {
  for (;;) {
    std::size_t k = 0;
    // UTF-8 is read forwards, so the last one, two and three bytes are tried in turn. For "a"
    // followed by C2 A0, A0 alone is no space, but the last two bytes are, and both are cut.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (unicode_space_at(s, s.size() - len) == len) {
        k = len;
        break;
      }
    }
    if (k == 0) return s;
    s.remove_suffix(k);
  }
}

std::string_view trim_unicode(std::string_view s) {
  return trim_unicode_end(trim_unicode_start(s));
}

// Yields views into s and no empty words, however long the gaps. While start is npos the scan is
// between words.
std::vector<std::string_view> split_unicode_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    if (std::size_t n = unicode_space_at(s, i)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {

// Folds only A to Z; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The instruction word (up to the first white space) and the rest, trimmed.
std::pair<std::string, std::string_view> split_word(std::string_view t) {
  // For "run  echo hi" this gives "RUN" and "echo hi". The word is a copy, but the rest is a view
  // into t, which must stay alive.
  std::size_t end = 0;
  while (end < t.size() && unicode_space_at(t, end) == 0) ++end;
  return {upper_ascii(t.substr(0, end)), trim_unicode(t.substr(end))};
}

// Words split at white space outside quotes, quotes and backslashes kept, as
// the heredoc operators are looked for: "<<EOF" quoted is no operator.
std::vector<std::string_view> raw_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  char quote = 0;
  while (i < s.size()) {
    char c = s[i];
    // Inside quotes white space does not separate, so it is not looked for there.
    std::size_t space = quote ? 0 : unicode_space_at(s, i);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // A backslash takes the next byte with it, except in single quotes, so an escaped quote or
    // space neither opens a quote nor ends the word.
    if (c == '\\' && quote != '\'' && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    // Only the same kind of quote closes an open one: in "it's" within double quotes the
    // apostrophe is plain text.
    if (quote ? c == quote : (c == '\'' || c == '"')) quote = quote ? 0 : c;
    ++i;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

struct Heredoc {
  std::string name;
  bool strip_tabs = false;  // "<<-": the terminator may be indented with tabs
};

// The heredocs that RUN, COPY and ADD (also behind ONBUILD) open on their
// line, in order: "<<WORD" or "<<-WORD", the word quoted or not.
std::vector<Heredoc> heredocs_of(std::string_view word, std::string_view args) {
  // Unwraps a single level; an ONBUILD inside an ONBUILD opens no heredoc.
  if (word == "ONBUILD") {
    auto [inner, rest] = split_word(args);
    return inner == "ONBUILD" ? std::vector<Heredoc>{} : heredocs_of(inner, rest);
  }
  std::vector<Heredoc> out;
  if ((word != "RUN" && word != "COPY" && word != "ADD") ||
      args.find("<<") == std::string_view::npos)
    return out;
  for (std::string_view w : raw_words(args)) {
    if (!w.starts_with("<<")) continue;
    std::string_view rest = w.substr(2);
    bool strip = rest.starts_with('-');
    if (strip) rest.remove_prefix(1);
    // A third "<" makes it a here-string, which has no body to skip.
    if (rest.empty() || rest.find('<') != std::string_view::npos) continue;
    auto name = split_shell_words(rest);
    // The delimiter must come out as exactly one non-empty word, otherwise no body is skipped.
    if (!name || name->size() != 1 || name->front().empty()) continue;
    out.push_back({std::move(name->front()), strip});
  }
  return out;
}

// Hands out views into the text, which must outlive them. number() is the 1-based number of the
// line last returned, 0 before the first.
class PhysicalLines {
 public:
  explicit PhysicalLines(std::string_view text) : text_(text) {}
  // The next line without its line feed (and a carriage return before it).
  std::optional<std::string_view> next() {
    if (at_ >= text_.size()) return std::nullopt;
    std::size_t nl = text_.find('\n', at_);
    std::string_view line =
        nl == std::string_view::npos ? text_.substr(at_) : text_.substr(at_, nl - at_);
    // After a final line feed this equals the size, so no extra empty line is reported.
    at_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    ++number_;
    return line;
  }
  std::uint64_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::uint64_t number_ = 0;
};

// Carries what is known up to the current instruction, so its methods must be called in file
// order. Stages and stage_count grow with each FROM; seen keeps parent_images free of duplicates
// while the order of first use stays.
class Planner {
 public:
  DockerfilePlan plan;
  std::vector<std::string> stages;
  std::unordered_set<std::string> seen;
  std::optional<std::string> last_from;
  std::uint64_t stage_count = 0;  // FROM instructions read so far

  void check_reference(std::uint64_t line, const std::string& ref) {
    if (iequals_ascii(ref, "scratch")) return;
    // Tested before the digest, so a reference with both "$" and "@" is reported once, as a
    // build-arg expansion.
    if (contains(ref, '$')) {
      plan.unresolved_references.push_back({ref, line, UnresolvedReason::BuildArgExpansion});
      return;
    }
    if (contains(ref, '@')) {
      plan.unresolved_references.push_back({ref, line, UnresolvedReason::DigestPin});
      return;
    }
    // "--from=1" names the second stage once two are declared.
    if (is_stage_index(ref)) return;
    take_parent(ref);
  }

  // After two FROM lines "0" and "1" are stages, while "2" is taken as an image name. The cap of
  // 19 digits keeps n below 2^64, so it cannot overflow.
  bool is_stage_index(std::string_view ref) const {
    if (ref.empty() || ref.size() > 19) return false;
    std::uint64_t n = 0;
    for (char c : ref) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n < stage_count;
  }

  void take_parent(const std::string& ref) {
    for (const auto& s : stages)
      if (s == ref) return;
    if (seen.insert(ref).second) plan.parent_images.push_back(ref);
  }

  // Stays silent about "$" and "@", since from() already reported them when it read that line.
  void previous_from(const std::string& ref) {
    if (iequals_ascii(ref, "scratch") || contains(ref, '$') || contains(ref, '@')) return;
    take_parent(ref);
  }

  // Skips leading flags, then expects "image" or "image AS stage". Nothing in the plan changes
  // until the syntax checks have passed.
  std::optional<PlanError> from(std::string_view a, std::uint64_t line) {
    auto fail = [](std::string m) { return PlanError{false, std::move(m)}; };
    std::string_view w = trim_unicode_start(a);
    while (w.size() >= 2 && w.substr(0, 2) == "--") {
      std::size_t sp = w.find(' ');
      if (sp == std::string_view::npos)
        return fail("invalid Dockerfile flag syntax: " + std::string(a));
      std::string_view token = w.substr(0, sp);
      std::string_view r = trim_unicode_start(w.substr(sp + 1));
      // A flag with "=" is complete: "--platform=x img" leaves "img". Without it the next word is
      // its value, so "--platform x img" leaves "img" too.
      if (contains(token.substr(2), '=')) {
        w = r;
      } else {
        std::size_t sp2 = r.find(' ');
        if (sp2 == std::string_view::npos)
          return fail("missing value for Dockerfile flag '" + std::string(token) + "'");
        w = trim_unicode_start(r.substr(sp2 + 1));
      }
    }
    auto words = split_shell_words(w);
    std::string ln = std::to_string(line);
    if (!words) return fail("line " + ln + ": invalid FROM syntax '" + std::string(a) + "'");
    if (words->empty()) return fail("line " + ln + ": FROM must include a base image");
    std::optional<std::string> stage;
    if (words->size() >= 2) {
      if (!iequals_ascii((*words)[1], "as"))
        return fail("line " + ln + ": unsupported FROM syntax '" + std::string(a) + "'");
      if (words->size() == 2) return fail("line " + ln + ": FROM ... AS must include a stage name");
      stage = (*words)[2];
    }
    std::string image = (*words)[0];
    // The image of a FROM becomes a parent only when a later FROM with another image shows it was
    // not the last. After "FROM a" and "FROM b", a is a parent and b is still held back as the
    // possible base.
    if (last_from && *last_from != image) previous_from(*last_from);
    if (contains(image, '$')) {
      plan.unresolved_references.push_back({image, line, UnresolvedReason::BuildArgExpansion});
    } else if (contains(image, '@')) {
      plan.unresolved_references.push_back({image, line, UnresolvedReason::DigestPin});
    }
    if (stage) stages.push_back(*stage);
    ++stage_count;
    last_from = std::move(image);
    return std::nullopt;
  }

  // Accepts both "--from=x" and "--from x"; an empty value after the equals sign is ignored.
  void copy(std::string_view a, std::uint64_t line) {
    auto tokens = split_unicode_ws(a);
    std::vector<std::string> values;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string_view t = tokens[i];
      if (t.size() > 7 && t.substr(0, 7) == "--from=") {
        values.emplace_back(t.substr(7));
      } else if (t == "--from" && i + 1 < tokens.size()) {
        values.emplace_back(tokens[++i]);
      }
    }
    for (const auto& v : values) check_reference(line, v);
  }

  // Takes the from= pieces out of comma-separated mount options:
  // "--mount=type=bind,from=tools,target=/t" yields "tools".
  void run(std::string_view a, std::uint64_t line) {
    std::vector<std::string> values;
    for (std::string_view t : split_unicode_ws(a)) {
      if (t.substr(0, 8) != "--mount=") continue;
      std::string_view rest = t.substr(8);
      for (;;) {
        std::size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        if (piece.size() > 5 && piece.substr(0, 5) == "from=") values.emplace_back(piece.substr(5));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
    for (const auto& v : values) check_reference(line, v);
  }
};

// Rust-like components: trailing "/" and "." pieces do not count.
std::string_view strip_tail(std::string_view p) {
  // Each round removes one byte, so mixed endings unwind step by step: "/a/b/./" becomes "/a/b/.",
  // then "/a/b/" and "/a/b". A lone "/" is kept.
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(1);
    } else {
      return p;
    }
  }
}

// "/a/f" gives "/a", "/f" gives "/", and a bare "f" gives an empty view. Only the root and the
// empty path have no parent.
std::optional<std::string_view> parent_of(std::string_view p) {
  p = strip_tail(p);
  if (p == "/" || p.empty()) return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? std::string_view("/") : parent;
}

std::optional<std::string_view> file_name_of(std::string_view p) {
  p = strip_tail(p);
  if (p == "/" || p.empty()) return std::nullopt;
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == ".." || name == "." || name.empty()) return std::nullopt;
  return name;
}

// Uses the file's stem, or the directory's name when the stem is "dockerfile" in any case:
// "/srv/web.txt" gives "web", and both "/srv/app/Dockerfile" and "/srv/app/Dockerfile.dev" give
// "app". Where no usable UTF-8 name is left, the fixed name stands in.
std::string image_name_for(std::string_view abs_path) {
  auto name = file_name_of(abs_path);
  if (!name) return "sandbox-image";
  std::string_view stem = *name;
  std::size_t dot = stem.rfind('.');
  // A dot in front is part of the name, so ".hidden" stays whole.
  if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  if (stem.empty() || !cov::is_valid_utf8(stem)) return "sandbox-image";
  if (iequals_ascii(stem, "dockerfile")) {
    auto parent = parent_of(abs_path);
    if (!parent) return "sandbox-image";
    auto dir = file_name_of(*parent);
    if (!dir || !cov::is_valid_utf8(*dir)) return "sandbox-image";
    std::string_view t = trim_unicode(*dir);
    if (t.empty()) return "sandbox-image";
    return std::string(t);
  }
  return std::string(stem);
}

}  // namespace

std::vector<DockerfileInstruction> read_dockerfile_instructions(std::string_view text) {
  std::vector<DockerfileInstruction> out;
  std::vector<std::string_view> parts;
  bool continuing = false;
  std::uint64_t first = 0;
  PhysicalLines lines(text);
  // Emits the collected instruction and resets the state. It reads heredoc bodies from the same
  // line reader, so the main loop resumes after the last terminator.
  auto flush = [&] {
    if (!parts.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined.push_back(' ');
        joined += parts[i];
      }
      auto [word, args] = split_word(joined);
      // Heredoc bodies follow their instruction's line; none of their lines
      // is an instruction.
      for (const Heredoc& h : heredocs_of(word, args)) {
        while (auto body = lines.next()) {
          std::string_view end = *body;
          if (h.strip_tabs)
            while (end.starts_with('\t')) end.remove_prefix(1);
          // Without a terminator the body runs to the end of the text.
          if (end == h.name) break;
        }
      }
      // The arguments are copied because they point into joined, which ends with this block. The
      // last line number includes any heredoc body.
      out.push_back({std::move(word), std::string(args), first, lines.number()});
    }
    parts.clear();
    continuing = false;
  };
  while (auto phys = lines.next()) {
    std::string_view trimmed = trim_unicode(*phys);
    if (parts.empty() && (trimmed.empty() || trimmed.front() == '#')) continue;
    // Stays at the line the instruction began on while continuation lines are added; messages
    // refer to that line.
    if (!continuing) first = lines.number();
    std::string_view rest = trim_unicode_end(*phys);
    bool cont = !rest.empty() && rest.back() == '\\';
    if (cont) rest.remove_suffix(1);
    rest = trim_unicode(rest);
    if (!rest.empty() && rest.front() != '#') parts.push_back(rest);
    if (cont) {
      continuing = true;
    } else {
      flush();
    }
  }
  // Text ending in a continued line still yields its instruction; with nothing collected this does
  // nothing.
  flush();
  return out;
}

// Puts the working directory in front of a relative path without touching the disk or resolving
// "." and "..". The flag in PlanError is true here for a system failure, and false for errors in
// the Dockerfile.
cov::expected<std::string, PlanError> absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd(4096, '\0');
  // ERANGE means the buffer is too small, so it is doubled and the call repeated; other errors end
  // it.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return cov::unexpected(PlanError{true, std::strerror(errno)});
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  // In the root directory the path already ends in "/", and a second one must not be added.
  if (cwd.empty() || cwd.back() != '/') cwd.push_back('/');
  cwd += path;
  return cwd;
}

// Without a given context directory the Dockerfile's own directory is used. The first FROM that
// cannot be read ends planning with its error, as does text without any FROM.
cov::expected<DockerfilePlan, PlanError> plan_dockerfile(
    std::string_view dockerfile_path, const std::optional<std::string>& context_dir,
    std::string dockerfile_text, const std::optional<std::string>& registered_name) {
  auto abs = absolute_path(dockerfile_path);
  if (!abs) return cov::unexpected(std::move(abs.error()));
  Planner p;
  if (context_dir) {
    auto ctx = absolute_path(*context_dir);
    if (!ctx) return cov::unexpected(std::move(ctx.error()));
    p.plan.context_dir = std::move(*ctx);
  } else {
    auto parent = parent_of(*abs);
    p.plan.context_dir = parent ? std::string(*parent) : ".";
    if (p.plan.context_dir.empty()) p.plan.context_dir = ".";
  }
  for (const auto& l : read_dockerfile_instructions(dockerfile_text)) {
    const std::string& word = l.word;
    std::string_view args = l.args;
    if (word == "FROM") {
      if (auto e = p.from(args, l.first_line)) return cov::unexpected(std::move(*e));
    } else if (word == "COPY") {
      p.copy(args, l.first_line);
    } else if (word == "RUN") {
      p.run(args, l.first_line);
    } else if (word == "SHELL" || word == "LABEL" || word == "EXPOSE" || word == "VOLUME" ||
               word == "ONBUILD" || word == "STOPSIGNAL" || word == "HEALTHCHECK") {
      p.plan.no_effect_instructions.push_back({l.first_line, word});
    }
  }
  if (!p.last_from)
    return cov::unexpected(PlanError{false, "Dockerfile must contain a FROM instruction"});
  DockerfilePlan& plan = p.plan;
  plan.base_image = *p.last_from;
  // A COPY or RUN may have named the base image before it was known to be the base; it is listed
  // only once, as the base.
  std::erase(plan.parent_images, plan.base_image);
  for (const auto& s : p.stages)
    if (s == plan.base_image) plan.base_is_stage = true;
  plan.image_name = registered_name ? *registered_name : image_name_for(*abs);
  // Moved only now, after the instructions have been read from it.
  plan.dockerfile_text = std::move(dockerfile_text);
  // plan is a reference into p, so without the move the return would copy it.
  return std::move(plan);
}

std::string no_effect_warning(const NoEffectInstruction& i) {
  return "Dockerfile instruction '" + i.keyword +
         "' is applied during the image build but has no effect when running sandboxes from this "
         "image.";
}

std::string unresolved_reference_warning(const UnresolvedImageReference& u) {
  // There are two texts, so a reason other than build-arg expansion reads as a digest pin.
  std::string_view reason =
      u.reason == UnresolvedReason::BuildArgExpansion
          ? "contains a build-arg expansion that the SDK does not resolve at planning time"
          : "is pinned to a content digest, which cannot be matched by a locally-loaded image";
  return "line " + std::to_string(u.line) + ": image reference '" + u.reference + "' " +
         std::string(reason) +
         ". The build will pull this image from the configured registry instead of using a "
         "Covalmeric template. If '" +
         u.reference +
         "' was meant to resolve to a Covalmeric template, the resulting build image will be "
         "larger than a diff against that template.";
}

}  // namespace cov::sdk::images
