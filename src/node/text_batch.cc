#include "node/text_batch.h"

#include <cstdint>
#include <string>

#include "node/error.h"

namespace cov::node {
namespace {

// Events [start, stop) of `ends`, whose texts make up `text` from UTF-16
// offset `base` on.
constexpr char kBatchLoop[] = R"js((function (cb, text, ends, start, stop, base) {
  'use strict';
  let i = start;
  let from = (start === 0 ? 0 : ends[start - 1]) - base;
  try {
    for (; i < stop; i++) {
      const to = ends[i] - base;
      cb(text.substring(from, to));
      from = to;
    }
  } finally {
    ends.next = i + 1;
  }
}))js";

// The bytes of one string of a batch, at most: a larger string would go to
// V8's large-object space, which maps fresh pages for every string and
// unmaps them after the next collection. 64 KiB of UTF-8 is at most 128 KiB
// of UTF-16, below the limit.
constexpr std::size_t kSegmentBytes = 60 * 1024;

// The loop function of the environment running on this thread (each
// environment has a thread of its own).
struct LoopCache {
  napi_env env = nullptr;
  napi_ref fn = nullptr;
};
thread_local LoopCache t_loop;

napi_value batch_loop(napi_env env) {
  napi_value fn = nullptr;
  if (t_loop.env == env && t_loop.fn != nullptr &&
      napi_get_reference_value(env, t_loop.fn, &fn) == napi_ok && fn != nullptr) {
    return fn;
  }
  napi_value src = nullptr;
  if (napi_create_string_utf8(env, kBatchLoop, NAPI_AUTO_LENGTH, &src) != napi_ok) return nullptr;
  if (napi_run_script(env, src, &fn) != napi_ok) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    return nullptr;
  }
  napi_ref ref = nullptr;
  if (napi_create_reference(env, fn, 1, &ref) != napi_ok) return nullptr;
  t_loop = LoopCache{env, ref};
  return fn;
}

// UTF-16 offsets of the texts' ends, counted from `units` on: what
// substring() counts in. Returns the offset after the batch.
std::uint64_t utf16_ends(const TextBatch& b, std::uint64_t units, std::uint32_t* out) {
  const auto& ends = b.texts.ends;
  if (b.ascii) {
    for (std::size_t i = 0; i < ends.size(); ++i) {
      out[i] = static_cast<std::uint32_t>(units + ends[i]);
    }
    return units + b.texts.bytes.size();
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    for (; at < ends[i]; ++at) {
      const auto c = static_cast<unsigned char>(b.texts.bytes[at]);
      if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;  // four-byte forms are surrogate pairs
    }
    out[i] = static_cast<std::uint32_t>(units);
  }
  return units;
}

}  // namespace

Delivered StreamItems<TextBatch>::deliver(napi_env env, napi_value callback,
                                          std::span<TextBatch> all, Cursor& at,
                                          StreamBase::Clock::time_point deadline, Pace& pace) {
  using Clock = StreamBase::Clock;
  while (at.item < all.size() && at.event >= all[at.item].texts.size()) {
    ++at.item;
    at.event = 0;
  }
  if (at.item == all.size()) return Delivered::all;
  // Every event from the cursor's batch on has one index and one UTF-16
  // end, counted over the batches laid end to end (the cursor's batch from
  // its start); each string stays within one batch.
  const std::size_t item0 = at.item;
  const std::span<TextBatch> batches = all.subspan(item0);
  std::size_t n = 0, bytes_total = 0;
  for (const TextBatch& b : batches) {
    n += b.texts.size();
    bytes_total += b.texts.bytes.size();
  }
  if (bytes_total > 0xFFFFFFFF) return Delivered::fallback;
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return Delivered::fallback;
  struct Close {
    napi_env env;
    napi_handle_scope scope;
    ~Close() { napi_close_handle_scope(env, scope); }
  } close{env, scope};
  napi_value loop = batch_loop(env);
  if (loop == nullptr) return Delivered::fallback;
  void* data = nullptr;
  napi_value buffer = nullptr, ends_v = nullptr;
  if (napi_create_arraybuffer(env, n * sizeof(std::uint32_t), &data, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_uint32_array, n, buffer, 0, &ends_v) != napi_ok) {
    return Delivered::fallback;
  }
  auto* units = static_cast<std::uint32_t*>(data);
  {
    std::uint64_t u = 0;
    std::size_t k = 0;
    for (const TextBatch& b : batches) {
      u = utf16_ends(b, u, units + k);
      k += b.texts.size();
    }
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  Clock::time_point now = Clock::now();
  std::size_t offset = 0;  // index of the batch's first event
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& ends = batches[b].texts.ends;
    const std::string& bytes = batches[b].texts.bytes;
    const bool ascii = batches[b].ascii;
    const std::size_t count = ends.size();
    // Segments of whole events, each one string of at most kSegmentBytes
    // (or one event, when an event alone is larger).
    std::size_t first = b == 0 ? at.event : 0;
    while (first < count) {
      const std::size_t from = first == 0 ? 0 : ends[first - 1];
      std::size_t stop = first + 1;
      while (stop < count && ends[stop] - from <= kSegmentBytes) ++stop;
      const std::size_t to = ends[stop - 1];
      napi_value text = nullptr;
      napi_status st = ascii ? napi_create_string_latin1(env, bytes.data() + from, to - from, &text)
                             : napi_create_string_utf8(env, bytes.data() + from, to - from, &text);
      if (st != napi_ok) return Delivered::fallback;
      const std::size_t g_stop = offset + stop;
      std::size_t start = offset + first;
      napi_value base_v = nullptr;
      napi_create_uint32(env, start == 0 ? 0 : units[start - 1], &base_v);
      while (start < g_stop) {
        // As many events as fit in the time left at the callback's pace.
        const std::size_t until = std::min(g_stop, start + pace.events_within(deadline - now));
        const std::size_t took_from = start;
        const Clock::time_point began = now;
        napi_value until_v = nullptr;
        napi_create_uint32(env, static_cast<std::uint32_t>(until), &until_v);
        while (start < until) {
          napi_value start_v = nullptr;
          napi_create_uint32(env, static_cast<std::uint32_t>(start), &start_v);
          napi_value argv[] = {callback, text, ends_v, start_v, until_v, base_v};
          st = napi_call_function(env, undefined, loop, 6, argv, nullptr);
          if (st == napi_ok) break;
          bool pending = false;
          napi_is_exception_pending(env, &pending);
          // JavaScript cannot run here any more (a terminating environment).
          if (!pending) return Delivered::stopped;
          // The callback threw: uncaught, and the stream goes on after it.
          raise_uncaught(env, Error{napi_pending_exception, {}, nullptr});
          napi_value next_v = nullptr;
          std::uint32_t next = 0;
          if (napi_get_named_property(env, ends_v, "next", &next_v) != napi_ok ||
              napi_get_value_uint32(env, next_v, &next) != napi_ok || next <= start) {
            return Delivered::stopped;
          }
          start = next;
        }
        start = until;
        now = Clock::now();
        pace.saw(now - began, until - took_from);
        at = {item0 + b, until - offset};
        if (now >= deadline && until < n) return Delivered::paused;
      }
      first = stop;
    }
    offset += count;
  }
  at = {all.size(), 0};
  return Delivered::all;
}

}  // namespace cov::node
