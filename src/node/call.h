// The roads a JavaScript call takes: synchronous members, constructors,
// asynchronous methods (promise, one task on the runtime, one settlement
// crossing back, a failure watcher) and streamed methods whose events reach a
// JavaScript callback before the promise settles. A class table row is made
// by one of the *_method / *_function templates at the end of this file.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/js_error.h"
#include "node/convert.h"
#include "node/error.h"
#include "node/registry.h"
#include "node/to_js.h"
#include "node/wrap.h"
#include "runtime/runtime.h"

namespace cov::node {

// What a task hands to the JavaScript thread; run there at most once.
class Settlement {
 public:
  virtual ~Settlement() = default;
  virtual void settle(napi_env env, napi_deferred deferred) = 0;
};

void resolve(napi_env env, napi_deferred d, napi_value v);
void reject(napi_env env, napi_deferred d, const Error& e);

template <class R>
class Outcome final : public Settlement {
 public:
  explicit Outcome(cov::expected<R, binding::JsError> v) : v_(std::move(v)) {}
  void settle(napi_env env, napi_deferred d) override {
    if (!v_) return reject(env, d, from_js_error(std::move(v_.error())));
    auto js = ToJs<R>::convert(env, std::move(*v_));
    if (!js) return reject(env, d, js.error());
    resolve(env, d, *js);
  }

 private:
  cov::expected<R, binding::JsError> v_;
};

// The worker side of one call: how its settlement reaches the JavaScript
// thread. When the environment is torn down Node finalises the thread-safe
// function even while tasks still hold it, so every use goes through a lock
// and stops once it is gone.
class Channel {
 public:
  virtual ~Channel() = default;
  // Hands the settlement over (at most one is delivered).
  virtual void finish(std::unique_ptr<Settlement> s) = 0;
  // One more handle (the failure watcher's) next to the task's; false when
  // none can be had.
  virtual bool acquire() = 0;
  // Gives back one handle (the task's or the watcher's).
  virtual void release() = 0;

  std::shared_ptr<rt::Scope> scope;  // the calls of the caller's environment
};

class Settler;

// A call that settles once and has no callback. Its settlement crosses
// through the thread-safe function its environment shares among all such
// calls: one wake-up of the JavaScript thread settles every call that ended
// meanwhile, and no function is made and torn down per call.
class CallChannel final : public Channel, public std::enable_shared_from_this<CallChannel> {
 public:
  void finish(std::unique_ptr<Settlement> s) override;
  bool acquire() override { return true; }
  void release() override {}

  // JavaScript thread only.
  napi_deferred deferred = nullptr;
  napi_ref self_ref = nullptr;
  std::shared_ptr<Settler> settler;
};

struct CallContext;

// A streamed call: events queue here and travel in batches, one thread-safe
// call per wake-up of the JavaScript thread, followed by the settlement, so
// the promise settles only after every event has been delivered.
//
// One stream's deliveries take at most a few milliseconds of each turn of
// the event loop (kTurnShare); what is left waits for a later turn, so a
// callback slower than its stream holds back that stream alone, never the
// timers, I/O and other calls of the application. While a delivery runs or
// waits for its turn, new events only queue: Node runs the calls queued on
// one thread-safe function back to back within one turn (up to a thousand),
// and a wake-up per event queued meanwhile would never let the loop go on.
class StreamBase : public Channel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTurnShare = std::chrono::milliseconds(4);

  void finish(std::unique_ptr<Settlement> s) override;
  bool acquire() override;
  void release() override;
  // Once the environment is gone, events are dropped at once.
  virtual void mark_gone();
  virtual void drain(napi_env env, napi_value callback, CallContext* ctx) = 0;
  // False once nothing more can be delivered (the task ended or the
  // environment is gone); a producer may stop early.
  bool active() {
    std::lock_guard l(q_mu_);
    return !closed_;
  }
  // Queues one call of the thread-safe function (at most one is ever queued).
  void wake();

  bool has_callback = false;                // set before spawning
  napi_threadsafe_function tsfn = nullptr;  // set on the JavaScript thread before spawning

 protected:
  // Under q_mu_: queue one item; true when the JavaScript thread must be woken.
  bool schedule_locked() { return !std::exchange(scheduled_, true); }
  // Under q_mu_, once every item is delivered: the next item wakes the
  // JavaScript thread again.
  void idle_locked() { scheduled_ = false; }
  // Delivers one converted event to the callback; failures become uncaught
  // exceptions and the stream goes on. False once the environment can no
  // longer run JavaScript (a terminated worker): the rest is dropped.
  static bool deliver(napi_env env, napi_value callback, napi_value receiver,
                      Result<napi_value> event);
  std::unique_ptr<Settlement> take_final_locked() { return std::move(final_); }

