/*
 * Turns JSON values into C++ scalars, enumerations and records through the Reader interface, and
 * writes records back as text. Readers peek at the kind of the next value first, then either
 * consume it or fail with the expected form, and a false return travels up while callers add path
 * steps. A record is described once by adding fields, which rebuilds the lookup tables that
 * reading relies on. Object members are matched by key and array elements by declared position,
 * and fields that were not given are then defaulted or reported. Members meant for a flattened
 * part are buffered and read again from the parsed values.
 */
#include "base/json/table.h"

namespace cov::json::detail {

// The count picks the noun: "struct P" with 1 gives "struct P with 1 element", with 0 or 2 it ends
// in "elements".
std::string with_elements(std::string_view expecting, std::size_t n) {
  std::string out(expecting);
  out += " with ";
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}

// Consumes the value only when it is null. With was = false the reader still stands on the value,
// so the caller can go on to read it; when the call fails, was may be unset.
bool take_null(Reader& r, bool& was) {
  Kind k;
  if (!r.peek(k)) return false;
  was = k == Kind::Null;
  if (!was) return true;
  Scalar s;
  return r.scalar(s);
}

// out changes only on success. With max = 255, 300 and -1 are invalid values, while a number held
// as a double, such as 1.5, is an invalid type.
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
  // A U64 token is compared with max alone, so max must not be negative: the cast would turn it
  // into a huge bound. With -128 to 127, 200 fails here, matches no later range and ends as an
  // invalid value.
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
      // Integers are accepted for a double field; above 2^53 the conversion may round, so
      // 9007199254740993 becomes 9007199254740992.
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
  // s.s is valid only until the next reader call, so the bytes are copied out at once.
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
  // Unlike the base64 case above, this failure takes the position reached, right after the string.
  if (!u) return r.fail_here("UUID parsing failed: " + u.error());
  out = *u;
  return true;
}

// Sets index to the variant's place in names, so the order of names is part of the contract. index
// is left alone on failure.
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
    // With three names, index 2 is accepted and 3 fails with "variant index 0 <= i < 3".
    if (s.u >= names.size()) {
      return r.invalid_value(found_text(s),
                             "variant index 0 <= i < " + std::to_string(names.size()));
    }
    index = static_cast<std::size_t>(s.u);
    return true;
  }
  return r.wrong_kind(k, kIdentifier);
}

// Splits a tagged value into the variant index and everything else, so that the variant's own
// content can be read from rest afterwards. The tag may stand anywhere in an object but must be
// the first element of an array.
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
        // The key is copied before the value is read, since the member outlives this pass over the
        // input.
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
    // The end call runs even when the body failed, because that is where a text reader gives the
    // error its position. rest is assigned only after the closing brace was accepted.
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
      // Element 0 was the tag, so paths count from 1: in ["a", 5, 6] the value 6 is index 2 in the
      // input but index 1 in kept.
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

// For a variant without content: left-over object members are ignored, but left-over array
// elements are an error. ["a", 5] leaves one element and fails with "invalid length 1".
bool unit_from_rest(Reader& r, const Value& rest) {
  if (rest.is_array() && !rest.as_array().empty()) {
    return r.fail("invalid length " + std::to_string(rest.as_array().size()) +
                  ", expected 0 elements in sequence");
  }
  return true;
}

bool read_unit(Reader& r) {
  // Parsed values are judged from the node itself, because peek alone could not tell an empty
  // object from a full one. Nothing is consumed on this path.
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

// Accepts a bare name, or {"name": null} when object_form is set.
bool read_enum(Reader& r, std::span<const std::string_view> names, bool object_form,
               std::size_t& index) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k == Kind::String) return read_tag(r, names, index);
  if (!object_form) return r.wrong_kind(k, "variant identifier");
  if (k != Kind::Object) {
    // This case must return before the next line, which dereferences node(), null for a text
    // reader.
    if (r.mode() == Mode::Text) return r.fail_peek("expected value");
    return r.invalid_type(found_text(*r.node()), "string or map");
  }
  if (!r.begin_enum_object()) return false;
  auto body = [&]() -> bool {
    if (!read_tag(r, names, index)) return false;
    if (!r.begin_value()) return false;
    if (!read_unit(r)) {
      // index is valid here because read_tag has already succeeded; a failure in the tag itself
      // adds no variant to the path.
      r.note_variant(names[index]);
      return false;
    }
    return true;
  };
  return r.end_enum_object(body());
}

