// Declared records, tagged variants and enumerations: each is a table built
// once (see json.h for the declaration pattern); one reader and one writer
// serve every table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/json/texts.h"

namespace cov::json {

enum class Rule : std::uint8_t {
  Required,       // absent: "missing field"; null refused unless the type takes it
  Optional,       // std::optional: absent or null → nullopt; may end an array early
  Nullable,       // like Optional, but the array form must still hold it
  Default,        // absent → default; null refused; may end an array early
  DefaultOrNull,  // absent or null → default
  TriState,       // std::optional<std::optional<U>>: absent / null / value
  Flatten,        // the member's own keys sit in this object
};

enum class Omit : std::uint8_t {
  Never,    // always written; an absent optional as null
  Absent,   // left out when nullopt
  Empty,    // left out when empty, false, zero or nullopt
  Default,  // left out when equal to the declared default
  Custom,   // left out when the predicate says so
  Skip,     // never written
};

namespace detail {

struct Names {
  std::string expecting;      // "struct X", "struct variant X::Y"
  std::string expecting_len;  // "struct X with N elements"
};

std::string with_elements(std::string_view expecting, std::size_t n);

// What a field does with its member, written once per member type U and
// shared by every record holding a member of that type; a record's field
// adds only its key, its rule and where the member sits. (A field template
// per record and member type made every table cost seconds to compile.)
struct Field;

struct FieldOps {
  bool (*read)(Reader& r, void* m, Rule rule, const void* def);
  void (*set_absent)(void* m, const void* def);
  // The member with its key (`prefix`: its comma, key and colon) unless its
  // rule omits it; `first`: nothing written yet. A flattened member writes
  // its keys into the holder's object.
  void (*write_member)(std::string& out, const void* m, const Field& f, bool& first);
};

struct Field {
  std::string key;
  std::vector<std::string> aliases;
  std::string prefix;  // a comma, the written key and its colon
  Rule rule = Rule::Required;
  Omit omit = Omit::Never;
  const FieldOps* ops = nullptr;
  // The member of an object, through the member pointer kept in `where`.
  void* (*member)(void* obj, const void* where) = nullptr;
  alignas(std::max_align_t) unsigned char where[2 * sizeof(void*)] = {};
  std::shared_ptr<const void> def;  // the declared default, a U
  // Omit::Custom: the record's predicate, called through its typed caller.
  void (*skip_if)() = nullptr;
  bool (*call_skip_if)(void (*)(), const void*) = nullptr;

