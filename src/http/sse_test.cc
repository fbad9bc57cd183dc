/*
 * Drives the parser through both output forms and compares what they deliver. Parsing a list of
 * pieces into events also replays those pieces into a batch, so the helper that tries many cuts
 * checks the two forms against each other at each cut. Tables of cases cover line ends, fields and
 * bad UTF-8; the tests for field state and for the size cap drive a parser directly, without the
 * cut checks.
 */
#include "http/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cov::http::sse {
namespace {

// error is empty when the stream parsed, its end included; events completed before a failure are
// kept beside it.
struct Outcome {
  std::vector<Event> events;
  std::optional<std::string> error;
};

std::vector<std::string> datas(const Outcome& o) {
  std::vector<std::string> out;
  for (auto& e : o.events) out.push_back(e.data);
  return out;
}

// The data-only form of the parser, its batch emptied after every piece
// (as a stream's reader does) or never.
void expect_batch_form_agrees(const std::vector<std::string_view>& pieces, const Outcome& o) {
  // With draining, open data must survive the batch being emptied between pieces; without it,
  // offsets must hold in a batch that keeps growing.
  for (bool drain : {true, false}) {
    Parser p;
    DataBatch batch;
    std::vector<std::string> got;
    std::optional<std::string> error;
    auto take = [&] {
      if (!drain) return;
      for (std::size_t i = 0; i < batch.size(); ++i) got.emplace_back(batch[i]);
      batch.clear();
    };
    for (auto piece : pieces) {
      auto r = p.feed(piece, batch);
      // Collected before the error is looked at, since a failing piece may have completed events
      // first.
      take();
      if (!r) {
        error = r.error().message;
        break;
      }
    }
    if (!error) {
      auto r = p.finish(batch);
      if (!r) error = r.error().message;
    }
    // take reads drain by reference, so this makes the last call collect what an undrained batch
    // still holds.
    drain = true;
    take();
    EXPECT_EQ(got, datas(o));
    EXPECT_EQ(error, o.error);
  }
}

Outcome parse_pieces(const std::vector<std::string_view>& pieces) {
  Parser p;
  Outcome o;
  for (auto piece : pieces) {
    auto r = p.feed(piece, o.events);
    if (!r) {
      o.error = r.error().message;
      break;
    }
  }
  if (!o.error) {
    auto r = p.finish(o.events);
    if (!r) o.error = r.error().message;
  }
  expect_batch_form_agrees(pieces, o);
  return o;
}

// Every way of cutting the stream in two and in three, and byte by byte,
// must give what the whole stream gives.
void expect_split_invariant(std::string_view stream, const Outcome& whole) {
  auto same = [&](const Outcome& o, const std::string& how) {
    ASSERT_EQ(o.error, whole.error) << how;
    // A failed ASSERT leaves only this lambda; here it keeps the loop below from indexing past a
    // shorter list.
    ASSERT_EQ(o.events.size(), whole.events.size()) << how;
    for (size_t i = 0; i < o.events.size(); ++i) {
      EXPECT_EQ(o.events[i].data, whole.events[i].data) << how;
      EXPECT_EQ(o.events[i].type, whole.events[i].type) << how;
      EXPECT_EQ(o.events[i].id, whole.events[i].id) << how;
    }
  };
  // i and j may meet each other or either end, so empty pieces are covered too. A stream of 9
  // bytes gives 10 * 11 / 2 = 55 cuts.
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      same(parse_pieces({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}),
           "cuts at " + std::to_string(i) + "," + std::to_string(j));
    }
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  same(parse_pieces(bytes), "byte by byte");
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> data;
};

