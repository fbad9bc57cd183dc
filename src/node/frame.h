// src/node: the Node-API layer, the only code that includes Node-API
// headers. The frame (this header and what it includes) owns registration
// and the module entry, argument conversion, wrapping with type tags, the
// asynchronous road (promise, task, settlement, failure watcher), streamed
// callbacks and result objects. Each JavaScript class is one table of rows in
// a file of its own:
//
//   template <> struct ClassTraits<Widget> {
//     static constexpr const char* name = "Widget";
//     static constexpr napi_type_tag tag{0x..., 0x...};
//   };
//   const ClassRecord kWidgetClass("Widget", {});
//   const ClassRecord kWidgetMethods("Widget", {
//       async_method<Widget, &get_thing, arg::Str>("getThing"),
//       constructor_record<Widget, &make_widget, arg::Str, arg::OptF64>(),
//   });
//
// Rows are listed in byte-wise order of their names. A class whose rows
// would make one file too heavy to compile keeps some in a second file, whose
// function returns them, and lists merged_rows({...}, second_rows()).
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <type_traits>
#include <vector>

#include "binding/result_text.h"
#include "node/call.h"
#include "node/convert.h"
#include "node/error.h"
#include "node/registry.h"
#include "node/text_batch.h"
#include "node/to_js.h"
#include "node/wrap.h"
#include "sdk/client/method_policy.h"

namespace cov::node {

// ---- One operation as one row --------------------------------------------------
//
// A method that only converts its arguments, runs one operation (once or
// under a retry) and renders the outcome is one row:
//
//   op_method<Widget, &Widget::api, &sdk::get_thing, retried, binding::record_text,
//             arg::Str>("getThing"),
//
// Member: the native object's member the operation runs on; Op(member copy,
// args...) -> rt::Task<Result<...>>; Retry: `once`, `retried` or any object
// whose call takes the attempt (a callable giving one new try) and returns
// its task, with `repeats` false only when it tries once (the try may then
// take the arguments); Render: the outcome into the method's result
// (binding/result_text.h). A method with logic of its own stays a function and an
// async_method row.
//
// The task first copies the member and reads nothing more of the native
// object: the task runs on a runtime thread and may outlive the object's
// life on the JavaScript thread (an environment torn down mid-call drops it),
// and every try of a retry must start from the same fresh copies. The copies
// are cheap: clients share their HTTP client.

// A JSON text argument read into T inside the task, so that a malformed
// payload rejects the promise with an sdk_usage error rather than throwing.
template <class T>
struct JsonText {
  std::string text;
};

// A JSON text argument: a generic value (parse_json_argument's rules) or a
// record read through its table.
template <class T>
binding::JsResult<T> read_json_argument(std::string_view text) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return binding::parse_json_argument(text);
  } else {
    auto r = json::read<T>(text);
    if (!r) {
      return cov::unexpected(binding::make_js_error("sdk_usage", std::nullopt,
                                                    "invalid JSON payload: " + r.error().text()));
    }
    return std::move(*r);
  }
}

namespace arg {
template <class T>
struct Json {
  using type = JsonText<T>;
  static Result<type> from(napi_env env, napi_value v) {
    auto s = Str::from(env, v);
    if (!s) return fail(std::move(s.error()));
    return type{std::move(*s)};
  }
};
}  // namespace arg

inline constexpr struct Once {
  static constexpr bool repeats = false;
  template <class Attempt>
  auto operator()(Attempt attempt) const {
    return attempt();
  }
} once;

inline constexpr struct Retried {
  static constexpr bool repeats = true;
  template <class Attempt>
  auto operator()(Attempt attempt) const {
    return sdk::retry_sdk_call(std::move(attempt));
  }
} retried;

namespace detail {

template <class A>
binding::JsResult<A> prepare(A&& a) {
  return std::move(a);
}

template <class T>
binding::JsResult<T> prepare(JsonText<T>&& a) {
  return read_json_argument<T>(a.text);
}

template <class A>
struct Prepared {
  using type = A;
};
template <class T>
struct Prepared<JsonText<T>> {
  using type = T;
};

// Every argument prepared, in order; the first failure stops.
template <class... A>
binding::JsResult<std::tuple<typename Prepared<A>::type...>> prepare_all(A&&... a) {
  std::optional<binding::JsError> err;
  std::tuple<std::optional<typename Prepared<A>::type>...> tmp;
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<size_t K>(auto&& arg) {
      if (err) return;
      auto r = prepare(std::move(arg));
      if (r) {
        std::get<K>(tmp).emplace(std::move(*r));
      } else {
        err = std::move(r.error());
      }
    };
    (void)one;
    (one.template operator()<I>(std::move(a)), ...);
  }
  (std::index_sequence_for<A...>{});
  if (err) return cov::unexpected(std::move(*err));
  return std::apply(
      [](auto&&... v) { return std::tuple<typename Prepared<A>::type...>{std::move(*v)...}; },
      std::move(tmp));
}

