// Errors as values. g++ 12 ships std::expected; clang 14 (used for the fuzz
// targets) cannot compile libstdc++'s <expected>, so it gets a small
// stand-in with the subset of the interface this project uses.
#pragma once

#if defined(__cpp_concepts) && __cpp_concepts >= 202002L && __has_include(<expected>)
#include <expected>
namespace cov {
using std::expected;
using std::unexpected;
}  // namespace cov
#else
#include <type_traits>
#include <utility>
#include <variant>

namespace cov {

// A separate type for the error side, so that a returned error picks expected's error constructors
// even where T and E are the same type.
template <class E>
class unexpected {
 public:
  template <class U = E>
  constexpr explicit unexpected(U&& e) : e_(std::forward<U>(e)) {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Needed to write `unexpected(x)` without template arguments, as the constructor deduces U but not
// E. E is deduced by value here, so an lvalue argument is copied into the wrapper.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  constexpr expected() : v_(std::in_place_index<0>) {}
  // Without the two exclusions this forwarding constructor would also compete for copies of a
  // non-const expected and for unexpected<E>, and could try to store them as a T.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, expected> &&
                                              !std::is_same_v<std::decay_t<U>, unexpected<E> >,
                                          int> = 0>
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // E is built from whatever G the wrapper carries, so an unexpected<const char*> can fill an
  // expected<T, std::string>.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error())) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // Access goes through std::get, so reading the value of an error, or the error of a value,
  // throws std::bad_variant_access; operator* and operator-> check in the same way.
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(d));
  }

 private:
  // Alternative 0 is the value and 1 the error. Access is by index, since T and E may be the same
  // type.
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u.error())), ok_(false) {}
  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void value() const {}
  constexpr void operator*() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  // With no variant here, an E exists on success too, so E must be default constructible.
  E e_{};
  bool ok_ = true;
};

}  // namespace cov
#endif
