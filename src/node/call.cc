#include "node/call.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <unordered_map>
#include <unordered_set>

// libuv, exported by the node binary: the main thread runs the default loop;
// a loop's clock moves only when the loop turns (or polls).
extern "C" uv_loop_s* uv_default_loop(void);
extern "C" uint64_t uv_now(const uv_loop_s*);

namespace cov::node {

namespace {

// A task that panicked: plain text, whatever the class's error family.
class Rejection final : public Settlement {
 public:
  explicit Rejection(Error e) : e_(std::move(e)) {}
  void settle(napi_env env, napi_deferred d) override { reject(env, d, e_); }

 private:
  Error e_;
};

constexpr char kPanicText[] = "Panic in async function";

bool is_cancellation(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

std::string panic_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    const char* what = e.what();
    if (what != nullptr && *what != '\0') return what;
  } catch (...) {
  }
  return kPanicText;
}

void stream_cb(napi_env env, napi_value callback, void* context, void*) {
  if (env == nullptr) return;
  auto* ctx = static_cast<CallContext*>(context);
  static_cast<StreamBase*>(ctx->channel.get())->drain(env, callback, ctx);
}

void stream_finalize_cb(napi_env env, void* data, void*) {
  auto* ctx = static_cast<CallContext*>(data);
  ctx->channel->mark_gone();
  // Only a call abandoned by its environment (a terminated worker) ends
  // here unsettled; its reference on `this` would outlive it.
  if (env != nullptr && ctx->self_ref != nullptr) detail::drop_ref(env, ctx->self_ref);
  delete ctx;
}

Result<napi_value> resource_name(napi_env env, const char* name) {
  napi_value v = nullptr;
  napi_status st = napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &v);
  if (st != napi_ok) return fail(st, "Create async resource name in JsDeferred failed");
  return v;
}

// The streams of this thread's environment whose next delivery waits for a
// later turn of the loop, and what brings that turn: the environment's own
// setImmediate (taken when the module is loaded), whose callback runs after
// the loop's I/O; the thread-safe call it makes is dispatched in the next
// turn, after the timers. A call made from within a delivery would instead
// be dispatched at once, in the same turn.
struct LaterTurn {
  napi_env env = nullptr;
  napi_ref set_immediate = nullptr;
  napi_ref run = nullptr;  // run_later_turn, as a JavaScript function
  bool armed = false;      // an immediate is set
  std::vector<std::shared_ptr<StreamBase>> waiting;
};
thread_local LaterTurn* t_later = nullptr;

napi_value run_later_turn(napi_env env, napi_callback_info) {
  LaterTurn* l = t_later;
  if (l == nullptr || l->env != env) return nullptr;
  l->armed = false;
  std::vector<std::shared_ptr<StreamBase>> due;
  due.swap(l->waiting);
  for (const auto& ch : due) ch->wake();
  return nullptr;
}

// False when no later turn can be asked for here: the caller wakes `ch` now.
bool wake_in_later_turn(napi_env env, const std::shared_ptr<StreamBase>& ch) {
  LaterTurn* l = t_later;
  if (l == nullptr || l->env != env) return false;
  if (l->armed) {
    l->waiting.push_back(ch);
    return true;
  }
  napi_value global = nullptr, set_immediate = nullptr, run = nullptr;
  if (napi_get_global(env, &global) == napi_ok &&
      napi_get_reference_value(env, l->set_immediate, &set_immediate) == napi_ok &&
      set_immediate != nullptr && napi_get_reference_value(env, l->run, &run) == napi_ok &&
      run != nullptr &&
      napi_call_function(env, global, set_immediate, 1, &run, nullptr) == napi_ok) {
    l->armed = true;
    l->waiting.push_back(ch);
    return true;
  }
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  return false;
}

void watch_turns(napi_env env) {
  napi_value global = nullptr, set_immediate = nullptr, run = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "setImmediate", &set_immediate) != napi_ok ||
      napi_typeof(env, set_immediate, &type) != napi_ok || type != napi_function ||
      napi_create_function(env, "covalmericLaterTurn", NAPI_AUTO_LENGTH, run_later_turn, nullptr,
                           &run) != napi_ok) {
    return;
  }
  auto l = std::make_unique<LaterTurn>();
  l->env = env;
  if (napi_create_reference(env, set_immediate, 1, &l->set_immediate) != napi_ok ||
      napi_create_reference(env, run, 1, &l->run) != napi_ok) {
    return;
  }
  delete std::exchange(t_later, l.release());
}

void unwatch_turns(napi_env env) {
  if (t_later == nullptr || t_later->env != env) return;
  std::unique_ptr<LaterTurn> l(std::exchange(t_later, nullptr));
  napi_delete_reference(env, l->set_immediate);
  napi_delete_reference(env, l->run);
}

}  // namespace