// ---- Record tables --------------------------------------------------------

namespace {
// Printable ASCII that needs no escape: its JSON text is its bytes.
bool raw_key(std::string_view k) {
  for (char c : k) {
    // Bytes of 0x80 and above are refused whether char is signed (below 0x20) or unsigned (above
    // 0x7E).
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}
}  // namespace

void RecordCore::add(std::unique_ptr<Field> f) {
  if (fields_.size() >= 64) std::abort();  // seen-set is one 64-bit word
  // The text before the value is built once, here: key id gives ,"id": ready to append.
  f->prefix = ",";
  json::write_string(f->prefix, f->key);
  f->prefix += ':';
  if (f->rule == Rule::Optional || f->rule == Rule::Nullable) {
    // The default is taken at the moment of adding, so omit_absent_default_ has to be set before
    // the fields it should affect.
    f->omit = omit_absent_default_ ? Omit::Absent : Omit::Never;
  }
  fields_.push_back(std::move(f));
  refresh();
}

void RecordCore::add_flatten(std::unique_ptr<Field> f) {
  // flatten_ holds a single index, so a record has room for one flattened part. Setting it also
  // makes read refuse the array form.
  flatten_ = fields_.size();
  fields_.push_back(std::move(f));
  positional_ = false;
}

void RecordCore::alias(std::string_view a) {
  // Applies to the field added last, so one must exist. The refresh is required: lookup_ points
  // into the alias strings, which growing the list may move.
  fields_.back()->aliases.emplace_back(a);
  refresh();
}

// Applies to the field added last and replaces its omit rule. pred has lost its type, so call must
// be the function that casts it back to the right one. Reading is unaffected.
void RecordCore::omit_if(void (*pred)(), bool (*call)(void (*)(), const void*)) {
  fields_.back()->skip_if = pred;
  fields_.back()->call_skip_if = call;
  fields_.back()->omit = Omit::Custom;
}

void RecordCore::set_name(std::string_view n) {
  name_ = std::string(n);
  refresh();
}

void RecordCore::refresh() {
  names_.expecting = "struct " + name_;
  names_.expecting_len = with_elements(names_.expecting, field_count());
  keys_.clear();
  lookup_.clear();
  // A view with null data means the key is not tried directly; an empty key still has non-null
  // data and stays distinct.
  next_keys_.assign(fields_.size(), std::string_view());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto& f = fields_[i];
    if (f->rule == Rule::Flatten) continue;
    // Tried against the text only when written as is and not taken by an
    // earlier field.
    if (raw_key(f->key) && find_field(f->key) == kNone) next_keys_[i] = f->key;
    keys_.push_back(f->key);
    // These point into the Field objects, which stay put when fields_ grows because it holds them
    // by pointer. The table fills as the loop runs, which is why the find_field call above sees
    // only earlier fields.
    lookup_.push_back({f->key.data(), f->key.size(), i});
    for (const std::string& a : f->aliases) lookup_.push_back({a.data(), a.size(), i});
  }
}

// The first field taking `key`, or kNone.
std::size_t RecordCore::find_field(std::string_view key) const {
  for (const KeyName& k : lookup_) {
    if (k.size == key.size() && same_bytes(k.data, key.data(), key.size())) return k.field;
  }
  return kNone;
}

bool RecordCore::read(Reader& r, void* out, const Names& names, bool array_ok) const {
  Kind k;
  if (!r.peek(k)) return false;
  if (k == Kind::Object) {
    if (!r.begin_object()) return false;
    return r.end_object(read_members(r, out));
  }
  // A flattened part has no position in an array, so such records are read from objects only.
  if (k == Kind::Array && array_ok && flatten_ == kNone) {
    if (!r.begin_array()) return false;
    return r.end_array(read_elements(r, out, names));
  }
  return r.wrong_kind(k, names.expecting);
}

bool RecordCore::read_members(Reader& r, void* out) const {
  if (flatten_ == kNone) return read_members(r, out, nullptr);
  Object kept;  // members of the flattened part, in text order
  if (!read_members(r, out, &kept)) return false;
  Value rest(std::move(kept));
  // sub keeps a pointer to rest, so rest must live until the read ends. Sharing the context lets
  // an error found here reach the outer reader.
  TreeReader sub(r.context(), Mode::Buffered, rest);
  return fields_[flatten_]->read(sub, out);
}