  void* of(void* obj) const { return member(obj, where); }
  const void* of(const void* obj) const { return member(const_cast<void*>(obj), where); }
  bool read(Reader& r, void* obj) const { return ops->read(r, of(obj), rule, def.get()); }
  void set_absent(void* obj) const { ops->set_absent(of(obj), def.get()); }
  bool may_end_array() const {
    return rule != Rule::Required && rule != Rule::Nullable && rule != Rule::Flatten;
  }
};

template <class T, class U>
void* member_of(void* obj, const void* where) {
  U T::*m;
  std::memcpy(&m, where, sizeof m);
  return &(static_cast<T*>(obj)->*m);
}

// One accepted key (a field's own or an alias) of a record, in field order.
struct KeyName {
  const char* data;
  std::size_t size;
  std::size_t field;
};

template <class T>
struct IsTri : std::false_type {};
template <class T>
struct IsTri<std::optional<std::optional<T>>> : std::true_type {
  using Inner = T;
};

// Types whose equality omit_default() may use; others fall back to emptiness.
template <class U>
constexpr bool simple_comparable() {
  if constexpr (IsOptional<U>::value) {
    return simple_comparable<typename U::value_type>();
  } else {
    return std::is_arithmetic_v<U> || std::is_enum_v<U> || std::is_same_v<U, std::string> ||
           std::is_same_v<U, Bytes> || std::is_same_v<U, Value> || std::is_same_v<U, Uuid>;
  }
}

template <class U>
void write_members(std::string& out, const U& v, bool& first);

template <class U>
struct OpsOf {
  static bool read(Reader& r, void* mp, Rule rule, const void* def) {
    U& m = *static_cast<U*>(mp);
    if constexpr (IsTri<U>::value) {
      if (rule == Rule::TriState) {
        bool was_null;
        if (!take_null(r, was_null)) return false;
        if (was_null) {
          m.emplace(std::nullopt);
          return true;
        }
        m.emplace();
        return Codec<typename IsTri<U>::Inner>::read(r, m->emplace());
      }
    }
    if (rule == Rule::DefaultOrNull) {
      bool was_null;
      if (!take_null(r, was_null)) return false;
      if (was_null) {
        m = *static_cast<const U*>(def);
        return true;
      }
    }
    return Codec<U>::read(r, m);
  }
  static void set_absent(void* mp, const void* def) {
    if (def) {
      *static_cast<U*>(mp) = *static_cast<const U*>(def);
    } else {
      *static_cast<U*>(mp) = U{};
    }
  }
  static bool omitted(const void* mp, Omit omit, Rule rule, const void* def) {
    const U& m = *static_cast<const U*>(mp);
    if constexpr (IsTri<U>::value) {
      if (rule == Rule::TriState && !m.has_value()) return true;
    }
    switch (omit) {
      case Omit::Never:
      case Omit::Custom:
        return false;
      case Omit::Absent:
        if constexpr (IsOptional<U>::value) {
          return !m.has_value();
        } else {
          return false;
        }
      case Omit::Empty:
        return is_empty_value(m);
      case Omit::Default:
        if constexpr (simple_comparable<U>()) {
          return def ? m == *static_cast<const U*>(def) : is_empty_value(m);
        } else {
          return is_empty_value(m);
        }
      case Omit::Skip:
        return true;
    }
    return false;
  }
  static const std::string* string_value(const void* mp) {
    const U& m = *static_cast<const U*>(mp);
    if constexpr (std::is_same_v<U, std::string>) {
      return &m;
    } else if constexpr (std::is_same_v<U, std::optional<std::string>>) {
      return m ? &*m : nullptr;
    } else if constexpr (std::is_same_v<U, Value>) {
      return m.is_string() ? &m.as_string() : nullptr;
    } else {
      return nullptr;
    }
  }
  static void write_value(std::string& out, const void* mp, Rule rule) {
    const U& m = *static_cast<const U*>(mp);
    if constexpr (IsTri<U>::value) {
      if (rule == Rule::TriState) {
        if (m && *m) {
          Codec<typename IsTri<U>::Inner>::write(out, **m);
        } else {
          out += "null";
        }
        return;
      }
    }
    Codec<U>::write(out, m);
  }
  static void write_member(std::string& out, const void* mp, const Field& f, bool& first) {
    if (omitted(mp, f.omit, f.rule, f.def.get())) return;
    std::string_view prefix = std::string_view(f.prefix).substr(first ? 1 : 0);
    first = false;
    // A string value goes out with its key in one append.
    if (const std::string* s = string_value(mp)) {
      write_string(out, prefix, *s);
      return;
    }
    append(out, prefix);
    write_value(out, mp, f.rule);
  }
  static constexpr FieldOps ops{read, set_absent, write_member};
};

// A flattened member: read from the holder's other keys, written as members.
template <class U>
struct FlattenOps {
  static bool read(Reader& r, void* mp, Rule, const void*) {
    return Codec<U>::read(r, *static_cast<U*>(mp));
  }
  static void set_absent(void*, const void*) {}
  static void write_member(std::string& out, const void* mp, const Field&, bool& first) {
    detail::write_members(out, *static_cast<const U*>(mp), first);
  }
  static constexpr FieldOps ops{read, set_absent, write_member};
};

// Shared by the variant readers.
struct TagInfo {
  std::string_view tag;
  std::span<const std::string_view> names;  // tag values in declared order
  std::string_view expecting;               // "internally tagged enum X"
};
// Reads the tag of an internally tagged value and buffers its other members
// (or the array elements after the tag) into `rest`.
bool read_tagged(Reader& r, const TagInfo& info, std::size_t& index, Value& rest);
bool read_tag(Reader& r, std::span<const std::string_view> names, std::size_t& index);
// The unit value inside {"name": …}.
bool read_unit(Reader& r);
bool read_enum(Reader& r, std::span<const std::string_view> names, bool object_form,
               std::size_t& index);
bool unit_from_rest(Reader& r, const Value& rest);

}  // namespace detail

namespace detail {

// Everything a record table does that does not depend on the record's type,
// compiled once (table.cc): the fields and their keys, the reader of both
// forms and the writer. RecordSpec<T> is the typed front that builds it.
class RecordCore {
 public:
  explicit RecordCore(std::string_view name) { set_name(name); }
  RecordCore(RecordCore&&) = default;

