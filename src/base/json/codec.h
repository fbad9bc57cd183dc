// How each C++ type is read and written. Codec<T> is specialized for the
// built-in kinds here, for declared records, variants and enumerations in
// table.h, and may be specialized for a project type by its owner:
//
//   template <> struct cov::json::Codec<Secret> {
//     static bool read(detail::Reader& r, Secret& out);
//     static void write(std::string& out, const Secret& v);
//   };
//
// A successful read sets the whole of `out`, whatever it held before:
// json::read_into and optional members read into values that already exist.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "base/uuid.h"

namespace cov::json {

// Declared but not defined, so using a type that has no specialization fails to compile. Enable is
// the slot where the integer and floating-point specializations put their enable_if condition.
template <class T, class Enable = void>
struct Codec;

// Bytes carried as standard base64 text: decoded (canonical text only) when
// read, encoded with "=" padding when written.
struct Bytes {
  // Holds the decoded bytes; the base64 form exists only in the JSON text.
  std::string value;
  bool empty() const { return value.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Picks one meaning of "empty" per type at compile time. An optional is tested for presence alone,
// so one holding "" is not empty. Zero and false are empty, and a Value only when null. A type
// without empty() never counts as empty.
template <class T>
bool is_empty_value(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// Named by width and signedness, not by C++ spelling: a two-byte signed type gives "i16", and both
// long and long long give "i64" where each has eight bytes.
template <class I>
constexpr const char* int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

bool read_u64(Reader& r, std::uint64_t& out, std::uint64_t max, const char* name);
bool read_i64(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max, const char* name);
bool read_f64(Reader& r, double& out, const char* name);
bool read_string(Reader& r, std::string& out);
bool read_bytes(Reader& r, std::string& out);
bool read_uuid(Reader& r, Uuid& out);
// Consumes a null at point; `was` says whether there was one.
bool take_null(Reader& r, bool& was);

// The most common value, a plain string read from text, without the calls
// of the full path; false when that path must read it.
inline bool plain_string(Reader& r, std::string_view& s) {
  TextReader* t = r.text();
  return t && t->plain_string(s);
}

}  // namespace detail

template <>
struct Codec<bool> {
  static bool read(detail::Reader& r, bool& out) {
    detail::Kind k;
    if (!r.peek(k)) return false;
    // The kind is peeked before anything is consumed, so 1 or "true" is refused here instead of
    // being converted.
    if (k != detail::Kind::Bool) return r.wrong_kind(k, "a boolean");
    detail::Scalar s;
    if (!r.scalar(s)) return false;
    out = s.b;
    return true;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(detail::Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v;
      if (!detail::read_i64(r, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                            detail::int_name<I>())) {
        return false;
      }
      out = static_cast<I>(v);
    } else {
      std::uint64_t v;
      // Only an upper limit is needed here: 255 and "u8" for uint8_t.
      if (!detail::read_u64(r, v, std::numeric_limits<I>::max(), detail::int_name<I>())) {
        return false;
      }
      out = static_cast<I>(v);
    }
    return true;
  }
  static void write(std::string& out, I v) {
    if constexpr (std::is_signed_v<I>) {
      write_i64(out, v);
    } else {
      write_u64(out, v);
    }
  }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static bool read(detail::Reader& r, F& out) {
    double d;
    // Both widths are read as double and then cast, so a float member holds the rounded value. The
    // size of F selects only the name passed along.
    if (!detail::read_f64(r, d, sizeof(F) == 4 ? "f32" : "f64")) return false;
    out = static_cast<F>(d);
    return true;
  }
  static void write(std::string& out, F v) { write_double(out, static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
  static bool read(detail::Reader& r, std::string& out) {
    // When the shortcut declines, the full path reads the same value, so plain_string must then
    // leave the reader where it was.
    if (std::string_view s; detail::plain_string(r, s)) {
      detail::assign_bytes(out, s);
      return true;
    }
    return detail::read_string(r, out);
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<Value> {
  static bool read(detail::Reader& r, Value& out) {
    // No kind is checked because a generic value accepts them all; strings merely get the shorter
    // route first.
    if (std::string_view s; detail::plain_string(r, s)) {
      detail::set_string(out, s);
      return true;
    }
    return detail::read_any(r, out, true);
  }
  static void write(std::string& out, const Value& v) { write_value(out, v); }
};

template <>
struct Codec<Bytes> {
  static bool read(detail::Reader& r, Bytes& out) { return detail::read_bytes(r, out.value); }
  static void write(std::string& out, const Bytes& v) { write_string(out, base64_encode(v.value)); }
};

template <>
struct Codec<Uuid> {
  static bool read(detail::Reader& r, Uuid& out) { return detail::read_uuid(r, out); }
  static void write(std::string& out, const Uuid& v) { write_string(out, v.to_string()); }
};

// Absent or null: nullopt.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(detail::Reader& r, std::optional<T>& out) {
    // A plain string cannot be null, so this shortcut may run ahead of the null check.
    if constexpr (std::is_same_v<T, std::string>) {
      if (std::string_view s; detail::plain_string(r, s)) {
        // Emplacing only when nothing is held lets a string that is already there be reused.
        if (!out) out.emplace();
        detail::assign_bytes(*out, s);
        return true;
      }
    }
    bool was_null;
    // A value other than null must still be unread afterwards, since Codec<T> reads it below. With
    // nested optionals a null is taken here by the outer one, so the inner codec never sees it.
    if (!detail::take_null(r, was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    // A held value is read over (see Codec), keeping what it owns.
    if (!out) out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      // A codec writes some value every time; leaving out the key altogether has to be decided by
      // whoever writes the key.
      out += "null";
    }
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool read(detail::Reader& r, std::vector<T, A>& out) {
    detail::Kind k;
    if (!r.peek(k)) return false;
    if (k != detail::Kind::Array) return r.wrong_kind(k, "a sequence");
    if (!r.begin_array()) return false;
    // Cleared only once the array has begun, so input of the wrong kind leaves the old elements in
    // place. The vector keeps its capacity.
    out.clear();
    bool ok = true;
    for (std::size_t i = 0;; ++i) {
      bool has;
      if (!r.next_element(has)) {
        ok = false;
        break;
      }
      if (!has) break;
      // The element is read in place at the back, so a failed read leaves it there partly filled.
      // A failure in the third element notes index 2. Nested codecs note their own step before
      // returning, so steps arrive innermost first.
      if (!Codec<T>::read(r, out.emplace_back())) {
        r.note_index(i);
        ok = false;
        break;
      }
    }
    // Reached after a failure too, so each array that began is also ended; ok tells the reader
    // which case it is.
    return r.end_array(ok);
  }
  static void write(std::string& out, const std::vector<T, A>& v) {
    out += '[';
    bool first = true;
    for (const T& e : v) {
      // The comma goes before each element but the first, so an empty vector gives "[]".
      if (!first) out += ',';
      first = false;
      Codec<T>::write(out, e);
    }
    out += ']';
  }
};

// Keys in ascending byte order; a repeated key keeps its last value.
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  static bool read(detail::Reader& r, std::map<std::string, T, C, A>& out) {
    detail::Kind k;
    if (!r.peek(k)) return false;
    if (k != detail::Kind::Object) return r.wrong_kind(k, "a map");
    if (!r.begin_object()) return false;
    out.clear();
    bool ok = true;
    for (;;) {
      bool has;
      std::string_view key;
      if (!r.next_key(has, key)) {
        ok = false;
        break;
      }
      if (!has) break;
      // The key is only a view, so it is copied before the reader moves on to the value. The copy
      // also serves note_key if that value fails.
      std::string name(key);
      if (!r.begin_value()) {
        ok = false;
        break;
      }
      // A fresh value for each key means a repeated key replaces the earlier entry and merges
      // nothing: {"a":1,"a":2} leaves a at 2.
      T value{};
      if (!Codec<T>::read(r, value)) {
        r.note_key(name);
        ok = false;
        break;
      }
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return r.end_object(ok);
  }
  static void write(std::string& out, const std::map<std::string, T, C, A>& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      Codec<T>::write(out, value);
    }
    out += '}';
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(detail::Reader& r, std::pair<A, B>& out) {
    static constexpr const char kExpected[] = "a tuple of size 2";
    detail::Kind k;
    if (!r.peek(k)) return false;
    if (k != detail::Kind::Array) return r.wrong_kind(k, kExpected);
    if (!r.begin_array()) return false;
    // The steps sit in a lambda so that every early return still passes through end_array below.
    auto body = [&]() -> bool {
      bool has;
      if (!r.next_element(has)) return false;
      // The length reported is the number of elements found: [] fails with 0 here, and [7] with 1
      // further down.
      if (!has) return r.fail(std::string("invalid length 0, expected ") + kExpected);
      if (!Codec<A>::read(r, out.first)) {
        r.note_index(0);
        return false;
      }
      if (!r.next_element(has)) return false;
      if (!has) return r.fail(std::string("invalid length 1, expected ") + kExpected);
      // By now out.first has been overwritten, so a failure here leaves the pair half updated.
      if (!Codec<B>::read(r, out.second)) {
        r.note_index(1);
        return false;
      }
      return true;
    };
    // The body stops after two elements and does not ask for a third; whatever follows them is
    // left to end_array.
    return r.end_array(body());
  }
  static void write(std::string& out, const std::pair<A, B>& v) {
    out += '[';
    Codec<A>::write(out, v.first);
    out += ',';
    Codec<B>::write(out, v.second);
    out += ']';
  }
};

}  // namespace cov::json
