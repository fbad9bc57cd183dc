// Argument converters. Each converter is a type with `type` (the plain C++
// value it produces on the JavaScript thread) and `from(env, value)`; class
// tables list them in argument order. Object and array readers build on the
// same converters.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "node/error.h"

namespace cov::node {

// The failure of converting `value` to `expected` (a type name such as
// "string"); the message shows what was received.
Error conversion_error(napi_env env, napi_status status, napi_value value,
                       std::string_view expected);

Result<napi_valuetype> type_of(napi_env env, napi_value value);
// undefined or null.
Result<bool> is_nullish(napi_env env, napi_value value);

namespace arg {

struct Str {
  using type = std::string;
  static Result<type> from(napi_env env, napi_value v);
};
struct Bool {
  using type = bool;
  static Result<type> from(napi_env env, napi_value v);
};
struct F64 {
  using type = double;
  static Result<type> from(napi_env env, napi_value v);
};
// Node-API's own integer conversions: fraction dropped, uint32 modulo 2^32,
// NaN and infinities 0.
struct U32 {
  using type = uint32_t;
  static Result<type> from(napi_env env, napi_value v);
};
struct I32 {
  using type = int32_t;
  static Result<type> from(napi_env env, napi_value v);
};
struct I64 {
  using type = int64_t;
  static Result<type> from(napi_env env, napi_value v);
};
// The bytes of a Buffer argument; valid only while the call that received
// it runs on the JavaScript thread.
Result<std::span<const unsigned char>> buffer_bytes(napi_env env, napi_value v);
// A Buffer's bytes, copied at the call: the task never sees later changes and
// never touches JavaScript memory off the JavaScript thread.
struct Bytes {
  using type = std::vector<unsigned char>;
  static Result<type> from(napi_env env, napi_value v);
};
// An object whose values are strings (undefined values skipped), in property
// order.
struct StringMap {
  using type = std::vector<std::pair<std::string, std::string>>;
  static Result<type> from(napi_env env, napi_value v);
};

// Positional optional: undefined and null are absent.
template <class C>
struct Opt {
  using type = std::optional<typename C::type>;
  static Result<type> from(napi_env env, napi_value v) {
    auto nullish = is_nullish(env, v);
    if (!nullish) return fail(std::move(nullish.error()));
    if (*nullish) return type{};
    auto r = C::from(env, v);
    if (!r) return fail(std::move(r.error()));
    return type{std::move(*r)};
  }
};
using OptStr = Opt<Str>;
using OptBool = Opt<Bool>;
using OptF64 = Opt<F64>;
using OptU32 = Opt<U32>;
using OptI32 = Opt<I32>;
using OptI64 = Opt<I64>;

Result<uint32_t> array_length(napi_env env, napi_value v);
Result<napi_value> array_element(napi_env env, napi_value v, uint32_t index);

// A JavaScript array, each element by C, order kept.
template <class C>
struct ArrayOf {
  using type = std::vector<typename C::type>;
  static Result<type> from(napi_env env, napi_value v) {
    auto n = array_length(env, v);
    if (!n) return fail(std::move(n.error()));
    type out;
    out.reserve(*n);
    for (uint32_t i = 0; i < *n; ++i) {
      auto e = array_element(env, v, i);
      if (!e) return fail(std::move(e.error()));
      auto r = C::from(env, *e);
      if (!r) return fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Marks the streaming callback argument (always the last one). Required: the
// value goes to napi_create_threadsafe_function as it is. Optional: undefined
// and null mean no callback (events are dropped).
struct Callback {
  static constexpr bool optional = false;
};
struct OptCallback {
  static constexpr bool optional = true;
};

}  // namespace arg

// Reads the properties of an option or input object one by one. Only
// undefined is absent; null is present and fails its conversion. Failures
// other than a missing field carry " on {type}.{field}".
class Props {
 public:
  Props(napi_env env, napi_value object, std::string_view type_name)
      : env_(env), object_(object), type_name_(type_name) {}

  template <class C>
  Result<typename C::type> required(const char* name) const {
    auto v = get(name);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail(napi_invalid_arg, std::string("Missing field `") + name + "`");
    auto r = C::from(env_, **v);
    if (!r) return fail(suffixed(std::move(r.error()), name));
    return std::move(*r);
  }

  template <class C>
  Result<std::optional<typename C::type>> optional(const char* name) const {
    auto v = get(name);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return std::optional<typename C::type>{};
    auto r = C::from(env_, **v);
    if (!r) return fail(suffixed(std::move(r.error()), name));
    return std::optional<typename C::type>{std::move(*r)};
  }

 private:
  // The property, or nullopt when it is undefined.
  Result<std::optional<napi_value>> get(const char* name) const;
  Error suffixed(Error e, const char* name) const;

  napi_env env_;
  napi_value object_;
  std::string_view type_name_;
};

// One field of a record read by read_object: the member it fills, the
// converter, the property name. A std::optional member makes it optional.
template <auto Member, class C>
struct Field {
  const char* name;
};
template <auto Member, class C>
constexpr Field<Member, C> field(const char* name) {
  return Field<Member, C>{name};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class M>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
  using value = V;
};
}  // namespace detail

// A record read field by field in the listed order; the first failure ends
// the read.
template <class T, auto... Members, class... Cs>
Result<T> read_object(napi_env env, napi_value v, std::string_view type_name,
                      Field<Members, Cs>... fields) {
  Props props(env, v, type_name);
  T out{};
  std::optional<Error> err;
  auto one = [&]<auto M, class C>(Field<M, C> f) {
    if (err) return;
    using V = typename detail::MemberOf<decltype(M)>::value;
    if constexpr (detail::IsOptional<V>::value) {
      auto r = props.optional<C>(f.name);
      if (r)
        out.*M = std::move(*r);
      else
        err = std::move(r.error());
    } else {
      auto r = props.required<C>(f.name);
      if (r)
        out.*M = std::move(*r);
      else
        err = std::move(r.error());
    }
  };
  (one(fields), ...);
  if (err) return fail(std::move(*err));
  return out;
}

// Converts argv[0..] by the converters, in order; the first failure ends it.
template <class... Cs>
Result<std::tuple<typename Cs::type...>> convert_args(napi_env env, const napi_value* argv) {
  return [&]<size_t... I>(std::index_sequence<I...>)->Result<std::tuple<typename Cs::type...>> {
    std::tuple<std::optional<typename Cs::type>...> tmp;
    std::optional<Error> err;
    auto one = [&]<size_t K, class C>() {
      if (err) return;
      auto r = C::from(env, argv[K]);
      if (r)
        std::get<K>(tmp).emplace(std::move(*r));
      else
        err = std::move(r.error());
    };
    (void)one;
    (one.template operator()<I, Cs>(), ...);
    if (err) return fail(std::move(*err));
    return std::tuple<typename Cs::type...>{std::move(*std::get<I>(tmp))...};
  }
  (std::index_sequence_for<Cs...>{});
}

}  // namespace cov::node