void resolve(napi_env env, napi_deferred d, napi_value v) {
  napi_status st = napi_resolve_deferred(env, d, v);
  if (st == napi_ok) return;
  // Node frees the deferred once it has tried to use it; only a refusal
  // before that (a pending exception) leaves it to reject.
  if (st == napi_pending_exception) {
    napi_value ex = nullptr;
    napi_get_and_clear_last_exception(env, &ex);
    reject(env, d, Error{st, "Resolve deferred value failed", nullptr});
    if (ex != nullptr) napi_fatal_exception(env, ex);
  }
}

void reject(napi_env env, napi_deferred d, const Error& e) {
  napi_value v = to_js_value(env, e);
  if (v == nullptr) napi_get_undefined(env, &v);
  napi_reject_deferred(env, d, v);
}

// The thread-safe function one environment's plain calls share. It keeps
// the event loop alive only while some call has not settled.
class Settler {
 public:
  // The environment's settler, made on first use (JavaScript thread).
  static Result<std::shared_ptr<Settler>> of(napi_env env);

  // Any thread: queues one settlement of `ch`; dropped once the
  // environment is gone.
  void post(std::shared_ptr<CallChannel> ch, std::unique_ptr<Settlement> s) {
    auto d = std::make_unique<Delivery>(Delivery{std::move(ch), std::move(s)});
    std::lock_guard l(mu_);
    if (gone_ || rt::Runtime::exiting()) return;
    if (napi_call_threadsafe_function(tsfn_, d.get(), napi_tsfn_blocking) == napi_ok) d.release();
  }

  // JavaScript thread: a call opens and holds the event loop until it settles.
  void opened(napi_env env, const std::shared_ptr<CallChannel>& ch) {
    if (open_.empty()) napi_ref_threadsafe_function(env, tsfn_);
    open_.insert(ch);
  }

 private:
  struct Delivery {
    std::shared_ptr<CallChannel> ch;
    std::unique_ptr<Settlement> s;
  };

  // Settles once; later settlements (a failure after the result) are dropped.
  void settle(napi_env env, Delivery& d) {
    CallChannel& ch = *d.ch;
    if (ch.deferred == nullptr) return;
    napi_deferred deferred = std::exchange(ch.deferred, nullptr);
    if (ch.self_ref != nullptr) detail::drop_ref(env, std::exchange(ch.self_ref, nullptr));
    open_.erase(d.ch);
    if (open_.empty()) napi_unref_threadsafe_function(env, tsfn_);
    d.s->settle(env, deferred);
  }

  static void call_js(napi_env env, napi_value, void* context, void* data) {
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
    // Without an environment the function is being torn down: only the
    // message is ours to free.
    if (env == nullptr || d == nullptr) return;
    static_cast<Settler*>(context)->settle(env, *d);
  }

  // The environment is torn down: calls still open are abandoned, and their
  // references on `this` would outlive them.
  static void finalize(napi_env env, void* data, void*) {
    auto* held = static_cast<std::shared_ptr<Settler>*>(data);
    Settler& self = **held;
    {
      std::lock_guard l(self.mu_);
      self.gone_ = true;
    }
    for (const auto& ch : self.open_) {
      ch->deferred = nullptr;
      if (env != nullptr && ch->self_ref != nullptr)
        detail::drop_ref(env, std::exchange(ch->self_ref, nullptr));
    }
    self.open_.clear();
    delete held;
  }

  std::mutex mu_;
  bool gone_ = false;
  napi_threadsafe_function tsfn_ = nullptr;
  std::unordered_set<std::shared_ptr<CallChannel>> open_;  // JavaScript thread only
};

void CallChannel::finish(std::unique_ptr<Settlement> s) {
  settler->post(shared_from_this(), std::move(s));
}

bool StreamBase::acquire() {
  std::lock_guard l(mu_);
  return !gone_ && !rt::Runtime::exiting() && napi_acquire_threadsafe_function(tsfn) == napi_ok;
}

void StreamBase::release() {
  std::lock_guard l(mu_);
  if (!gone_ && !rt::Runtime::exiting()) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

void StreamBase::finish(std::unique_ptr<Settlement> s) {
  bool wake_up;
  {
    std::lock_guard l(q_mu_);
    closed_ = true;
    if (!final_) final_ = std::move(s);
    wake_up = schedule_locked();
  }
  if (wake_up) wake();
}

void StreamBase::mark_gone() {
  {
    std::lock_guard l(mu_);
    gone_ = true;
  }
  std::lock_guard l(q_mu_);
  closed_ = true;
}

void StreamBase::wake() {
  std::lock_guard l(mu_);
  if (!gone_ && !rt::Runtime::exiting())
    napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_blocking);
}

