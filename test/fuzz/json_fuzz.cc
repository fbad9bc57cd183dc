// Reads arbitrary bytes as JSON in every mode: a parsed value must write and
// read back to itself, and the record readers must fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace fuzz {

using namespace cov::json;

// Reached on its own, as the elements of Failed::blobs and as an alternative of Event, so a change
// here shifts what several modes accept.
struct Blob {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::map<std::string, std::string> headers;
};
COV_JSON_RECORD(Blob)
    .positional()
    .required("uri", &Blob::uri)
    .alias("url")
    .required("size_bytes", &Blob::size_bytes)
    .optional("sha256", &Blob::sha256)
    .defaulted("headers", &Blob::headers) COV_JSON_END

enum class Reason { kA, kB };
COV_JSON_ENUM(Reason).object_form().value(Reason::kA, "a").value(Reason::kB, "b") COV_JSON_END

struct Plain {
  // Eight bits hold only -128 to 127, so a number such as 200 has no representation here.
  std::int8_t level = 0;
  double cpus = 0;
  Bytes data;
};
COV_JSON_RECORD(Plain)
    .strict()
    .positional()
    .defaulted("level", &Plain::level)
    .defaulted("cpus", &Plain::cpus)
    .defaulted("data", &Plain::data) COV_JSON_END

struct Failed {
  Reason reason = Reason::kA;
  std::vector<Blob> blobs;
};
COV_JSON_RECORD(Failed)
    .required("reason", &Failed::reason)
    .defaulted("blobs", &Failed::blobs) COV_JSON_END
struct Done {};
using Payload = std::variant<Plain, Failed, Done>;
COV_JSON_VARIANT(Payload)
    .tag("type")
    .alt<Plain>("plain", "Plain")
    .alt<Failed>("failed", "Failed")
    .unit<Done>("done", "Done") COV_JSON_END

struct Envelope {
  std::string id;
  Payload payload;
};
COV_JSON_RECORD(Envelope).required("id", &Envelope::id).flatten(&Envelope::payload) COV_JSON_END

struct Active {};
struct Pinned {
  cov::Uuid version_id;
};
COV_JSON_RECORD(Pinned).required("version_id", &Pinned::version_id) COV_JSON_END
using Policy = std::variant<Active, Pinned>;
COV_JSON_VARIANT(Policy)
    .external()
    .unit<Active>("active", "Active")
    .alt<Pinned>("pinned", "Pinned") COV_JSON_END
using Event = std::variant<Blob, Plain>;
// No tag names the alternative, so the fields have to: Blob requires uri and size_bytes, while
// Plain defaults all its fields, so {} can only fit Plain.
COV_JSON_VARIANT(Event)
    .untagged()
    .alt<Blob>("blob", "Blob")
    .alt<Plain>("plain", "Plain") COV_JSON_END

template <class T>
void all_modes(std::string_view text, const std::optional<Value>& value) {
  auto t = read<T>(text);
  if (t) {
    // A weaker check than the one for Value: the records define no operator==, so the written text
    // only has to be readable, not equal.
    std::string w = write(*t);
    // What the writer makes is read again.
    if (!read<T>(w)) std::abort();
  } else if (t.error().description.empty()) {
    std::abort();
  }
  // Empty when the text did not parse as JSON. Both results are dropped, so these calls can only
  // reveal a crash or a sanitizer report.
  if (value) {
    (void)from_value<T>(*value);
    (void)detail::read_buffered<T>(*value);
  }
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cov::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);
  // Filled only after the round trips below have passed.
  std::optional<Value> value;
  if (v) {
    std::string w = write(*v);
    auto again = parse(w);
    if (!again || !(*again == *v)) std::abort();
    // Equal values are not enough; the second writing must also give the same bytes.
    if (write(*again) != w) std::abort();
    // Compared by value, since the layout differs from the compact text.
    auto pretty = parse(write_pretty(*v));
    if (!pretty || !(*pretty == *v)) std::abort();
    // Moved last, because the comparisons above still read *v.
    value = std::move(*v);
  }
  // Runs even when parse failed, so the typed readers meet malformed text too.
  fuzz::all_modes<fuzz::Blob>(text, value);
  fuzz::all_modes<fuzz::Envelope>(text, value);
  fuzz::all_modes<fuzz::Payload>(text, value);
  fuzz::all_modes<fuzz::Policy>(text, value);
  fuzz::all_modes<fuzz::Event>(text, value);
  fuzz::all_modes<std::vector<fuzz::Reason>>(text, value);
  (void)read<Value>(text, ReadOptions{.ignore_trailing = true, .max_depth = 16});
  return 0;
}