  // JavaScript thread: until when the current delivery may run, or nullopt
  // when this stream has used its share of the loop's turn.
  std::optional<Clock::time_point> turn_deadline(napi_env env);
  // JavaScript thread: the next delivery comes from a later turn of the loop.
  void continue_later(napi_env env, CallContext* ctx);
  // JavaScript thread, once the settlement is delivered: gives back the
  // handle that kept the function open while events waited for a turn.
  void release_delivery();

  std::mutex mu_;  // guards the use of tsfn against its finalisation
  bool gone_ = false;
  std::mutex q_mu_;
  bool closed_ = false;

 private:
  bool scheduled_ = false;  // a call is queued or running, or a delivery waits for its turn
  std::unique_ptr<Settlement> final_;
  // JavaScript thread only: the loop turn this stream's deliveries last ran
  // in (the loop's clock, which moves only when the loop turns), and when
  // their share of it ends.
  std::uint64_t turn_ = ~std::uint64_t{0};
  Clock::time_point turn_end_{};
  bool resumed_ = false;    // the next call continues a delivery from a later turn
  bool delivering_ = true;  // the delivery handle is still held
};

// Where a delivery stands in its items: the next event to hand on.
struct Cursor {
  std::size_t item = 0;
  std::size_t event = 0;
};

// How long one event takes in the callback, as last seen: how many events
// one call into JavaScript may take before the turn's share is used.
struct Pace {
  static constexpr std::size_t kFirst = 16;
  static constexpr std::size_t kMost = 4096;
  std::uint64_t ns_per_event = 0;  // 0: not measured yet

  std::size_t events_within(StreamBase::Clock::duration left) const {
    if (ns_per_event == 0) return kFirst;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const auto n = ns > 0 ? static_cast<std::uint64_t>(ns) / ns_per_event : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, kMost));
  }
  // A slower callback is believed at once, a faster one by halves.
  void saw(StreamBase::Clock::duration took, std::size_t events) {
    if (events == 0) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    const std::uint64_t each = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ns) / events);
    ns_per_event = each >= ns_per_event ? each : (ns_per_event + each) / 2;
  }
};

// What one batched delivery achieved (see StreamItems).
enum class Delivered {
  all,       // every event from the cursor on
  paused,    // the deadline passed; the cursor names the next event
  stopped,   // JavaScript can no longer run here: the rest is dropped
  fallback,  // the batched road failed; the cursor names the next event
};

// JavaScript-thread state of one streamed call, the context of its
// thread-safe function. Freed when the function is finalised.
struct CallContext {
  napi_deferred deferred = nullptr;
  napi_ref self_ref = nullptr;
  std::shared_ptr<StreamBase> channel;
  // Settles once; later settlements (a failure after the result) are dropped.
  void settle(napi_env env, std::unique_ptr<Settlement> s);
};

// How the JavaScript thread unpacks one queued item: by default an item is
// one event. A batch type specialises this to carry many events in one
// allocation and to be handed back to its producer for reuse, so that its
// memory is never freed on the JavaScript thread (freeing another thread's
// blocks makes both threads queue on the allocator's lock).
template <class E>
struct StreamItems {
  static constexpr bool reusable = false;
  static std::size_t count(const E&) { return 1; }
  static Result<napi_value> convert(napi_env env, E& e, std::size_t) {
    return ToJs<E>::convert(env, std::move(e));
  }
  static void reset(E&) {}
};

template <class E>
class StreamChannel final : public StreamBase {
 public:
  void emit(E e) {
    if (!has_callback) return;
    bool wake_up;
    {
      std::lock_guard l(q_mu_);
      if (closed_) return;
      pending_.push_back(std::move(e));
      wake_up = schedule_locked();
    }
    if (wake_up) wake();
  }

  // A delivered item given back for reuse, or a fresh one.
  E spare() {
    std::lock_guard l(q_mu_);
    if (spares_.empty()) return E{};
    E e = std::move(spares_.back());
    spares_.pop_back();
    return e;
  }

