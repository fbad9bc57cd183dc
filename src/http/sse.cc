/*
 * Turns stream bytes into events in stages, each holding back what it cannot finish until the next
 * piece. The byte-order mark is settled first, then UTF-8 is validated, then text is cut into
 * lines, and each line updates the open event, which a blank line dispatches. The same templates
 * serve both output forms, which differ in where open data lives: in the parser, or at the tail of
 * the batch. The size cap is tested after each piece that parsed without error.
 */
#include "http/sse.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "base/text.h"
#include "http/limits.h"

namespace cov::http::sse {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct Utf8Scan {
  size_t valid = 0;        // bytes of complete, valid sequences
  bool truncated = false;  // the rest is a valid but unfinished sequence
  size_t bad_len = 0;      // > 0: the rest starts with an invalid sequence this long
};

// The longest valid prefix of `s`.
Utf8Scan scan_utf8(std::string_view s) {
  // ASCII runs are skipped in bulk and other sequences one by one. For "a" followed by E2 82 this
  // stops at 1 with truncated set.
  std::size_t i = 0;
  for (;;) {
    i = ascii_run_end(s, i);
    if (i == s.size()) return {i, false, 0};
    const Utf8Sequence q = utf8_sequence(s, i);
    if (q.status == Utf8Status::Truncated) return {i, true, 0};
    if (q.status == Utf8Status::Invalid) return {i, false, q.len};
    i += q.len;
  }
}

ParseError utf8_error(std::uint64_t index, size_t bad_len) {
  std::string m = bad_len == 0
                      ? "incomplete utf-8 byte sequence from index " + std::to_string(index)
                      : "invalid utf-8 sequence of " + std::to_string(bad_len) +
                            " bytes from index " + std::to_string(index);
  return ParseError{ParseError::Kind::Utf8, std::move(m)};
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

cov::expected<void, ParseError> Parser::feed(std::string_view bytes, std::vector<Event>& out) {
  return feed_to(bytes, out);
}
cov::expected<void, ParseError> Parser::finish(std::vector<Event>& /*out*/) { return end(); }
cov::expected<void, ParseError> Parser::finish(DataBatch& /*out*/) { return end(); }

cov::expected<void, ParseError> Parser::feed(std::string_view bytes, DataBatch& out) {
  // The data of an event is written straight into the batch; only an event
  // still open when a piece ends is kept aside until the next piece.
  if (has_data_) {
    // Put back at the tail because the caller may have emptied the batch since the last piece,
    // which makes the old offset stale.
    pending_at_ = out.bytes.size();
    out.bytes.append(data_);
    data_.clear();
  }
  auto r = feed_to(bytes, out);
  if (has_data_) {
    // Done after an error too, so the batch's bytes stop at its last completed event.
    data_.assign(out.bytes, pending_at_);
    out.bytes.resize(pending_at_);
  }
  return r;
}

Parser::Parser() : max_event_(limits::kEventBytes) {}

void Parser::set_max_event_bytes(std::size_t n) { max_event_ = n; }

// The limit is inclusive: exactly max_event_ bytes still pass. Only what stays open after a piece
// is measured.
cov::expected<void, ParseError> Parser::size_check(std::size_t open_data) const {
  // An event that never ends, or a line that never does, would grow until
  // memory runs out.
  if (partial_.size() > max_event_ || open_data > max_event_) {
    return cov::unexpected(
        ParseError{ParseError::Kind::Parse,
                   "event longer than the limit of " + std::to_string(max_event_) + " bytes"});
  }
  return {};
}

void Parser::add_data(std::string_view value, std::vector<Event>& /*out*/) {
  // Tests the flag, not the length, so an empty first line still counts: two bare data lines give
  // a single newline.
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
}

void Parser::add_data(std::string_view value, DataBatch& out) {
  if (has_data_) {
    out.bytes.push_back('\n');
  } else {
    pending_at_ = out.bytes.size();
  }
  out.bytes.append(value);
  has_data_ = true;
}

void Parser::dispatch(std::vector<Event>& out) {
  // The type is moved out, but the id is copied because later events inherit it.
  out.push_back(Event{std::move(type_), std::move(data_), id_});
  data_.clear();
}

void Parser::dispatch(DataBatch& out) { out.ends.push_back(out.bytes.size()); }

template <class Out>
cov::expected<void, ParseError> Parser::feed_to(std::string_view bytes, Out& out) {
  auto r = feed_unchecked(bytes, out);
  if (!r) return r;
  if constexpr (std::is_same_v<Out, DataBatch>) {
    return size_check(has_data_ ? out.bytes.size() - pending_at_ : 0);
  } else {
    return size_check(has_data_ ? data_.size() : 0);
  }
}

template <class Out>
cov::expected<void, ParseError> Parser::feed_unchecked(std::string_view bytes, Out& out) {
  if (!bom_checked_) {
    head_.append(bytes);
    const size_t k = std::min(head_.size(), kBom.size());
    // EF BB alone could still become the mark and waits; EF BB 41 differs at the third byte and
    // goes on to validation.
    if (head_.compare(0, k, kBom.substr(0, k)) == 0 && head_.size() < kBom.size()) return {};
    bom_checked_ = true;
    std::string head = std::move(head_);
    head_.clear();
    std::string_view rest = head;
    if (rest.starts_with(kBom)) {
      rest.remove_prefix(kBom.size());
      // The mark counts too, so error indexes refer to the stream as received.
      offset_ += kBom.size();
    }
    return utf8(rest, out);
  }
  return utf8(bytes, out);
}

template <class Out>
cov::expected<void, ParseError> Parser::utf8(std::string_view bytes, Out& out) {
  if (!carry_.empty()) {
    // Complete the split sequence with as few bytes as it needs.
    while (!bytes.empty()) {
      // E2 82 in one piece and AC in the next join here. offset_ stays at the first byte until the
      // sequence is whole, so an error names where it began.
      carry_.push_back(bytes.front());
      bytes.remove_prefix(1);
      auto s = scan_utf8(carry_);
      if (s.bad_len) return cov::unexpected(utf8_error(offset_, s.bad_len));
      if (!s.truncated) {
        text(carry_, out);
        offset_ += carry_.size();
        carry_.clear();
        break;
      }
    }
    if (!carry_.empty()) return {};
  }
  auto s = scan_utf8(bytes);
  // Parsed before the error check, so events ahead of a bad byte still reach the caller.
  text(bytes.substr(0, s.valid), out);
  offset_ += s.valid;
  if (s.bad_len) return cov::unexpected(utf8_error(offset_, s.bad_len));
  if (s.truncated) carry_.assign(bytes.substr(s.valid));
  return {};
}

cov::expected<void, ParseError> Parser::end() {
  if (!bom_checked_) {
    bom_checked_ = true;
    // A strict prefix of the BOM is a truncated sequence.
    if (!head_.empty()) return cov::unexpected(utf8_error(offset_, 0));
  }
  if (!carry_.empty()) return cov::unexpected(utf8_error(offset_, 0));
  // An unfinished line and an event without its blank line are dropped.
  partial_.clear();
  data_.clear();
  has_data_ = false;
  return {};
}

template <class Out>
void Parser::text(std::string_view s, Out& out) {
  const char* p = s.data();
  const char* end = p + s.size();
  if (after_cr_ && p != end) {
    if (*p == '\n') ++p;
    after_cr_ = false;
  }
  // Most streams end their lines with LF only: look for CR once, and again
  // only after passing the one found.
  const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
  if (cr == nullptr) cr = end;
  while (p != end) {
    // A remembered CR behind p has been used, so the next one is looked for. With none left, cr
    // stays at end and the search is not repeated.
    if (cr < p) {
      cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
      if (cr == nullptr) cr = end;
    }
    // Searching only up to the CR makes the nearer line end win.
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(cr - p)));
    const char* q = lf ? lf : cr;
    if (q == end) {
      partial_.append(p, q);
      return;
    }
    if (partial_.empty()) {
      line(std::string_view(p, static_cast<size_t>(q - p)), out);
    } else {
      partial_.append(p, q);
      std::string l = std::move(partial_);
      partial_.clear();
      line(l, out);
    }
    if (*q == '\r') {
      // The line was handled already; whether an LF follows is known only with the next piece.
      if (q + 1 == end) {
        after_cr_ = true;
        return;
      }
      if (q[1] == '\n') ++q;
    }
    p = q + 1;
  }
}

template <class Out>
void Parser::line(std::string_view l, Out& out) {
  if (l.empty()) {
    // Without data nothing is dispatched, yet the type is still reset, so it cannot carry over
    // into the next event.
    if (has_data_) {
      dispatch(out);
      has_data_ = false;
    }
    type_.clear();
    return;
  }
  if (l.front() == ':') return;  // comment
  if (l.starts_with("data:")) {
    std::string_view value = l.substr(5);
    // Only one space goes: a value written with two keeps the second.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    add_data(value, out);
    return;
  }
  std::string_view field = l, value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    add_data(value, out);
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  } else if (field == "retry") {
    if (all_digits(value)) {
      std::uint64_t v = 0;
      for (char c : value) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so nothing wraps. With v at 1844674407370955161, a digit 5
        // gives exactly UINT64_MAX and a 6 saturates; once there, further digits leave it there.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
      }
      retry_ = v;
    }
  }
}

}  // namespace cov::http::sse