TEST(SseParser, EventsAndLineEndsWhateverTheCuts) {
  // In the mixed case CRLF ends the first line and a lone CR is the blank one, then LF and CRLF do
  // the same for b. A second mark becomes part of the field name, which makes the field unknown,
  // so that stream yields no events.
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"cr", "data: a\r\rdata: b\r\r", {"a", "b"}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"mixed ends", "data: a\r\n\rdata: b\n\r\n", {"a", "b"}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {"one\ntwo\n three"}},
      {"empty data dispatches", "data\n\ndata:\n\n", {"", ""}},
      {"comments and unknown fields", ": hi\nfoo: bar\ndata: x\n: mid\n\n", {"x"}},
      {"no data, no event", "event: ping\nid: 3\n\n\n\ndata: y\n\n", {"y"}},
      {"unfinished event dropped", "data: a\n\ndata: b\n", {"a"}},
      {"bom stripped once",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"a"}},
      {"second bom kept",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n"
       "\xEF\xBB\xBF"
       "data: b\n\n",
       {}},
      {"utf-8 kept",
       "data: h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\n\n",
       {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"}},
      {"colon in value", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = parse_pieces({c.stream});
    EXPECT_FALSE(whole.error);
    EXPECT_EQ(datas(whole), c.data);
    expect_split_invariant(c.stream, whole);
  }
}

TEST(SseParser, TypeIdAndRetry) {
  using namespace std::string_literals;
  Parser p;
  std::vector<Event> out;
  // The s suffix keeps the NUL inside the string, which would otherwise end there.
  const std::string stream =
      "retry: 2500\nevent: a\nid: 7\ndata: x\n\ndata: y\n\nretry: 1x\nid\ndata: z\n\n"
      "id: 8\nid: b\0c\ndata: w\n\n"s;
  ASSERT_TRUE(p.feed(stream, out));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].type, "a");
  EXPECT_EQ(out[0].id, "7");
  // The type lasts one event; the id lasts until changed.
  EXPECT_EQ(out[1].type, "");
  EXPECT_EQ(out[1].id, "7");
  EXPECT_EQ(out[2].id, "");   // "id" without a value clears it
  EXPECT_EQ(out[3].id, "8");  // an id holding NUL is ignored
  // 1x is not all digits, so the earlier value stays.
  EXPECT_EQ(p.retry(), 2500u);
}

TEST(SseParser, Utf8Failures) {
  // Events before the bad byte are delivered, then the error.
  auto o = parse_pieces({"data: a\n\ndata: \xFF\n\n"});
  EXPECT_EQ(datas(o), std::vector<std::string>{"a"});
  // The first event takes 9 bytes and the next field name, colon and space 6 more, so the bad byte
  // is at index 15.
  EXPECT_EQ(o.error, "invalid utf-8 sequence of 1 bytes from index 15");
  expect_split_invariant("data: a\n\ndata: \xFF\n\n", o);

  // E2 82 could begin a sequence until Z breaks it, so both bytes are counted; in the first three
  // only the leading byte is. Half a BOM fails at finish from the bytes held for the mark, not
  // from a split sequence.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xE2\x82Z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},  // truncated at the end
      {"\xEF\xBB", "incomplete utf-8 byte sequence from index 0"},  // half a BOM
  };
  for (const auto& [stream, message] : bad) {
    auto r = parse_pieces({stream});
    EXPECT_EQ(r.error, message) << stream;
    expect_split_invariant(stream, r);
  }
}

// An event, or a line, that never ends must not grow without bound; events
// up to the cap pass in both forms.
TEST(SseParser, OpenEventsAndLinesStopAtTheCap) {
  struct Case {
    std::vector<std::string> pieces;
    bool fails;
  };
  const std::string sixteen(16, 'x');
  // The first case passes although its data lines are 22 bytes, since each is complete within its
  // piece. The joined data is 8 + 1 + 7 = 16 bytes, just at the cap; one more byte makes 17 and
  // fails.
  const std::vector<Case> cases = {
      {{"data: " + sixteen + "\n\n", "data: " + sixteen + "\n\n"}, false},
      {{"data: " + sixteen, "x"}, true},                 // one line, never ended
      {{": " + sixteen + "x"}, true},                    // a comment line, too
      {{"data: 12345678\n", "data: 1234567\n"}, false},  // 16 bytes joined by "\n"
      {{"data: 12345678\n", "data: 12345678\n"}, true},  // an event whose data keeps growing
  };
  for (const auto& c : cases) {
    for (bool batch_form : {false, true}) {
      Parser p;
      p.set_max_event_bytes(16);
      std::vector<Event> events;
      DataBatch batch;
      std::optional<ParseError> error;
      for (const auto& piece : c.pieces) {
        auto r = batch_form ? p.feed(piece, batch) : p.feed(piece, events);
        if (!r) {
          error = r.error();
          break;
        }
      }
      ASSERT_EQ(error.has_value(), c.fails) << c.pieces.front() << " batch " << batch_form;
      if (error) {
        EXPECT_EQ(error->kind, ParseError::Kind::Parse);
        EXPECT_EQ(error->message, "event longer than the limit of 16 bytes");
      }
    }
  }
}

}  // namespace
}  // namespace cov::http::sse