  bool read(Reader& r, void* out) const { return read(r, out, names_, positional_); }
  bool read(Reader& r, void* out, const Names& names, bool array_ok) const;
  void write(std::string& out, const void* v) const;
  void write_members(std::string& out, const void* v, bool& first) const;

  const Names& names() const { return names_; }
  std::size_t field_count() const { return fields_.size() - (flatten_ == kNone ? 0 : 1); }
  std::span<const std::string_view> keys() const { return keys_; }

  // Building, in declared order.
  void add(std::unique_ptr<Field> f);
  void add_flatten(std::unique_ptr<Field> f);
  void alias(std::string_view a);
  void set_omit(Omit o) { fields_.back()->omit = o; }
  void omit_if(void (*pred)(), bool (*call)(void (*)(), const void*));
  void set_name(std::string_view n);
  void set_positional() { positional_ = flatten_ == kNone; }
  void set_strict() { strict_ = true; }
  void set_exact_length() { exact_length_ = true; }
  void set_omit_absent_optionals() { omit_absent_default_ = true; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void refresh();
  std::size_t find_field(std::string_view key) const;
  bool read_members(Reader& r, void* out) const;
  // kept: where the members of the flattened field go (null without one).
  bool read_members(Reader& r, void* out, Object* kept) const;
  bool read_elements(Reader& r, void* out, const Names& names) const;

  std::string name_;
  Names names_;
  std::vector<std::unique_ptr<Field>> fields_;
  std::vector<std::string_view> keys_;
  std::vector<KeyName> lookup_;  // into fields_, whose entries stay put
  // Per field, its key when the text may be matched against it directly
  // (as the field expected next); null data when not.
  std::vector<std::string_view> next_keys_;
  std::size_t flatten_ = kNone;
  bool positional_ = false;
  bool strict_ = false;
  bool exact_length_ = false;
  bool omit_absent_default_ = false;
};

template <class T>
bool call_skip_if(void (*pred)(), const void* obj) {
  return reinterpret_cast<bool (*)(const T&)>(pred)(*static_cast<const T*>(obj));
}

}  // namespace detail

template <class T>
class RecordSpec {
 public:
  explicit RecordSpec(std::string_view name) : core_(name) {}
  RecordSpec(RecordSpec&&) = default;

  // Fields, in declared order.
  template <class U>
  RecordSpec&& required(std::string_view key, U T::*m) && {
    return std::move(*this).template add<U>(key, m, Rule::Required, std::nullopt);
  }
  template <class U>
  RecordSpec&& optional(std::string_view key, std::optional<U> T::*m) && {
    return std::move(*this).template add<std::optional<U>>(key, m, Rule::Optional, std::nullopt);
  }
  template <class U>
  RecordSpec&& nullable(std::string_view key, std::optional<U> T::*m) && {
    return std::move(*this).template add<std::optional<U>>(key, m, Rule::Nullable, std::nullopt);
  }
  template <class U, class D>
  RecordSpec&& defaulted(std::string_view key, U T::*m, D def) && {
    return std::move(*this).template add<U>(key, m, Rule::Default, U(std::move(def)));
  }
  template <class U>
  RecordSpec&& defaulted(std::string_view key, U T::*m) && {
    return std::move(*this).template add<U>(key, m, Rule::Default, U{});
  }
  template <class U, class D>
  RecordSpec&& defaulted_or_null(std::string_view key, U T::*m, D def) && {
    return std::move(*this).template add<U>(key, m, Rule::DefaultOrNull, U(std::move(def)));
  }
  template <class U>
  RecordSpec&& tristate(std::string_view key, std::optional<std::optional<U>> T::*m) && {
    return std::move(*this).template add<std::optional<std::optional<U>>>(key, m, Rule::TriState,
                                                                          std::nullopt);
  }
  // The member's keys (a record or an internally tagged variant) sit beside
  // this record's own; such a record is read from objects only.
  template <class U>
  RecordSpec&& flatten(U T::*m) && {
    auto f = std::make_unique<detail::Field>();
    f->ops = &detail::FlattenOps<U>::ops;
    set_member(*f, m);
    f->rule = Rule::Flatten;
    core_.add_flatten(std::move(f));
    return std::move(*this);
  }

