// Incremental parser of the server-sent events format (text/event-stream).
// Bytes arrive in pieces of any size: a line end (CR, LF or CRLF), a UTF-8
// sequence or the byte-order mark may be split anywhere across pieces. It
// depends on nothing but the standard library, so the fuzz build has it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace cov::http::sse {

struct Event {
  std::string type;  // the "event" field; empty when none was given
  std::string data;  // the data lines joined with "\n"
  std::string id;    // the last event id when the event was dispatched
};

struct ParseError {
  enum class Kind { Utf8, Parse };
  Kind kind = Kind::Utf8;
  std::string message;
};

class Parser {
 public:
  // Parses the next piece of the stream and appends the events it completes
  // to `out`, in order. After a UTF-8 error the events completed before the
  // offending byte have been appended; the parser must not be fed again.
  cov::expected<void, ParseError> feed(std::string_view bytes, std::vector<Event>& out);
  // The end of the stream: a truncated UTF-8 sequence fails; an event
  // without its closing blank line is dropped, as the format requires.
  cov::expected<void, ParseError> finish(std::vector<Event>& out);

  // The last valid "retry" field, in milliseconds (saturating).
  std::optional<std::uint64_t> retry() const { return retry_; }

 private:
  void text(std::string_view s, std::vector<Event>& out);
  void line(std::string_view s, std::vector<Event>& out);
  cov::expected<void, ParseError> utf8(std::string_view bytes, std::vector<Event>& out);

  bool bom_checked_ = false;
  std::string head_;          // first bytes, until the BOM question is settled
  std::string carry_;         // a UTF-8 sequence split across pieces
  std::uint64_t offset_ = 0;  // bytes of the stream validated so far
  std::string partial_;       // an unfinished line
  bool after_cr_ = false;     // the last line ended with CR: skip one LF
  std::string data_;
  bool has_data_ = false;
  std::string type_;
  std::string id_;
  std::optional<std::uint64_t> retry_;
};

}  // namespace cov::http::sse
