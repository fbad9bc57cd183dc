/*
 * Keeps object members in a vector sorted by key, so lookups are binary searches and insertions
 * shift the members behind them. Bulk building instead appends with push_back_unsorted and then
 * calls sort_keep_last once; until that has run, the lookups and the functions that insert or
 * erase by key cannot be relied on, as they assume sorted, unique keys. The array and object parts
 * of Value sit on top of this and pass key access on to Object.
 */
#include "base/json/value.h"

#include <algorithm>

namespace cov::json {

namespace {
// Compares as views, so a search needs no temporary string.
bool key_less(const Member& m, std::string_view key) { return std::string_view(m.key) < key; }
}  // namespace

// Member is only declared where value.h defines Object, so these are defaulted here, where it is
// complete.
Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Object::Object(std::initializer_list<Member> members) {
  // Going through set sorts the list and lets the last of several equal keys win.
  for (const Member& m : members) set(m.key, m.value);
}

// lower_bound gives the first key not less than the one sought, so equality still has to be
// tested.
const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

// The returned reference points into the vector, so a later insertion or erasure can invalidate
// it.
Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it != members_.end() && it->key == key) return it->value;
  return members_.insert(it, Member{std::string(key), Value()})->value;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

void Object::push_back_unsorted(Member m) { members_.push_back(std::move(m)); }

void Object::sort_keep_last() {
  if (members_.size() < 2) return;
  bool sorted = true;
  for (std::size_t i = 1; i < members_.size(); ++i) {
    // Written as "not less" so that equal neighbours also count as unsorted and reach the removal
    // of repeats below.
    if (!(members_[i - 1].key < members_[i].key)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // The sort must be stable: "last" means last in the text, and an unstable sort could swap equal
  // keys.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of equal keys (adjacent, in text order) the last one stays.
  std::size_t out = 0;
  // With b=1, a=2, b=3 the sort gives a=2, b=1, b=3. The first b is skipped because its successor
  // has the same key, and out ends at 2.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].key == members_[i].key) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}
Value::Value(const Value&) = default;
Value& Value::operator=(const Value&) = default;

// The accessors use std::get, which throws std::bad_variant_access when the type differs.
const Array& Value::as_array() const { return std::get<Array>(v_); }
Array& Value::as_array() { return std::get<Array>(v_); }
const Object& Value::as_object() const { return std::get<Object>(v_); }
Object& Value::as_object() { return std::get<Object>(v_); }

const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  return o ? o->find(key) : nullptr;
}

// Only null turns into an object; any other type that is not an object makes std::get throw.
Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object();
  return std::get<Object>(v_)[key];
}

// The variant compares the alternative first, so an unsigned 1 and a double 1.0 are not equal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace cov::json