  // Modifiers of the last field.
  RecordSpec&& alias(std::string_view a) && {
    core_.alias(a);
    return std::move(*this);
  }
  RecordSpec&& omit_absent() && { return std::move(*this).set_omit(Omit::Absent); }
  RecordSpec&& omit_empty() && { return std::move(*this).set_omit(Omit::Empty); }
  RecordSpec&& omit_default() && { return std::move(*this).set_omit(Omit::Default); }
  RecordSpec&& read_only() && { return std::move(*this).set_omit(Omit::Skip); }
  RecordSpec&& omit_if(bool (*pred)(const T&)) && {
    core_.omit_if(reinterpret_cast<void (*)()>(pred), &detail::call_skip_if<T>);
    return std::move(*this);
  }

  // Record flags.
  RecordSpec&& name(std::string_view n) && {
    core_.set_name(n);
    return std::move(*this);
  }
  // Also read from an array of the field values in declared order.
  RecordSpec&& positional() && {
    core_.set_positional();
    return std::move(*this);
  }
  // With positional(): a longer array fails "invalid length N, expected
  // struct X with K elements" (N: the elements given) instead of at its
  // first surplus element with "trailing characters".
  RecordSpec&& exact_length() && {
    core_.set_exact_length();
    return std::move(*this);
  }
  // Keys outside the record fail "unknown field".
  RecordSpec&& strict() && {
    core_.set_strict();
    return std::move(*this);
  }
  // Optional fields declared after this are left out when absent (the
  // default writes them as null).
  RecordSpec&& omit_absent_optionals() && {
    core_.set_omit_absent_optionals();
    return std::move(*this);
  }

  // Reading and writing.
  bool read(detail::Reader& r, T& out) const { return core_.read(r, &out); }
  bool read(detail::Reader& r, T& out, const detail::Names& names, bool array_ok) const {
    return core_.read(r, &out, names, array_ok);
  }
  void write(std::string& out, const T& v) const { core_.write(out, &v); }
  void write_members(std::string& out, const T& v, bool& first) const {
    core_.write_members(out, &v, first);
  }

  const detail::Names& names() const { return core_.names(); }
  // Fields counted in "with N elements".
  std::size_t field_count() const { return core_.field_count(); }
  std::span<const std::string_view> keys() const { return core_.keys(); }

 private:
  template <class U>
  RecordSpec&& add(std::string_view key, U T::*m, Rule rule, std::optional<U> def) && {
    auto f = std::make_unique<detail::Field>();
    f->key = std::string(key);
    f->rule = rule;
    f->ops = &detail::OpsOf<U>::ops;
    set_member(*f, m);
    if (def) f->def = std::make_shared<const U>(std::move(*def));
    core_.add(std::move(f));
    return std::move(*this);
  }
  RecordSpec&& set_omit(Omit o) && {
    core_.set_omit(o);
    return std::move(*this);
  }
  template <class U>
  static void set_member(detail::Field& f, U T::*m) {
    static_assert(sizeof m <= sizeof f.where && std::is_trivially_copyable_v<U T::*>);
    std::memcpy(f.where, &m, sizeof m);
    f.member = &detail::member_of<T, U>;
  }

  detail::RecordCore core_;
};

namespace detail {
template <class... A>
std::variant<A...>& base_variant(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& base_variant(const std::variant<A...>& v) {
  return v;
}
}  // namespace detail

// A variant over std::variant<A...> (or a type derived from one). Every
// alternative is declared with its tag value (snake_case) and its name in
// texts (CamelCase); a struct alternative is a declared record, a unit
// alternative any default-constructible type.
template <class V>
class VariantSpec {
 public:
  enum class Repr : std::uint8_t { Internal, External, Untagged };