  // Returns once fewer than kMaxQueued items wait for the JavaScript thread
  // (or nothing more can be delivered): a producer faster than the callback
  // waits here instead of queueing without bound. Bounded on purpose, in
  // place of an unbounded queue: memory stays bounded whatever the
  // callback's speed, and nothing is dropped. Several producers may wait
  // (an image build's log followers); each adds a bounded amount after it.
  rt::Task<void> room() {
    co_await rt::suspend([this](rt::Waker w) {
      std::unique_lock l(q_mu_);
      if (closed_ || pending_.size() < kMaxQueued) {
        l.unlock();
        w.wake();
        return;
      }
      room_.push_back(std::move(w));
    });
  }

  void mark_gone() override {
    StreamBase::mark_gone();
    wake_producer();
  }

  // Delivers from where the last delivery stopped, then what queued since,
  // until nothing is left or this turn's share is used; then the settlement
  // once every event is delivered.
  void drain(napi_env env, napi_value callback, CallContext* ctx) override {
    const std::optional<Clock::time_point> deadline = turn_deadline(env);
    if (!deadline) return continue_later(env, ctx);
    napi_value receiver = nullptr;
    napi_get_undefined(env, &receiver);
    for (;;) {
      if (at_.item == batch_.size() && !refill(env, ctx)) return;
      if (!deliver_batch(env, callback, receiver, *deadline)) return continue_later(env, ctx);
      if (Clock::now() >= *deadline) {
        if (refill(env, ctx)) continue_later(env, ctx);
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kMaxQueued = 8;
  static constexpr std::size_t kMaxSpares = kMaxQueued;

  void wake_producer() {
    std::vector<rt::Waker> w;
    {
      std::lock_guard l(q_mu_);
      w.swap(room_);
    }
    for (auto& p : w) p.wake();
  }

  // The delivered batch goes back for reuse and the queue becomes the next
  // one; the producer refills the queue while that is delivered. False when
  // nothing was queued: the stream is idle until the next item, or settled.
  bool refill(napi_env env, CallContext* ctx) {
    if constexpr (StreamItems<E>::reusable) {
      for (E& e : batch_) StreamItems<E>::reset(e);
    }
    std::unique_ptr<Settlement> fin;
    std::vector<rt::Waker> producers;
    {
      std::lock_guard l(q_mu_);
      if constexpr (StreamItems<E>::reusable) {
        for (E& e : batch_) {
          if (spares_.size() >= kMaxSpares) break;
          spares_.push_back(std::move(e));
        }
      }
      batch_.clear();
      at_ = {};
      batch_.swap(pending_);
      producers.swap(room_);
      if (batch_.empty()) {
        // Every event is delivered: the settlement, or idle until the next
        // event. After the settlement nothing more is ever delivered.
        fin = take_final_locked();
        if (!fin) idle_locked();
      }
    }
    for (auto& p : producers) p.wake();
    if (!batch_.empty()) return true;
    if (fin) {
      ctx->settle(env, std::move(fin));
      release_delivery();
    }
    return false;
  }

  // Hands on the batch's events from the cursor: true once all are
  // delivered, false when the deadline passed first (at least one event is
  // delivered per call, so every turn moves the stream on).
  bool deliver_batch(napi_env env, napi_value callback, napi_value receiver,
                     Clock::time_point deadline) {
    if constexpr (requires(std::span<E> s, Cursor & c, Pace & p) {
                    StreamItems<E>::deliver(env, callback, s, c, deadline, p);
                  }) {
      // The batch type delivers many events per call into JavaScript (one
      // set of handles, a few calls): a busy stream pays one hop per
      // delivery however many reads it gathered, a quiet one a hop per read.
      switch (StreamItems<E>::deliver(env, callback, std::span<E>(batch_), at_, deadline, pace_)) {
        case Delivered::all:
          return true;
        case Delivered::paused:
          return false;
        case Delivered::stopped:
          at_ = {batch_.size(), 0};
          return true;
        case Delivered::fallback:
          break;  // the rest one call each
      }
    }
    while (skip_delivered(), at_.item < batch_.size()) {
      E& e = batch_[at_.item];
      napi_handle_scope scope = nullptr;
      napi_open_handle_scope(env, &scope);
      const bool go_on =
          deliver(env, callback, receiver, StreamItems<E>::convert(env, e, at_.event++));
      napi_close_handle_scope(env, scope);
      if (!go_on) {
        at_ = {batch_.size(), 0};
        return true;
      }
      if (Clock::now() >= deadline) break;
    }
    skip_delivered();
    return at_.item == batch_.size();
  }

  // Moves the cursor past items whose events are all delivered.
  void skip_delivered() {
    while (at_.item < batch_.size() && at_.event >= StreamItems<E>::count(batch_[at_.item])) {
      ++at_.item;
      at_.event = 0;
    }
  }

  std::vector<E> pending_;
  std::vector<E> batch_;  // JavaScript thread only
  Cursor at_;             // JavaScript thread only: the next event of batch_
  Pace pace_;             // JavaScript thread only
  std::vector<E> spares_;
  std::vector<rt::Waker> room_;  // the producers waiting for room
};

// Hands events of a streamed call to its callback; usable from any thread
// while the task runs. Events after the task's end are dropped.
template <class E>
class Emitter {
 public:
  explicit Emitter(std::shared_ptr<StreamChannel<E>> ch) : ch_(std::move(ch)) {}
  void operator()(E e) const { ch_->emit(std::move(e)); }
  bool active() const { return ch_->active(); }
  E spare() const { return ch_->spare(); }
  rt::Task<void> room() const { return ch_->room(); }

 private:
  std::shared_ptr<StreamChannel<E>> ch_;
};

// Makes every call and stream of `env` belong to it: the environment's
// clean-up aborts them (their transfers end, their deliveries are dropped).
// Called once per environment, after the module's own clean-up hook was
// added, so that this one runs first.
Result<void> adopt_environment(napi_env env);

namespace detail {

template <size_t N>
struct CallArgs {
  napi_value self = nullptr;
  napi_value argv[N > 0 ? N : 1] = {};
};

template <size_t N>
Result<CallArgs<N>> read_call(napi_env env, napi_callback_info info) {
  CallArgs<N> c;
  size_t argc = N;
  napi_status st = napi_get_cb_info(env, info, &argc, N > 0 ? c.argv : nullptr, &c.self, nullptr);
  if (st != napi_ok) return fail(st, "Failed to initialize napi function call.");
  return c;
}

inline napi_value thrown(napi_env env, const Error& e) {
  throw_error(env, e);
  return nullptr;
}

void drop_ref(napi_env env, napi_ref ref);
// `this` of an instance method: checked, referenced (count 1), unwrapped.
Result<napi_ref> reference_this(napi_env env, napi_value self);

struct OpenCall {
  napi_value promise = nullptr;
  std::shared_ptr<Channel> channel;
};
// The promise and its settlement function. On success the call owns
// `self_ref` (may be nullptr); on failure the caller still does.
Result<OpenCall> open_call(napi_env env, napi_ref self_ref);
// The same for a streamed call: `callback` (nullptr: none) becomes the
// function's JavaScript function, then the promise is made.
Result<OpenCall> open_stream(napi_env env, napi_ref self_ref, napi_value callback,
                             std::shared_ptr<StreamBase> ch);
// Spawns `task` and the watcher that rejects the promise when the task
// panics.
void launch(const std::shared_ptr<Channel>& ch, rt::Task<void> task);

// Releases its handle on every exit of the task, the throwing one included.
class HandleGuard {
 public:
  explicit HandleGuard(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ~HandleGuard() { ch_->release(); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  std::shared_ptr<Channel> ch_;
};

// A call's body behind one type per outcome: the task that runs it is then
// compiled once for each outcome type, not once for every table row.
template <class Out>
using Body = std::move_only_function<rt::Task<Out>()>;

template <class Out>
rt::Task<void> run_call(std::shared_ptr<Channel> ch, Body<Out> f) {
  HandleGuard guard(ch);
  cov::expected<typename Out::value_type, binding::JsError> out = co_await f();
  ch->finish(std::make_unique<Outcome<typename Out::value_type>>(std::move(out)));
}

template <auto Fn, class... A>
decltype(auto) invoke(napi_env env, A&&... a) {
  if constexpr (std::is_invocable_v<decltype(Fn), napi_env, A&&...>) {
    return Fn(env, std::forward<A>(a)...);
  } else {
    return Fn(std::forward<A>(a)...);
  }
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<cov::expected<T, E>> : std::true_type {};

template <class E>
Error to_error(E&& e) {
  if constexpr (std::is_same_v<std::decay_t<E>, binding::JsError>) {
    return from_js_error(std::forward<E>(e));
  } else {
    return Error(std::forward<E>(e));
  }
}

// A synchronous body's value: Result<napi_value> as it is, expected<R, E>
// through ToJs<R>.
template <class Out>
Result<napi_value> sync_result(napi_env env, Out&& out) {
  using O = std::decay_t<Out>;
  static_assert(IsExpected<O>::value, "a synchronous body returns cov::expected");
  if (!out) return fail(to_error(std::move(out.error())));
  if constexpr (std::is_same_v<typename O::value_type, napi_value>) {
    return *out;
  } else {
    return ToJs<typename O::value_type>::convert(env, std::move(*out));
  }
}

template <class Op, class... A>
using TaskOutcome = typename std::invoke_result_t<Op, A...>::value_type;

template <class Cb>
Result<napi_value> callback_value(napi_env env, napi_value v) {
  if constexpr (Cb::optional) {
    auto nullish = is_nullish(env, v);
    if (!nullish) return fail(std::move(nullish.error()));
    if (*nullish) return static_cast<napi_value>(nullptr);
  }
  return v;
}

// Instance methods and free functions share the roads; Native = void means
// no `this`.
template <class Native, size_t N>
struct Bound {
  Native* native = nullptr;
  napi_ref ref = nullptr;
};

template <class Native, size_t N>
Result<Bound<Native, N>> bind(napi_env env, const CallArgs<N>& c) {
  Bound<Native, N> b;
  if constexpr (!std::is_void_v<Native>) {
    auto ref = reference_this(env, c.self);
    if (!ref) return fail(std::move(ref.error()));
    auto n = unwrap<Native>(env, c.self);
    if (!n) {
      drop_ref(env, *ref);
      return fail(std::move(n.error()));
    }
    b.native = *n;
    b.ref = *ref;
  }
  return b;
}

template <class Native, auto Op, class... A>
auto call_op(Native* native, A&&... a) {
  if constexpr (std::is_void_v<Native>) {
    return Op(std::forward<A>(a)...);
  } else {
    return Op(*native, std::forward<A>(a)...);
  }
}

template <class Native, auto Op, class... A>
using OutcomeOf = typename decltype(call_op<Native, Op>(std::declval<Native*>(),
                                                        std::declval<A>()...))::value_type;

template <class Native, auto Op, class... Cs>
struct Async {
  static constexpr size_t N = sizeof...(Cs);
  using Out = OutcomeOf<Native, Op, typename Cs::type...>;

  static napi_value call(napi_env env, napi_callback_info info) {
    auto c = read_call<N>(env, info);
    if (!c) return thrown(env, c.error());
    auto b = bind<Native, N>(env, *c);
    if (!b) return thrown(env, b.error());
    auto args = convert_args<Cs...>(env, c->argv);
    if (!args) {
      drop_ref(env, b->ref);
      return thrown(env, args.error());
    }
    auto open = open_call(env, b->ref);
    if (!open) {
      drop_ref(env, b->ref);
      return thrown(env, open.error());
    }
    Native* native = b->native;
    launch(open->channel,
           run_call<Out>(open->channel, Body<Out>([native, args = std::move(*args)]() mutable {
                           return std::apply(
                               [native](auto&&... a) {
                                 return call_op<Native, Op>(native, std::move(a)...);
                               },
                               std::move(args));
                         })));
    return open->promise;
  }
};

template <class Native, auto Op, class E, class Cb, class... Cs>
struct Stream {
  static constexpr size_t N = sizeof...(Cs) + 1;
  using Out = OutcomeOf<Native, Op, typename Cs::type..., Emitter<E>>;

  static napi_value call(napi_env env, napi_callback_info info) {
    auto c = read_call<N>(env, info);
    if (!c) return thrown(env, c.error());
    auto b = bind<Native, N>(env, *c);
    if (!b) return thrown(env, b.error());
    auto args = convert_args<Cs...>(env, c->argv);
    Result<napi_value> cb = args ? callback_value<Cb>(env, c->argv[N - 1])
                                 : Result<napi_value>(fail(std::move(args.error())));
    if (!cb) {
      drop_ref(env, b->ref);
      return thrown(env, cb.error());
    }
    auto ch = std::make_shared<StreamChannel<E>>();
    auto open = open_stream(env, b->ref, *cb, ch);
    if (!open) {
      drop_ref(env, b->ref);
      return thrown(env, open.error());
    }
    Native* native = b->native;
    launch(ch, run_call<Out>(ch, Body<Out>([native, emit = Emitter<E>(ch),
                                            args = std::move(*args)]() mutable {
                               return std::apply(
                                   [native, &emit](auto&&... a) {
                                     return call_op<Native, Op>(native, std::move(a)..., emit);
                                   },
                                   std::move(args));
                             })));
    return open->promise;
  }
};

template <class Native, auto Fn, class... Cs>
struct Sync {
  static constexpr size_t N = sizeof...(Cs);
  static napi_value call(napi_env env, napi_callback_info info) {
    auto r = run(env, info);
    if (!r) return thrown(env, r.error());
    return *r;
  }
  static Result<napi_value> run(napi_env env, napi_callback_info info) {
    auto c = read_call<N>(env, info);
    if (!c) return fail(std::move(c.error()));
    if constexpr (std::is_void_v<Native>) {
      auto args = convert_args<Cs...>(env, c->argv);
      if (!args) return fail(std::move(args.error()));
      return std::apply(
          [env](auto&&... a) { return sync_result(env, invoke<Fn>(env, std::move(a)...)); },
          std::move(*args));
    } else {
      if (c->self == nullptr) return fail(napi_invalid_arg, "referenced ptr is null");
      auto native = unwrap<Native>(env, c->self);
      if (!native) return fail(std::move(native.error()));
      auto args = convert_args<Cs...>(env, c->argv);
      if (!args) return fail(std::move(args.error()));
      Native* n = *native;
      return std::apply(
          [env, n](auto&&... a) { return sync_result(env, invoke<Fn>(env, *n, std::move(a)...)); },
          std::move(*args));
    }
  }
};

std::string no_new_text(std::string_view class_name);

template <class Native, auto Make, class... Cs>
struct Constructor {
  static constexpr size_t N = sizeof...(Cs);
  static napi_value call(napi_env env, napi_callback_info info) {
    if (factory_marker()) {
      // The creator wraps `this` itself; the arguments are not read.
      napi_value self = nullptr;
      size_t argc = 0;
      napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr);
      return self;
    }
    auto r = run(env, info);
    if (!r) return thrown(env, r.error());
    return *r;
  }
  static Result<napi_value> run(napi_env env, napi_callback_info info) {
    napi_value new_target = nullptr;
    if (napi_get_new_target(env, info, &new_target) != napi_ok || new_target == nullptr) {
      return fail(napi_invalid_arg, no_new_text(ClassTraits<Native>::name));
    }
    auto c = read_call<N>(env, info);
    if (!c) return fail(std::move(c.error()));
    auto args = convert_args<Cs...>(env, c->argv);
    if (!args) return fail(std::move(args.error()));
    auto made = std::apply([env](auto&&... a) { return invoke<Make>(env, std::move(a)...); },
                           std::move(*args));
    if (!made) return fail(to_error(std::move(made.error())));
    auto w =
        wrap<Native>(env, c->self, std::move(*made), "Failed to initialize class `constructor`");
    if (!w) return fail(std::move(w.error()));
    return c->self;
  }
};

}  // namespace detail

// Class table rows. Make(args...) -> cov::expected<std::unique_ptr<Native>, E>;
// Fn(Native&, args...) -> cov::expected<R, E> (R = napi_value or anything with
// ToJs); Op(Native&, args...) -> rt::Task<cov::expected<R, binding::JsError>>; a
// streamed Op also takes Emitter<E> last. Fn and Make may take napi_env
// first. E is binding::JsError (category JSON) or Error.
template <class Native, auto Make, class... Cs>
PropertyRecord constructor_record() {
  return PropertyRecord{"constructor", &detail::Constructor<Native, Make, Cs...>::call,
                        kMemberAttributes, true};
}
template <class Native, auto Fn, class... Cs>
PropertyRecord sync_method(const char* name) {
  return PropertyRecord{name, &detail::Sync<Native, Fn, Cs...>::call, kMemberAttributes, false};
}
template <class Native, auto Op, class... Cs>
PropertyRecord async_method(const char* name) {
  return PropertyRecord{name, &detail::Async<Native, Op, Cs...>::call, kMemberAttributes, false};
}
template <class Native, auto Op, class E, class Cb, class... Cs>
PropertyRecord stream_method(const char* name) {
  return PropertyRecord{name, &detail::Stream<Native, Op, E, Cb, Cs...>::call, kMemberAttributes,
                        false};
}

// Exported functions (no `this`), for FunctionRecord.
template <auto Fn, class... Cs>
constexpr napi_callback sync_function() {
  return &detail::Sync<void, Fn, Cs...>::call;
}
template <auto Op, class... Cs>
constexpr napi_callback async_function() {
  return &detail::Async<void, Op, Cs...>::call;
}
template <auto Op, class E, class Cb, class... Cs>
constexpr napi_callback stream_function() {
  return &detail::Stream<void, Op, E, Cb, Cs...>::call;
}

}  // namespace cov::node
