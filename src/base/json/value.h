// The generic JSON value: null, boolean, number in its parsed form (unsigned
// 64-bit, negative 64-bit or double), string, array, or object whose keys are
// kept unique and in ascending byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace cov::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// Members in ascending byte order of their keys; a key occurs once.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const;
  // Inserts or replaces.
  Value& set(std::string key, Value value);
  // The member under key, inserted as null when absent.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

  // Buffered content (the reader's internal form) keeps members in text order
  // with repeats; these two build it and turn it into the sorted form.
  void push_back_unsorted(Member m);
  void sort_keep_last();
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, U64, I64, Double, String, Array, Object };

  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_u64() const { return type() == Type::U64; }
  bool is_i64() const { return type() == Type::I64; }
  bool is_double() const { return type() == Type::Double; }
  bool is_number() const { return is_u64() || is_i64() || is_double(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; the type must match.
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Null when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  // Makes this an object when it is null.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Inline: reading and writing records move and drop values all the time.
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <class I,
          std::enable_if_t<
              std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int>>
Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      v_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  v_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Type Value::type() const { return static_cast<Type>(v_.index()); }
inline bool Value::as_bool() const { return std::get<bool>(v_); }
inline std::uint64_t Value::as_u64() const { return std::get<std::uint64_t>(v_); }
inline std::int64_t Value::as_i64() const { return std::get<std::int64_t>(v_); }
inline double Value::as_double() const { return std::get<double>(v_); }
inline const std::string& Value::as_string() const { return std::get<std::string>(v_); }
inline std::string& Value::as_string() { return std::get<std::string>(v_); }

}  // namespace cov::json