std::optional<StreamBase::Clock::time_point> StreamBase::turn_deadline(napi_env env) {
  const Clock::time_point now = Clock::now();
  uv_loop_s* loop = nullptr;
  const std::uint64_t turn =
      napi_get_uv_event_loop(env, &loop) == napi_ok && loop != nullptr ? uv_now(loop) : 0;
  if (std::exchange(resumed_, false) || turn != turn_) {
    turn_ = turn;
    turn_end_ = now + kTurnShare;
  }
  if (now >= turn_end_) return std::nullopt;
  return turn_end_;
}

void StreamBase::continue_later(napi_env env, CallContext* ctx) {
  // Without a later turn to ask for, the call goes to Node's queue at once:
  // Node gives the loop back after a fixed count of such calls, and the
  // share of the turn is only renewed once the loop's clock has moved.
  resumed_ = wake_in_later_turn(env, ctx->channel);
  if (!resumed_) wake();
}

void StreamBase::release_delivery() {
  if (!std::exchange(delivering_, false)) return;
  std::lock_guard l(mu_);
  if (!gone_ && !rt::Runtime::exiting()) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

bool StreamBase::deliver(napi_env env, napi_value callback, napi_value receiver,
                         Result<napi_value> event) {
  napi_status st = napi_ok;
  if (event) {
    napi_value arg = *event;
    st = napi_call_function(env, receiver, callback, 1, &arg, nullptr);
    if (st == napi_ok) return true;
  }
  // A refusal without an exception of its own means JavaScript cannot run
  // here any more (napi_cannot_run_js is 23 in newer headers).
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending && (st == napi_pending_exception || static_cast<int>(st) == 23)) return false;
  if (!event) {
    raise_uncaught(env, event.error());
  } else {
    raise_uncaught(env,
                   Error{st, "Call JavaScript callback failed in threadsafe function", nullptr});
  }
  return true;
}

void CallContext::settle(napi_env env, std::unique_ptr<Settlement> s) {
  if (deferred == nullptr) return;
  napi_deferred d = std::exchange(deferred, nullptr);
  if (self_ref != nullptr) detail::drop_ref(env, std::exchange(self_ref, nullptr));
  s->settle(env, d);
}

std::string unwrap_failure_text(std::string_view class_name) {
  return "Failed to unwrap exclusive reference of `" + std::string(class_name) +
         "` type from napi value";
}

namespace {
thread_local bool t_factory = false;

// What an environment's calls share: the scope that aborts them and the
// settler of its plain calls (made on the first one).
struct EnvCalls {
  std::shared_ptr<rt::Scope> scope;
  std::shared_ptr<Settler> settler;  // JavaScript thread only
};

// Never destroyed: calls may still look their environment up while the
// process exits.
std::mutex g_envs_mu;
auto& envs() {
  static auto* m = new std::unordered_map<napi_env, EnvCalls>();
  return *m;
}

std::shared_ptr<rt::Scope> scope_of(napi_env env) {
  std::lock_guard l(g_envs_mu);
  auto it = envs().find(env);
  return it == envs().end() ? nullptr : it->second.scope;
}

void abort_environment(void* arg) {
  unwatch_turns(static_cast<napi_env>(arg));
  std::shared_ptr<rt::Scope> scope;
  {
    std::lock_guard l(g_envs_mu);
    auto it = envs().find(static_cast<napi_env>(arg));
    if (it == envs().end()) return;
    scope = std::move(it->second.scope);
    envs().erase(it);
  }
  scope->abort();
}

napi_value stop_for_exit(napi_env, napi_callback_info) {
  rt::Runtime::stop_for_exit();
  return nullptr;
}

// The main thread's environment is not cleaned up when the process exits,
// and by the time exit handlers run, static objects the runtime's threads
// use may be gone: the runtime stops on the process's "exit" event instead.
// (Workers are cleaned up like any environment.)
Result<void> stop_on_process_exit(napi_env env) {
  uv_loop_s* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop != uv_default_loop()) return {};
  napi_value global = nullptr, process = nullptr, on = nullptr, fn = nullptr, name = nullptr;
  napi_status st = napi_get_global(env, &global);
  if (st == napi_ok) st = napi_get_named_property(env, global, "process", &process);
  if (st == napi_ok) st = napi_get_named_property(env, process, "on", &on);
  if (st == napi_ok)
    st = napi_create_function(env, "stopForExit", NAPI_AUTO_LENGTH, stop_for_exit, nullptr, &fn);
  if (st == napi_ok) st = napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &name);
  napi_value argv[2] = {name, fn};
  if (st == napi_ok) st = napi_call_function(env, process, on, 2, argv, nullptr);
  if (st != napi_ok) return fail(st, "Failed to listen for the process's exit");
  return {};
}
}  // namespace