  explicit VariantSpec(std::string_view name) : name_(name) {
    expecting_ = "internally tagged enum " + name_;
  }
  VariantSpec(VariantSpec&&) = default;

  // Internally tagged: the tag key sits beside the alternative's own keys.
  VariantSpec&& tag(std::string_view key) && {
    repr_ = Repr::Internal;
    tag_ = std::string(key);
    tag_prefix_.clear();
    write_string(tag_prefix_, key);
    tag_prefix_ += ':';
    return std::move(*this);
  }
  // Externally tagged: "name" for a unit alternative, {"name": {…}} else.
  VariantSpec&& external() && {
    repr_ = Repr::External;
    return std::move(*this);
  }
  // No tag: the first alternative that reads wins.
  VariantSpec&& untagged() && {
    repr_ = Repr::Untagged;
    return std::move(*this);
  }
  VariantSpec&& name(std::string_view n) && {
    name_ = std::string(n);
    expecting_ = "internally tagged enum " + name_;
    return std::move(*this);
  }

  template <class A>
  VariantSpec&& alt(std::string_view value, std::string_view camel) && {
    Alt a = make<A>(value, camel, false);
    const auto& rs = cov_json_spec(static_cast<const A*>(nullptr));
    a.names.expecting = "struct variant " + name_ + "::" + std::string(camel);
    a.names.expecting_len = detail::with_elements(a.names.expecting, rs.field_count());
    a.read = +[](detail::Reader& r, V& v, const Alt& self) {
      auto& x = detail::base_variant(v).template emplace<A>();
      return cov_json_spec(static_cast<const A*>(nullptr)).read(r, x, self.names, true);
    };
    a.write_members = +[](std::string& out, const V& v, bool& first) {
      cov_json_spec(static_cast<const A*>(nullptr))
          .write_members(out, std::get<A>(detail::base_variant(v)), first);
    };
    alts_.push_back(std::move(a));
    values_.clear();
    for (const Alt& x : alts_) values_.push_back(x.value);
    return std::move(*this);
  }
  template <class A>
  VariantSpec&& unit(std::string_view value, std::string_view camel) && {
    Alt a = make<A>(value, camel, true);
    a.names.expecting = "unit variant " + name_ + "::" + std::string(camel);
    a.read = +[](detail::Reader&, V& v, const Alt&) {
      detail::base_variant(v).template emplace<A>();
      return true;
    };
    a.write_members = +[](std::string&, const V&, bool&) {};
    alts_.push_back(std::move(a));
    values_.clear();
    for (const Alt& x : alts_) values_.push_back(x.value);
    return std::move(*this);
  }

  bool read(detail::Reader& r, V& out) const;
  void write(std::string& out, const V& v) const;
  // Internally tagged only: the tag, then the alternative's members.
  void write_members(std::string& out, const V& v, bool& first) const;

 private:
  struct Alt {
    std::string value;
    std::string camel;
    bool unit = false;
    detail::Names names;
    bool (*holds)(const V&) = nullptr;
    bool (*read)(detail::Reader&, V&, const Alt&) = nullptr;
    void (*write_members)(std::string&, const V&, bool&) = nullptr;
  };
  template <class A>
  static Alt make(std::string_view value, std::string_view camel, bool unit) {
    Alt a;
    a.value = std::string(value);
    a.camel = std::string(camel);
    a.unit = unit;
    a.holds = +[](const V& v) { return std::holds_alternative<A>(detail::base_variant(v)); };
    return a;
  }
  const Alt& current(const V& v) const {
    for (const Alt& a : alts_) {
      if (a.holds(v)) return a;
    }
    return alts_.front();
  }
  bool read_data(detail::Reader& r, V& out, const Alt& a, const Value& rest) const;

