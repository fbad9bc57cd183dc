// Streamed event texts, many to one queued item: a batch type of the
// streamed road (call.h) whose deliveries reach the callback through a small
// JavaScript loop instead of one native call per event.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "http/sse.h"
#include "node/call.h"
#include "node/to_js.h"

namespace cov::node {

// The texts of one network read's events, in one buffer: events cross to
// the JavaScript thread by the hundred thousand, and one allocation per
// batch (handed back to the producer once delivered, see StreamItems)
// instead of one per event keeps the producer and the callback from
// waiting on each other.
struct TextBatch {
  http::sse::DataBatch texts;
  bool ascii = true;  // every byte below 0x80: read as Latin-1
};

template <>
struct StreamItems<TextBatch> {
  static constexpr bool reusable = true;
  static std::size_t count(const TextBatch& b) { return b.texts.size(); }
  static Result<napi_value> convert(napi_env env, TextBatch& b, std::size_t i) {
    const std::string_view t = b.texts[i];
    if (!b.ascii) return make_string(env, t);
    napi_value v = nullptr;
    napi_status st = napi_create_string_latin1(env, t.data(), t.size(), &v);
    if (st != napi_ok) return make_string(env, t);
    return v;
  }
  static void reset(TextBatch& b) {
    b.texts.clear();
    b.ascii = true;
  }
  // A small JavaScript loop over the batches of one delivery: their bytes
  // become a few strings and each event a substring of one, which costs far
  // less than a native call and a new string per event. Each call of the
  // loop takes as many events as fit before `deadline` at the callback's
  // pace, so that a slow callback gives the thread back in time. The loop
  // records how far it got, so a callback that throws is reported as
  // uncaught and the loop goes on with the next event, as with one call per
  // event. Moves `at` past what it delivered.
  static Delivered deliver(napi_env env, napi_value callback, std::span<TextBatch> batches,
                           Cursor& at, StreamBase::Clock::time_point deadline, Pace& pace);
};

// Hands one decoded batch to the stream in one go, its buffers traded for
// those of a batch already delivered.
inline void emit_texts(const Emitter<TextBatch>& emit, http::sse::DataBatch& texts) {
  TextBatch b = emit.spare();
  std::swap(b.texts, texts);
  b.ascii = cov::is_ascii(b.texts.bytes);
  emit(std::move(b));
}

}  // namespace cov::node
