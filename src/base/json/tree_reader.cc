// The reader over values already parsed: buffered content of tagged and
// flattened records, and generic values read as records.
#include "base/json/reader.h"

namespace cov::json::detail {

// Looks without moving, so it can be repeated. While enum_key_ is set, the reader stands on the
// variant name and not on a value of the tree, hence String. The three number types are all
// reported as Number; scalar tells them apart.
bool TreeReader::peek(Kind& kind) {
  if (enum_key_) {
    kind = Kind::String;
    return true;
  }
  switch (cur_->type()) {
    case Value::Type::Null:
      kind = Kind::Null;
      break;
    case Value::Type::Bool:
      kind = Kind::Bool;
      break;
    case Value::Type::U64:
    case Value::Type::I64:
    case Value::Type::Double:
      kind = Kind::Number;
      break;
    case Value::Type::String:
      kind = Kind::String;
      break;
    case Value::Type::Array:
      kind = Kind::Array;
      break;
    case Value::Type::Object:
      kind = Kind::Object;
      break;
  }
  return true;
}

// Like peek, gives the pending variant name first and does not advance.
bool TreeReader::scalar(Scalar& out) {
  if (enum_key_) {
    out.type = Scalar::Type::String;
    out.s = *enum_key_;
    return true;
  }
  switch (cur_->type()) {
    case Value::Type::Null:
      out.type = Scalar::Type::Null;
      break;
    case Value::Type::Bool:
      out.type = Scalar::Type::Bool;
      out.b = cur_->as_bool();
      break;
    case Value::Type::U64:
      out.type = Scalar::Type::U64;
      out.u = cur_->as_u64();
      break;
    case Value::Type::I64:
      out.type = Scalar::Type::I64;
      out.i = cur_->as_i64();
      break;
    case Value::Type::Double:
      out.type = Scalar::Type::Double;
      out.d = cur_->as_double();
      break;
    case Value::Type::String:
      out.type = Scalar::Type::String;
      out.s = cur_->as_string();
      break;
    // Only arrays and objects get here, as they have no scalar form.
    default:
      return fail("expected value");
  }
  return true;
}

// The frame remembers the object and the index of its next member. The type is not checked here;
// next_key reads the node with as_object, which throws on any other type.
bool TreeReader::begin_object() {
  stack_.push_back({cur_, 0});
  return true;
}

// Members come in stored order. Both key and cur_ refer into the tree, so the tree must stay alive
// and unchanged while they are in use.
bool TreeReader::next_key(bool& has, std::string_view& key) {
  Frame& f = stack_.back();
  const auto& members = f.node->as_object().members();
  if (f.next == members.size()) {
    has = false;
    return true;
  }
  // The index moves on before the value is read, so a caller may ignore a value and simply ask for
  // the next key.
  const Member& m = members[f.next++];
  has = true;
  key = m.key;
  cur_ = &m.value;
  return true;
}

// After begin_enum_object this steps from the variant name to its content. In a plain object
// next_key has already set cur_, so there is nothing to do.
bool TreeReader::begin_value() {
  if (enum_key_) {
    enum_key_ = nullptr;
    cur_ = enum_value_;
  }
  return true;
}

// The frame is popped even when ok is false, which keeps the stack balanced as an error unwinds.
// Unread members are not an error here, unlike unread elements in end_array.
bool TreeReader::end_object(bool ok) {
  cur_ = stack_.back().node;
  stack_.pop_back();
  return ok;
}

bool TreeReader::begin_array() {
  stack_.push_back({cur_, 0});
  return true;
}

bool TreeReader::next_element(bool& has) {
  Frame& f = stack_.back();
  const Array& a = f.node->as_array();
  if (f.next == a.size()) {
    has = false;
    return true;
  }
  has = true;
  cur_ = &a[f.next++];
  return true;
}

bool TreeReader::end_array(bool ok) {
  // Taken as a copy, because a reference into stack_ would dangle after the pop.
  Frame f = stack_.back();
  stack_.pop_back();
  cur_ = f.node;
  // An earlier failure is passed on as it is, without a second error for the unread rest.
  if (!ok) return false;
  std::size_t size = f.node->as_array().size();
  if (f.next == size) return true;
  // Reading two of five elements gives "invalid length 5, expected 2 elements in sequence", or in
  // generic mode "expected fewer elements in array".
  std::string d = "invalid length " + std::to_string(size) + ", expected ";
  if (mode_ == Mode::Generic) {
    d += "fewer elements in array";
  } else {
    d += std::to_string(f.next);
    d += f.next == 1 ? " element in sequence" : " elements in sequence";
  }
  return fail(std::move(d));
}

// Accepts only a map with one member, whose key names the variant. The caller reads the name
// through scalar, then calls begin_value to reach the content.
bool TreeReader::begin_enum_object() {
  const Object& o = cur_->as_object();
  if (o.members().size() != 1) return invalid_value("map", "map with a single key");
  enum_key_ = &o.members()[0].key;
  enum_value_ = &o.members()[0].value;
  return true;
}

// Clears the name in case reading stopped before begin_value; otherwise peek and scalar would go
// on answering with it.
bool TreeReader::end_enum_object(bool ok) {
  enum_key_ = nullptr;
  return ok;
}

}  // namespace cov::json::detail