bool RecordCore::read_members(Reader& r, void* out, Object* kept) const {
  std::uint64_t seen = 0;
  // Text mostly holds the fields in declared order: the next one's key is
  // tried first, straight against the text.
  TextReader* text = r.text();
  std::size_t expect = 0;
  for (;;) {
    std::string_view key;
    std::size_t idx;
    // plain_key and plain_close consume nothing when they return false, so falling through to
    // next_key is sound. For fields a, b, c and the text {"a":1,"c":2}, a matches directly, b does
    // not, next_key finds c, and expect becomes 3, past the last field.
    if (text && expect < next_keys_.size() && next_keys_[expect].data() &&
        text->plain_key(next_keys_[expect], key)) {
      idx = expect;
    } else if (text && text->plain_close()) {
      break;
    } else {
      bool has;
      if (!r.next_key(has, key)) return false;
      if (!has) break;
      idx = find_field(key);
    }
    if (idx != kNone) {
      expect = idx + 1;
      std::uint64_t bit = std::uint64_t{1} << idx;
      // A key and its alias share one bit, so giving both is a duplicate too. The shift stays in
      // range because add stops at 64 fields.
      if (seen & bit) return r.fail("duplicate field `" + fields_[idx]->key + "`");
      seen |= bit;
      if (!(text ? text->colon() : r.begin_value())) return false;
      if (!fields_[idx]->read(r, out)) {
        r.note_key(key);
        return false;
      }
      continue;
    }
    // With a flattened part, unknown keys belong to it, so strict_ is not consulted.
    if (kept) {
      Member m{std::string(key), Value()};
      if (!r.begin_value()) return false;
      if (!r.take(m.value, false)) {
        r.note_key(m.key);
        return false;
      }
      kept->push_back_unsorted(std::move(m));
      continue;
    }
    if (strict_) return r.fail(unknown_field(key, keys_));
    if (!r.begin_value()) return false;
    if (!r.skip()) {
      r.note_key(key);
      return false;
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // The flattened part is left out because the caller reads it after this returns. Among missing
    // required fields, the first in declared order is reported.
    if (i == flatten_ || (seen & (std::uint64_t{1} << i))) continue;
    if (fields_[i]->rule == Rule::Required) {
      return r.fail("missing field `" + fields_[i]->key + "`");
    }
    fields_[i]->set_absent(out);
  }
  return true;
}

bool RecordCore::read_elements(Reader& r, void* out, const Names& names) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    bool has;
    if (!r.next_element(has)) return false;
    // After the end, next_element is asked again for each remaining field and must keep answering
    // has = false. [1] for a two-field record whose second field may not be left out fails with
    // "invalid length 1".
    if (!has) {
      if (!fields_[i]->may_end_array()) {
        return r.fail("invalid length " + std::to_string(i) + ", expected " + names.expecting_len);
      }
      fields_[i]->set_absent(out);
      continue;
    }
    if (!fields_[i]->read(r, out)) {
      r.note_index(i);
      return false;
    }
  }
  // Without exact_length_, surplus elements are left for end_array to reject. Otherwise they are
  // skipped and counted, so four elements for two fields report "invalid length 4".
  if (!exact_length_) return true;
  std::size_t given = fields_.size();
  for (;;) {
    bool has;
    if (!r.next_element(has)) return false;
    if (!has) break;
    if (!r.skip()) return false;
    ++given;
  }
  if (given == fields_.size()) return true;
  return r.fail("invalid length " + std::to_string(given) + ", expected " + names.expecting_len);
}

void RecordCore::write(std::string& out, const void* v) const {
  put(out, '{');
  // Passed by reference through the members, so the comma state carries over from one field to the
  // next.
  bool first = true;
  write_members(out, v, first);
  put(out, '}');
}

void RecordCore::write_members(std::string& out, const void* v, bool& first) const {
  for (const auto& fp : fields_) {
    const Field& f = *fp;
    // The predicate call receives the whole record v, while write_member gets f.of(v).
    if (f.omit == Omit::Custom && f.skip_if && f.call_skip_if(f.skip_if, v)) continue;
    f.ops->write_member(out, f.of(v), f, first);
  }
}

}  // namespace cov::json::detail