  std::string name_;
  std::string expecting_;
  Repr repr_ = Repr::Internal;
  std::string tag_;
  std::string tag_prefix_;
  std::vector<Alt> alts_;
  std::vector<std::string_view> values_;
};

template <class V>
bool VariantSpec<V>::read_data(detail::Reader& r, V& out, const Alt& a, const Value& rest) const {
  detail::TreeReader sub(r.context(), detail::Mode::Buffered, rest);
  if (a.unit) {
    if (!detail::unit_from_rest(sub, rest)) return false;
  }
  return a.read(sub, out, a);
}

template <class V>
bool VariantSpec<V>::read(detail::Reader& r, V& out) const {
  switch (repr_) {
    case Repr::Internal: {
      std::size_t index = 0;
      Value rest;
      if (!detail::read_tagged(r, {tag_, values_, expecting_}, index, rest)) return false;
      return read_data(r, out, alts_[index], rest);
    }
    case Repr::Untagged: {
      Value buffered;
      if (!r.take(buffered, false)) return false;
      for (const Alt& a : alts_) {
        detail::Context scratch;
        detail::TreeReader sub(scratch, detail::Mode::Buffered, buffered);
        V candidate;
        if (a.unit ? buffered.is_null() && a.read(sub, candidate, a) : a.read(sub, candidate, a)) {
          out = std::move(candidate);
          return true;
        }
      }
      return r.fail("data did not match any variant of untagged enum " + name_);
    }
    case Repr::External: {
      detail::Kind k;
      if (!r.peek(k)) return false;
      if (k == detail::Kind::String) {
        std::size_t index;
        if (!detail::read_tag(r, values_, index)) return false;
        const Alt& a = alts_[index];
        if (!a.unit) return r.fail("invalid type: unit variant, expected struct variant");
        return a.read(r, out, a);
      }
      if (k != detail::Kind::Object) {
        if (r.mode() == detail::Mode::Text) return r.fail_peek("expected value");
        return r.invalid_type(detail::found_text(*r.node()), "string or map");
      }
      if (!r.begin_enum_object()) return false;
      auto body = [&]() -> bool {
        std::size_t index;
        if (!detail::read_tag(r, values_, index)) return false;
        const Alt& a = alts_[index];
        if (!r.begin_value()) return false;
        bool ok;
        if (a.unit) {
          ok = detail::read_unit(r) && a.read(r, out, a);
        } else {
          const Value* n = r.node();
          if (n && !n->is_object() && !n->is_array()) {
            ok = r.invalid_type(detail::found_text(*n), "struct variant");
          } else {
            ok = a.read(r, out, a);
          }
        }
        if (!ok) r.note_variant(a.value);
        return ok;
      };
      return r.end_enum_object(body());
    }
  }
  return false;
}

template <class V>
void VariantSpec<V>::write(std::string& out, const V& v) const {
  const Alt& a = current(v);
  switch (repr_) {
    case Repr::Internal: {
      out += '{';
      bool first = true;
      write_members(out, v, first);
      out += '}';
      return;
    }
    case Repr::Untagged: {
      out += '{';
      bool first = true;
      a.write_members(out, v, first);
      out += '}';
      return;
    }
    case Repr::External: {
      if (a.unit) {
        write_string(out, a.value);
        return;
      }
      out += '{';
      write_string(out, a.value);
      out += ":{";
      bool first = true;
      a.write_members(out, v, first);
      out += "}}";
      return;
    }
  }
}

template <class V>
void VariantSpec<V>::write_members(std::string& out, const V& v, bool& first) const {
  const Alt& a = current(v);
  if (!first) out += ',';
  first = false;
  out += tag_prefix_;
  write_string(out, a.value);
  a.write_members(out, v, first);
}

// A data-less enumeration written as its snake_case name.
template <class E>
class EnumSpec {
 public:
  explicit EnumSpec(std::string_view name) : name_(name) {}
  EnumSpec(EnumSpec&&) = default;
  EnumSpec&& value(E e, std::string_view n) && {
    values_.push_back(e);
    names_.emplace_back(n);
    views_.clear();
    for (const std::string& s : names_) views_.push_back(s);
    return std::move(*this);
  }
  // Also read from {"name": null}.
  EnumSpec&& object_form() && {
    object_form_ = true;
    return std::move(*this);
  }
  EnumSpec&& name(std::string_view n) && {
    name_ = std::string(n);
    return std::move(*this);
  }

  bool read(detail::Reader& r, E& out) const {
    std::size_t index;
    if (!detail::read_enum(r, views_, object_form_, index)) return false;
    out = values_[index];
    return true;
  }
  void write(std::string& out, E e) const { write_string(out, name_of(e)); }
  std::string_view name_of(E e) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == e) return names_[i];
    }
    return {};
  }