Result<void> adopt_environment(napi_env env) {
  {
    std::lock_guard l(g_envs_mu);
    if (!envs().emplace(env, EnvCalls{std::make_shared<rt::Scope>(), nullptr}).second) return {};
  }
  watch_turns(env);
  napi_status st = napi_add_env_cleanup_hook(env, abort_environment, env);
  if (st != napi_ok) {
    abort_environment(env);
    return fail(st, "Failed to add the environment clean-up hook");
  }
  return stop_on_process_exit(env);
}

Result<std::shared_ptr<Settler>> Settler::of(napi_env env) {
  {
    std::lock_guard l(g_envs_mu);
    auto it = envs().find(env);
    if (it != envs().end() && it->second.settler) return it->second.settler;
  }
  auto name = resource_name(env, "covalmeric.settle");
  if (!name) return fail(std::move(name.error()));
  auto self = std::make_shared<Settler>();
  // The finaliser owns one reference, so the settler outlives the function.
  auto* held = new std::shared_ptr<Settler>(self);
  napi_status st =
      napi_create_threadsafe_function(env, nullptr, nullptr, *name, 0, 1, held, &Settler::finalize,
                                      self.get(), &Settler::call_js, &self->tsfn_);
  if (st != napi_ok) {
    delete held;
    return fail(st, "Create threadsafe function in JsDeferred failed");
  }
  napi_unref_threadsafe_function(env, self->tsfn_);
  std::lock_guard l(g_envs_mu);
  // An environment being torn down keeps no settler: this one serves the
  // call and is finalised with the environment.
  if (auto it = envs().find(env); it != envs().end()) it->second.settler = self;
  return self;
}

bool factory_marker() { return t_factory; }
FactoryScope::FactoryScope() { t_factory = true; }
FactoryScope::~FactoryScope() { t_factory = false; }

namespace detail {

std::string no_new_text(std::string_view class_name) {
  return "Class constructor " + std::string(class_name) + " cannot be invoked without 'new'";
}

void drop_ref(napi_env env, napi_ref ref) {
  if (ref == nullptr) return;
  uint32_t count = 0;
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
}

Result<napi_ref> reference_this(napi_env env, napi_value self) {
  if (self == nullptr) return fail(napi_invalid_arg, "referenced ptr is null");
  napi_ref ref = nullptr;
  napi_status st = napi_create_reference(env, self, 1, &ref);
  if (st != napi_ok) return fail(st, "failed to create napi ref");
  return ref;
}

Result<OpenCall> open_call(napi_env env, napi_ref self_ref) {
  auto settler = Settler::of(env);
  if (!settler) return fail(std::move(settler.error()));
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  napi_status st = napi_create_promise(env, &deferred, &promise);
  if (st != napi_ok) return fail(st, "");
  auto ch = std::make_shared<CallChannel>();
  ch->settler = std::move(*settler);
  ch->scope = scope_of(env);
  ch->deferred = deferred;
  ch->self_ref = self_ref;
  ch->settler->opened(env, ch);
  return OpenCall{promise, ch};
}

Result<OpenCall> open_stream(napi_env env, napi_ref self_ref, napi_value callback,
                             std::shared_ptr<StreamBase> ch) {
  auto name = resource_name(env, "covalmeric.stream");
  if (!name) return fail(std::move(name.error()));
  auto* ctx = new CallContext;
  ctx->channel = ch;
  ch->has_callback = callback != nullptr;
  napi_threadsafe_function tsfn = nullptr;
  // Two handles: the task's, and the delivery's, given back once the
  // settlement is delivered (events may still wait for a turn of the loop
  // after the task has ended).
  napi_status st = napi_create_threadsafe_function(env, callback, nullptr, *name, 0, 2, ctx,
                                                   stream_finalize_cb, ctx, stream_cb, &tsfn);
  if (st != napi_ok) {
    delete ctx;
    return fail(st, "");
  }
  ch->tsfn = tsfn;
  ch->scope = scope_of(env);
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  st = napi_create_promise(env, &deferred, &promise);
  if (st != napi_ok) {
    napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
    return fail(st, "");
  }
  ctx->deferred = deferred;
  ctx->self_ref = self_ref;
  return OpenCall{promise, ch};
}

void launch(const std::shared_ptr<Channel>& ch, rt::Task<void> task) {
  // The watcher's own handle, so it can still settle after the task dropped
  // the task's handle while unwinding.
  const bool watched = ch->acquire();
  rt::Runtime::get().spawn(
      std::move(task),
      [ch, watched](std::exception_ptr ep) {
        if (!watched) return;
        if (ep && !is_cancellation(ep)) {
          ch->finish(
              std::make_unique<Rejection>(Error{napi_generic_failure, panic_text(ep), nullptr}));
        }
        ch->release();
      },
      ch->scope);
}

}  // namespace detail
}  // namespace cov::node
