// src/base/json owns the one JSON layer of the module: the pull reader (text,
// buffered content, generic values) with the exact texts, positions and field
// paths of the system's reader; the declared record tables that map JSON onto
// C++ types; the compact writer; and the generic value.
//
// Declaring records
// -----------------
// Each wire type has one table, in its own namespace. The header declares
// the record right after the struct; one .cc (records.cc, or the header's own
// .cc) holds its table, where its reader and writer are compiled once:
//
//   // blobs.h
//   struct BlobReference {
//     std::string uri;
//     std::uint64_t size_bytes = 0;
//     std::string sha256;
//   };
//   COV_JSON_DECLARE_RECORD(BlobReference);   // COV_JSON_DECLARE_VARIANT for a variant
//
//   // blobs.cc
//   COV_JSON_RECORD(BlobReference)            // "struct BlobReference" in texts
//       .positional()                         // also [uri, size, sha256]
//       .required("uri", &BlobReference::uri)
//       .required("size_bytes", &BlobReference::size_bytes)
//       .required("sha256", &BlobReference::sha256)
//   COV_JSON_END
//
//   struct SandboxInfo {
//     std::string sandbox_id;
//     std::optional<std::string> status;
//     bool allow_unauthenticated_access = false;
//     std::vector<Mount> file_systems;
//     json::Value created_at;                 // generic value
//   };
//   COV_JSON_RECORD(SandboxInfo)
//       .required("sandbox_id", &SandboxInfo::sandbox_id).alias("id")
//       .optional("status", &SandboxInfo::status)          // absent/null → nullopt
//       .defaulted("allow_unauthenticated_access", &SandboxInfo::allow_unauthenticated_access)
//       .defaulted("file_systems", &SandboxInfo::file_systems)  // null refused
//       .required("created_at", &SandboxInfo::created_at)  // must be present; null is a value
//   COV_JSON_END
//
// Field rules (see Rule): required, optional (std::optional; may end an
// array early), nullable (std::optional that the array form must still
// hold), defaulted (absent → default, null refused; the default may be given:
// .defaulted("cpus", &R::cpus, -1.0)), defaulted_or_null, tristate
// (std::optional<std::optional<U>>: absent / null / value), flatten (the
// member's keys sit beside the record's own; the record then takes objects
// only). Modifiers of the field just declared: .alias("id"), and the writer's
// omission: .omit_absent(), .omit_empty(), .omit_default(), .omit_if(pred),
// .read_only(). Optional fields are written as null when absent unless the
// record says .omit_absent_optionals() before them.
// Record flags: .positional() (array form), .strict() (unknown keys refused),
// .name("Other") (the name in texts when it differs from the C++ name).
//
// Member types: bool, integers (their width is checked: "expected u32"),
// float/double, std::string, json::Value, json::Bytes (base64 text),
// cov::Uuid, std::optional, std::vector, std::map<std::string, T>,
// std::pair (a two-element array), and every declared type. A type of one's
// own gets a Codec<T> specialization (codec.h).
//
// Variants are std::variant<A, B, …> (or a struct derived from one), each
// alternative a declared record or, for .unit, any empty struct:
//
//   using FunctionArgument = std::variant<FunctionRunOutput, DataArgument>;
//   COV_JSON_VARIANT(FunctionArgument)
//       .tag("source")                         // internally tagged
//       .alt<FunctionRunOutput>("function_run_output", "FunctionRunOutput")
//       .alt<DataArgument>("data", "Data")
//   COV_JSON_END
//
// .tag(key) writes the tag first and reads it anywhere (an integer index is
// taken only from buffered content); .external() reads "name" or
// {"name": {…}}; .untagged() tries the alternatives in order ("data did not
// match any variant of untagged enum X").
//
// Enumerations are written as their snake_case names; their small tables
// stay inline in the header, with no declaration:
//
//   enum class LogLevel { kInfo, kWarn };
//   COV_JSON_ENUM(LogLevel)
//       .object_form()                         // also {"info": null}
//       .value(LogLevel::kInfo, "info")
//       .value(LogLevel::kWarn, "warn")
//   COV_JSON_END
//
// Reading and writing:
//   auto r = json::read<BlobReference>(body, {.ignore_trailing = true});
//   if (!r) return SdkError::json_path(std::move(r.error()));
//   BlobReference b;                           // read again and again:
//   if (auto ok = json::read_into(body, b); !ok) …  // capacity reused
//   std::string text = json::write(*r);        // compact, declared key order
//   json::Value v = json::to_value(*r);        // keys then sorted (listings)
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json/codec.h"
#include "base/json/error.h"
#include "base/json/reader.h"
#include "base/json/table.h"
#include "base/json/value.h"
#include "base/json/write.h"

namespace cov::json {

// Text reader with path recording.
template <class T>
cov::expected<T, Error> read(std::string_view text, const ReadOptions& options = {});

// As read, into an existing object: the result and the error are those of
// read, and a loop reading one object again reuses what its strings (and
// string values) own. Absent optional and defaulted fields are reset as a
// fresh read sets them. On failure `out` is valid but unspecified.
//   OutputEvent e;
//   for (std::string_view line : lines) {
//     if (auto r = json::read_into(line, e); !r) return fail(r.error());
//     consume(e);
//   }
template <class T>
cov::expected<void, Error> read_into(std::string_view text, T& out,
                                     const ReadOptions& options = {}) {
  detail::Context ctx;
  detail::TextReader r(ctx, text, options, true);
  if (!Codec<T>::read(r, out) || !r.finish()) return cov::unexpected(ctx.take());
  return {};
}

template <class T>
cov::expected<T, Error> read(std::string_view text, const ReadOptions& options) {
  cov::expected<T, Error> result;  // read in place: T is not moved on return
  if (auto ok = read_into(text, *result, options); !ok) {
    result = cov::unexpected(std::move(ok.error()));
  }
  return result;
}

// One generic value from text.
cov::expected<Value, Error> parse(std::string_view text, const ReadOptions& options = {});

// Generic-value reader: no positions, no path.
template <class T>
cov::expected<T, Error> from_value(const Value& v) {
  detail::Context ctx;
  detail::TreeReader r(ctx, detail::Mode::Generic, v);
  T out{};
  if (!Codec<T>::read(r, out)) return cov::unexpected(ctx.take());
  return out;
}

// Compact; records in declared key order.
template <class T>
std::string write(const T& v) {
  std::string out;
  out.reserve(128);
  Codec<T>::write(out, v);
  return out;
}

// A record as a generic value: every object's keys in ascending byte order.
Value to_value_from_text(std::string_view text);
template <class T>
Value to_value(const T& v) {
  return to_value_from_text(write(v));
}

namespace detail {
// Reads T from buffered content (the form nested tagged and flattened records
// are read from); for tests and for readers that buffer values themselves.
template <class T>
cov::expected<T, Error> read_buffered(const Value& content) {
  Context ctx;
  TreeReader r(ctx, Mode::Buffered, content);
  T out{};
  if (!Codec<T>::read(r, out)) return cov::unexpected(ctx.take());
  return out;
}
}  // namespace detail

}  // namespace cov::json