// One operation's outcome O rendered by Render. A try's success is rendered
// as soon as the try ends (a success ends the tries), so that the tries and
// the retry around them see only the rendered result and the failure: they
// are compiled once for each result type and retry, not once for every
// operation's outcome.
template <class O, auto Render>
struct Rendering {
  using R = std::invoke_result_t<decltype(Render), O>;
  using E = typename O::error_type;
  using Tried = cov::expected<R, E>;

  static rt::Task<Tried> after(rt::Task<O> t) {
    O o = co_await std::move(t);
    if (!o) co_return cov::unexpected(std::move(o.error()));
    co_return Render(std::move(o));
  }
  // The rendering of the last try's failure. The outcome is made out of line:
  // inlined, g++ takes the rendering's success branch for reachable and
  // warns of a value it never reads.
  [[gnu::noinline]] static O failure(E e) { return O(cov::unexpected(std::move(e))); }
  static R failed(E e) { return Render(failure(std::move(e))); }
};

template <class R, class E, class... P>
using Attempt = std::move_only_function<rt::Task<cov::expected<R, E>>(P...)>;

// Tries `attempt` under Retry; the attempt stays here, as its tasks may
// refer to the values it holds.
template <auto Retry, class R, class E>
rt::Task<R> tried(Attempt<R, E> attempt, R (*failed)(E)) {
  auto r = co_await Retry([&attempt] { return attempt(); });
  if (r) co_return std::move(*r);
  co_return failed(std::move(r.error()));
}

template <class R>
rt::Task<R> refused(binding::JsError e) {
  co_return cov::unexpected(std::move(e));
}

template <auto Member, auto Op, auto Retry, auto Render>
struct OpCall {
  template <class Native, class... A>
  using Client = std::remove_cvref_t<decltype(std::declval<const Native&>().*Member)>;
  template <class Native, class... A>
  using Outcome = typename std::invoke_result_t<decltype(Op), Client<Native>&,
                                                typename Prepared<A>::type&...>::value_type;
  template <class Native, class... A>
  using R = std::invoke_result_t<decltype(Render), Outcome<Native, A...>>;

  // Runs on the task's thread when the call starts, as a coroutine's body
  // would: the member is copied then, and nothing more is read of `self`.
  template <class Native, class... A>
  static rt::Task<R<Native, A...>> call(const Native& self, A... a) {
    using Rd = Rendering<Outcome<Native, A...>, Render>;
    Client<Native> c = self.*Member;
    auto args = prepare_all(std::move(a)...);
    if (!args) return refused<R<Native, A...>>(std::move(args.error()));
    return tried<Retry>(
        Attempt<typename Rd::R, typename Rd::E>(
            [c = std::move(c), args = std::move(*args)]() mutable {
              return std::apply(
                  [&](auto&... p) {
                    if constexpr (std::remove_cvref_t<decltype(Retry)>::repeats) {
                      return Rd::after(Op(c, p...));  // each try from the same values
                    } else {
                      return Rd::after(Op(c, std::move(p)...));
                    }
                  },
                  args);
            }),
        &Rd::failed);
  }
};

}  // namespace detail

// The rows of a class kept in several files (one would be too heavy to
// compile), each list in byte-wise order of names: the rows in that order.
inline std::vector<PropertyRecord> merged_rows(std::vector<PropertyRecord> a,
                                               const std::vector<PropertyRecord>& b) {
  std::vector<PropertyRecord> out;
  out.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out),
             [](const PropertyRecord& x, const PropertyRecord& y) {
               return std::strcmp(x.name, y.name) < 0;
             });
  return out;
}

template <class Native, auto Member, auto Op, auto Retry, auto Render, class... Cs>
PropertyRecord op_method(const char* name) {
  return async_method<
      Native,
      &detail::OpCall<Member, Op, Retry, Render>::template call<Native, typename Cs::type...>,
      Cs...>(name);
}

}  // namespace cov::node