 private:
  std::string name_;
  std::vector<E> values_;
  std::vector<std::string> names_;
  std::vector<std::string_view> views_;
  bool object_form_ = false;
};

// A record or variant is compiled once, in the .cc that holds its table: its
// header declares these functions (COV_JSON_DECLARE_RECORD/VARIANT), found
// by argument-dependent lookup, so a file that only uses the type compiles
// none of the table's readers and writers.
template <class T>
concept Compiled = requires(detail::Reader& r, T& v) {
  cov_json_read(r, v);
};
// Enumerations are small: their table stays inline in the header.
template <class T>
concept Described = requires(const T* p) {
  cov_json_spec(p);
};

template <class T>
requires Compiled<T>
struct Codec<T, void> {
  static bool read(detail::Reader& r, T& out) { return cov_json_read(r, out); }
  static void write(std::string& out, const T& v) { cov_json_write(out, v); }
};

template <class T>
requires(Described<T> && !Compiled<T>) struct Codec<T, void> {
  static bool read(detail::Reader& r, T& out) {
    return cov_json_spec(static_cast<const T*>(nullptr)).read(r, out);
  }
  static void write(std::string& out, const T& v) {
    cov_json_spec(static_cast<const T*>(nullptr)).write(out, v);
  }
};

namespace detail {
template <class U>
void write_members(std::string& out, const U& v, bool& first) {
  cov_json_write_members(out, v, first);
}
}  // namespace detail

}  // namespace cov::json

// In a header, after the type: what its users need. The table itself (below)
// sits in one .cc.
#define COV_JSON_DECLARE_RECORD(Type) COV_JSON_DECLARE_(RecordSpec, Type)
#define COV_JSON_DECLARE_VARIANT(Type) COV_JSON_DECLARE_(VariantSpec, Type)
#define COV_JSON_DECLARE_(Spec, Type)                            \
  const ::cov::json::Spec<Type>& cov_json_spec(const Type*);     \
  bool cov_json_read(::cov::json::detail::Reader& r, Type& out); \
  void cov_json_write(std::string& out, const Type& v);          \
  void cov_json_write_members(std::string& out, const Type& v, bool& first)

// The table of a record, variant or enumeration, in the namespace of the
// type; the builder chain ends with COV_JSON_END. A record's or variant's
// table defines the functions its header declared; an enumeration's is an
// inline function of the header.
#define COV_JSON_RECORD(Type) COV_JSON_DEFINE_(RecordSpec, Type)
#define COV_JSON_VARIANT(Type) COV_JSON_DEFINE_(VariantSpec, Type)
#define COV_JSON_DEFINE_(Spec, Type)                                                           \
  const ::cov::json::Spec<Type>& cov_json_spec(const Type*);                                   \
  [[maybe_unused]] bool cov_json_read(::cov::json::detail::Reader& r, Type& out) {             \
    return cov_json_spec(static_cast<const Type*>(nullptr)).read(r, out);                      \
  }                                                                                            \
  [[maybe_unused]] void cov_json_write(std::string& out, const Type& v) {                      \
    cov_json_spec(static_cast<const Type*>(nullptr)).write(out, v);                            \
  }                                                                                            \
  [[maybe_unused]] void cov_json_write_members(std::string& out, const Type& v, bool& first) { \
    cov_json_spec(static_cast<const Type*>(nullptr)).write_members(out, v, first);             \
  }                                                                                            \
  const ::cov::json::Spec<Type>& cov_json_spec(const Type*) {                                  \
    static const ::cov::json::Spec<Type> cov_json_spec_table = ::cov::json::Spec<Type>(#Type)
#define COV_JSON_ENUM(Type)                                                               \
  [[maybe_unused]] inline const ::cov::json::EnumSpec<Type>& cov_json_spec(const Type*) { \
    static const ::cov::json::EnumSpec<Type> cov_json_spec_table =                        \
        ::cov::json::EnumSpec<Type>(#Type)
#define COV_JSON_END          \
  ;                           \
  return cov_json_spec_table; \
  }
