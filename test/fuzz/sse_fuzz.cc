// The event-stream parser on arbitrary bytes: it must not crash, and neither
// cutting the stream into pieces (the first input byte picks the piece size)
// nor reading it in the data-only batch form must change what it yields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/sse.h"

namespace {

struct Run {
  std::vector<cov::http::sse::Event> events;
  bool failed = false;
};

Run parse(std::string_view s, size_t piece) {
  cov::http::sse::Parser p;
  Run r;
  for (size_t i = 0; i < s.size(); i += piece) {
    if (!p.feed(s.substr(i, piece), r.events)) {
      r.failed = true;
      return r;
    }
  }
  r.failed = !p.finish(r.events);
  return r;
}

// The batch form, emptied after every piece as a stream's reader does.
Run parse_batches(std::string_view s, size_t piece) {
  cov::http::sse::Parser p;
  cov::http::sse::DataBatch batch;
  Run r;
  auto take = [&] {
    for (size_t i = 0; i < batch.size(); ++i) r.events.push_back({{}, std::string(batch[i]), {}});
    batch.clear();
  };
  for (size_t i = 0; i < s.size(); i += piece) {
    bool ok = p.feed(s.substr(i, piece), batch).has_value();
    take();
    if (!ok) {
      r.failed = true;
      return r;
    }
  }
  r.failed = !p.finish(batch);
  take();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);
  Run whole = parse(s, s.size() + 1);
  Run cut = parse(s, piece);
  if (whole.failed != cut.failed || whole.events.size() != cut.events.size()) std::abort();
  for (size_t i = 0; i < whole.events.size(); ++i) {
    const auto& a = whole.events[i];
    const auto& b = cut.events[i];
    if (a.data != b.data || a.type != b.type || a.id != b.id) std::abort();
  }
  Run batches = parse_batches(s, piece);
  if (batches.failed != whole.failed || batches.events.size() != whole.events.size()) std::abort();
  for (size_t i = 0; i < whole.events.size(); ++i) {
    if (batches.events[i].data != whole.events[i].data) std::abort();
  }
  return 0;
}
