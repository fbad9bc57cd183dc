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

// The data of many events laid end to end in one buffer: a stream carrying
// events by the hundred thousand then costs one allocation per batch instead
// of one per event, and a cleared batch keeps its capacity for the next.
struct DataBatch {
  std::string bytes;
  std::vector<std::size_t> ends;  // where each event's data ends in `bytes`

  std::size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
  void push(std::string_view data) {
    bytes.append(data);
    ends.push_back(bytes.size());
  }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

struct ParseError {
  enum class Kind { Utf8, Parse };
  Kind kind = Kind::Utf8;
  std::string message;
};

class Parser {
 public:
  Parser();
  // Parses the next piece of the stream and appends the events it completes
  // to `out`, in order. After a UTF-8 error the events completed before the
  // offending byte have been appended; the parser must not be fed again.
  cov::expected<void, ParseError> feed(std::string_view bytes, std::vector<Event>& out);
  // The end of the stream: a truncated UTF-8 sequence fails; an event
  // without its closing blank line is dropped, as the format requires.
  cov::expected<void, ParseError> finish(std::vector<Event>& out);
  // The same, keeping only each event's data (what most streams use).
  cov::expected<void, ParseError> feed(std::string_view bytes, DataBatch& out);
  cov::expected<void, ParseError> finish(DataBatch& out);

  // An open event or line longer than this fails the feed (default: the
  // transport's cap on one event).
  void set_max_event_bytes(std::size_t n);

  // The last valid "retry" field, in milliseconds (saturating).
  std::optional<std::uint64_t> retry() const { return retry_; }

 private:
  // Out is std::vector<Event> or DataBatch.
  template <class Out>
  cov::expected<void, ParseError> feed_to(std::string_view bytes, Out& out);
  template <class Out>
  cov::expected<void, ParseError> feed_unchecked(std::string_view bytes, Out& out);
  cov::expected<void, ParseError> size_check(std::size_t open_data) const;
  template <class Out>
  cov::expected<void, ParseError> utf8(std::string_view bytes, Out& out);
  template <class Out>
  void text(std::string_view s, Out& out);
  template <class Out>
  void line(std::string_view s, Out& out);
  void add_data(std::string_view value, std::vector<Event>& out);
  void add_data(std::string_view value, DataBatch& out);
  void dispatch(std::vector<Event>& out);
  void dispatch(DataBatch& out);
  cov::expected<void, ParseError> end();

  bool bom_checked_ = false;
  std::string head_;            // first bytes, until the BOM question is settled
  std::string carry_;           // a UTF-8 sequence split across pieces
  std::uint64_t offset_ = 0;    // bytes of the stream validated so far
  std::string partial_;         // an unfinished line
  bool after_cr_ = false;       // the last line ended with CR: skip one LF
  std::string data_;            // the open event's data (in a batch: only between pieces)
  std::size_t pending_at_ = 0;  // in a batch: where the open event's data starts
  bool has_data_ = false;
  std::string type_;
  std::string id_;
  std::optional<std::uint64_t> retry_;
  std::size_t max_event_;
};

}  // namespace cov::http::sse
