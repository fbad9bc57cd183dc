#include "base/json/table.h"

namespace cov::json::detail {

std::string with_elements(std::string_view expecting, std::size_t n) {
  std::string out(expecting);
  out += " with ";
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}

bool take_null(Reader& r, bool& was) {
  Kind k;
  if (!r.peek(k)) return false;
  was = k == Kind::Null;
  if (!was) return true;
  Scalar s;
  return r.scalar(s);
}

bool read_u64(Reader& r, std::uint64_t& out, std::uint64_t max, const char* name) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::Number) return r.wrong_kind(k, name);
  Scalar s;
  if (!r.scalar(s)) return false;
  if (s.type == Scalar::Type::U64 && s.u <= max) {
    out = s.u;
    return true;
  }
  if (s.type == Scalar::Type::Double) return r.invalid_type(found_text(s), name);
  return r.invalid_value(found_text(s), name);
}

bool read_i64(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max, const char* name) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::Number) return r.wrong_kind(k, name);
  Scalar s;
  if (!r.scalar(s)) return false;
  if (s.type == Scalar::Type::U64 && s.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(s.u);
    return true;
  }
  if (s.type == Scalar::Type::I64 && s.i >= min && s.i <= max) {
    out = s.i;
    return true;
  }
  if (s.type == Scalar::Type::Double) return r.invalid_type(found_text(s), name);
  return r.invalid_value(found_text(s), name);
}

bool read_f64(Reader& r, double& out, const char* name) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::Number) return r.wrong_kind(k, name);
  Scalar s;
  if (!r.scalar(s)) return false;
  switch (s.type) {
    case Scalar::Type::U64:
      out = static_cast<double>(s.u);
      return true;
    case Scalar::Type::I64:
      out = static_cast<double>(s.i);
      return true;
    default:
      out = s.d;
      return true;
  }
}

bool read_string(Reader& r, std::string& out) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::String) return r.wrong_kind(k, "a string");
  Scalar s;
  if (!r.scalar(s)) return false;
  assign_bytes(out, s.s);
  return true;
}

// The text is read as a string first; a decoding fault is reported where the
// enclosing value ends.
bool read_bytes(Reader& r, std::string& out) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::String) return r.wrong_kind(k, "a string");
  Scalar s;
  if (!r.scalar(s)) return false;
  auto decoded = base64_decode(s.s);
  if (!decoded) return r.fail(std::move(decoded.error()));
  out = std::move(*decoded);
  return true;
}

bool read_uuid(Reader& r, Uuid& out) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::String) return r.wrong_kind(k, "a formatted UUID string");
  Scalar s;
  if (!r.scalar(s)) return false;
  auto u = Uuid::parse(s.s);
  if (!u) return r.fail_here("UUID parsing failed: " + u.error());
  out = *u;
  return true;
}

bool read_tag(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  static constexpr const char kIdentifier[] = "variant identifier";
  Kind k;
  if (!r.peek(k)) return false;
  if (k == Kind::String) {
    Scalar s;
    if (!r.scalar(s)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s.s) {
        index = i;
        return true;
      }
    }
    return r.fail_here(unknown_variant(s.s, names));
  }
  // Buffered content also names a variant by its index in declared order.
  if (k == Kind::Number && r.mode() == Mode::Buffered) {
    Scalar s;
    if (!r.scalar(s)) return false;
    if (s.type != Scalar::Type::U64) return r.invalid_type(found_text(s), kIdentifier);
    if (s.u >= names.size()) {
      return r.invalid_value(found_text(s),
                             "variant index 0 <= i < " + std::to_string(names.size()));
    }
    index = static_cast<std::size_t>(s.u);
    return true;
  }
  return r.wrong_kind(k, kIdentifier);
}

bool read_tagged(Reader& r, const TagInfo& info, std::size_t& index, Value& rest) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k == Kind::Object) {
    if (!r.begin_object()) return false;
    Object kept;
    bool have_tag = false;
    auto body = [&]() -> bool {
      for (;;) {
        bool has;
        std::string_view key;
        if (!r.next_key(has, key)) return false;
        if (!has) break;
        if (key == info.tag) {
          if (have_tag) return r.fail("duplicate field `" + std::string(info.tag) + "`");
          if (!r.begin_value()) return false;
          if (!read_tag(r, info.names, index)) {
            r.note_key(info.tag);
            return false;
          }
          have_tag = true;
          continue;
        }
        Member m{std::string(key), Value()};
        if (!r.begin_value()) return false;
        if (!r.take(m.value, false)) {
          r.note_key(m.key);
          return false;
        }
        kept.push_back_unsorted(std::move(m));
      }
      if (!have_tag) return r.fail("missing field `" + std::string(info.tag) + "`");
      return true;
    };
    if (!r.end_object(body())) return false;
    rest = Value(std::move(kept));
    return true;
  }
  if (k == Kind::Array) {
    if (!r.begin_array()) return false;
    Array kept;
    auto body = [&]() -> bool {
      bool has;
      if (!r.next_element(has)) return false;
      if (!has) return r.fail("missing field `" + std::string(info.tag) + "`");
      if (!read_tag(r, info.names, index)) {
        r.note_index(0);
        return false;
      }
      for (std::size_t i = 1;; ++i) {
        if (!r.next_element(has)) return false;
        if (!has) break;
        if (!r.take(kept.emplace_back(), false)) {
          r.note_index(i);
          return false;
        }
      }
      return true;
    };
    if (!r.end_array(body())) return false;
    rest = Value(std::move(kept));
    return true;
  }
  return r.wrong_kind(k, info.expecting);
}

bool unit_from_rest(Reader& r, const Value& rest) {
  if (rest.is_array() && !rest.as_array().empty()) {
    return r.fail("invalid length " + std::to_string(rest.as_array().size()) +
                  ", expected 0 elements in sequence");
  }
  return true;
}

bool read_unit(Reader& r) {
  if (const Value* n = r.node()) {
    if (n->is_null()) return true;
    if (r.mode() == Mode::Buffered && n->is_object() && n->as_object().empty()) return true;
    return r.invalid_type(found_text(*n), "unit");
  }
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::Null) return r.wrong_kind(k, "unit");
  Scalar s;
  return r.scalar(s);
}

bool read_enum(Reader& r, std::span<const std::string_view> names, bool object_form,
               std::size_t& index) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k == Kind::String) return read_tag(r, names, index);
  if (!object_form) return r.wrong_kind(k, "variant identifier");
  if (k != Kind::Object) {
    if (r.mode() == Mode::Text) return r.fail_peek("expected value");
    return r.invalid_type(found_text(*r.node()), "string or map");
  }
  if (!r.begin_enum_object()) return false;
  auto body = [&]() -> bool {
    if (!read_tag(r, names, index)) return false;
    if (!r.begin_value()) return false;
    if (!read_unit(r)) {
      r.note_variant(names[index]);
      return false;
    }
    return true;
  };
  return r.end_enum_object(body());
}

}  // namespace cov::json::detail
