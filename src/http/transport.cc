// The transports: each one libcurl multi handle driven by a thread of its
// own, with its own connections, shared by every client. The thread waits in
// epoll on the sockets curl names and hands curl only the sockets that are
// ready (curl_multi_socket_action), so a turn costs the same with one
// transfer or hundreds. More threads start only under load (placement.h).
//
// One turn of the loop (run):
//   1. take the commands callers handed over: add, unpause, abort;
//   2. act: curl works on the sockets the last wait found ready, then on its
//      due work (its timer, or a transfer just added or resumed);
//   3. collect every transfer that ended in this turn, whatever ended it;
//   4. wake the callers whose transfers moved;
//   5. wait: spin, nap or sleep (see wait()).
// Nothing that ended is ever left for after a wait.
#include "http/transport.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "http/exchange.h"
#include "http/placement.h"

namespace cov::http::detail {

namespace {
// After any activity the loop polls without waiting for a while: waking a
// sleeping thread costs more than a small request on loopback.
constexpr auto kSpin = std::chrono::microseconds(100);
// Then, while transfers are open, it naps: a thread woken from a short wait
// answers the next event of a stream much sooner than one deeply asleep.
constexpr auto kNap = std::chrono::microseconds(100);
constexpr auto kNaps = std::chrono::milliseconds(20);
// Otherwise it sleeps until a socket, a command or curl's timer, this long
// at most.
constexpr auto kLongestSleep = std::chrono::seconds(1);
// Origins remembered for placement; past it they are learnt again.
constexpr size_t kMostOrigins = 1024;
// A transfer waits this long at most for its origin's first connection to
// say whether it multiplexes; then it opens its own.
constexpr auto kHoldAtMost = std::chrono::seconds(1);
constexpr auto kHoldCheck = std::chrono::milliseconds(50);
// Returned handles an idle transport resets ahead of their next use.
constexpr size_t kClean = 2;

thread_local std::vector<rt::Waker>* t_turn_wakes = nullptr;
}  // namespace

void defer_wake(rt::Waker w) {
  if (t_turn_wakes != nullptr) {
    t_turn_wakes->push_back(std::move(w));
  } else {
    w.wake();
  }
}

// ---- Placement and commands ----

std::shared_ptr<Transport> Transport::place(unsigned weight, const std::string& multiplex_origin,
                                            bool& may_multiplex) {
  static const std::size_t most = transports_at_most(std::thread::hardware_concurrency());
  may_multiplex = false;
  std::lock_guard l(pool_mu_);
  if (pool_.empty()) {
    global_init();
    rt::Runtime::get().on_stop([] {
      std::vector<std::shared_ptr<Transport>> all;
      {
        std::lock_guard l(pool_mu_);
        all.swap(pool_);
        origins_.clear();
      }
      for (auto& t : all) t->shutdown();
    });
  }
  // An origin known to speak HTTP/2 keeps its transfers on one transport:
  // curl multiplexes only the transfers of one multi handle on a
  // connection. Until a connection has shown what it speaks, transfers are
  // placed by load as ever (admit() keeps a burst on each transport to one
  // connection while it finds out).
  if (!multiplex_origin.empty()) {
    if (origins_.size() >= kMostOrigins && !origins_.contains(multiplex_origin)) origins_.clear();
    const OriginRoute& route = origins_[multiplex_origin];
    may_multiplex = route.protocol != OriginRoute::Protocol::Http1;
    if (route.protocol == OriginRoute::Protocol::Multiplexed) {
      if (auto home = route.home.lock(); home && !home->stopping()) {
        home->load_.fetch_add(weight, std::memory_order_relaxed);
        return home;
      }
    }
  }
  unsigned loads[kMostTransports];
  for (std::size_t i = 0; i < pool_.size(); ++i)
    loads[i] = pool_[i]->load_.load(std::memory_order_relaxed);
  const std::size_t i = place_on(std::span(loads, pool_.size()), most);
  if (i == pool_.size()) {
    pool_.push_back(std::shared_ptr<Transport>(new Transport()));
    pool_.back()->start();
  }
  pool_[i]->load_.fetch_add(weight, std::memory_order_relaxed);
  return pool_[i];
}

void Transport::learn_protocol(const std::string& origin, bool multiplexed,
                               const std::shared_ptr<Transport>& where) {
  std::lock_guard l(pool_mu_);
  auto it = origins_.find(origin);
  if (it == origins_.end()) return;
  OriginRoute& route = it->second;
  route.protocol = multiplexed ? OriginRoute::Protocol::Multiplexed : OriginRoute::Protocol::Http1;
  // Its later transfers go where this connection is, while that transport runs.
  if (multiplexed && route.home.expired()) route.home = where;
}

bool Transport::stopping() {
  std::lock_guard l(mu_);
  return stopping_ || stopped_;
}

Transport::Transport() {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  // Without them nothing can be waited for: the transport starts stopped
  // and every request fails at once.
  if (epoll_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
    stopped_ = true;
}

Transport::~Transport() {
  for (CURL* e : free_) curl_easy_cleanup(e);
  for (CURL* e : clean_) curl_easy_cleanup(e);
}

void Transport::start() {
  thread_ = std::thread([self = shared_from_this()] {
    pthread_setname_np(pthread_self(), "cov-http");
    self->run();
  });
}

void Transport::shutdown() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  wake_thread();
  if (thread_.joinable()) thread_.join();
}

void Transport::wake_thread() {
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

bool Transport::command(Cmd c, std::shared_ptr<Transfer> t) {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    if (stopping_ || stopped_) return false;
    queue_.emplace_back(c, std::move(t));
    // A polling transport thread finds it on its next turn: only one that
    // sleeps needs the wake-up (a write to a socket).
    wake = asleep_;
  }
  if (wake) wake_thread();
  return true;
}

// ---- The handle pool ----

CURL* Transport::take_easy() {
  CURL* e = nullptr;
  {
    std::lock_guard l(mu_);
    if (!clean_.empty()) {
      e = clean_.back();
      clean_.pop_back();
      return e;
    }
    if (free_.empty()) return curl_easy_init();
    e = free_.back();
    free_.pop_back();
  }
  // Reset here, on the thread that sets the next options, rather than on the
  // transport thread, which all transfers share: the old options' memory is
  // freed where it was allocated. Only an idle transport resets them itself
  // (see tidy_easy).
  curl_easy_reset(e);
  return e;
}

// Kept for reuse as it is; take_easy resets it.
void Transport::recycle(CURL* e) {
  std::lock_guard l(mu_);
  if (free_.size() + clean_.size() < 256) {
    free_.push_back(e);
    return;
  }
  curl_easy_cleanup(e);
}

// A transport left with no transfer (a lone caller's answer just given)
// resets a handle that came back while its caller reads the answer: the
// caller's next request then starts without that work. Only a couple: after
// a burst the rest are reset by the callers that take them, not here, where
// the next request would wait for them.
void Transport::tidy_easy() {
  for (;;) {
    CURL* e = nullptr;
    {
      std::lock_guard l(mu_);
      if (free_.empty() || clean_.size() >= kClean) return;
      e = free_.back();
      free_.pop_back();
    }
    curl_easy_reset(e);
    std::lock_guard l(mu_);
    clean_.push_back(e);
  }
}

// curl keeps four idle connections per transfer currently added and closes
// the rest as they come back: under a burst whose transfers end before the
// next ones are added, that closes most of the pool and every later request
// connects anew. The pool is sized by the highest count of transfers at once
// instead; idle connections still age out in curl.
void Transport::keep_connections_for(size_t transfers) {
  if (transfers * 4 <= loop_.max_connections) return;
  loop_.max_connections = transfers * 4;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(loop_.max_connections));
}

// ---- Kept connections ----

void Transport::adopt_sockets(CURL* e) {
  // A connection keeps the callback of the transfer that opened it: its data
  // must be the transport, which outlives every connection.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
}

int Transport::on_close_socket(void* ud, curl_socket_t s) {
  static_cast<Transport*>(ud)->loop_.kept.forget(s);
  return ::close(s);
}

Transport::BeforeSend Transport::before_send(Transfer& t, const char* remote_ip,
                                             const char* local_ip, int remote_port,
                                             int local_port) {
  {
    std::lock_guard l(t.mu);
    if (t.sends > 0 && t.run_once) return BeforeSend::RefuseResend;
  }
  long connects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
  // A connection made for this request has nothing before it.
  t.on_new_connection = connects > 0;
  if (!t.on_new_connection && !loop_.kept.clean(remote_ip, local_ip, remote_port, local_port))
    return BeforeSend::StartOnFreshConnection;
  if (t.may_multiplex) note_connection(t);
  std::lock_guard l(t.mu);
  ++t.sends;
  return BeforeSend::Send;
}

// ---- Ending and restarting transfers ----

void Transport::finish(const std::shared_ptr<Transfer>& t, CURLcode code,
                       std::string cause_override) {
  // Before the wake-up: a caller's next request finds this one gone.
  release(*t);
  if (t->on_new_connection) loop_.kept.learn(t->easy);
  transfer_left_origin(*t);
  bool timeout = code == CURLE_OPERATION_TIMEDOUT;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  bool connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                 code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_SSL_CONNECT_ERROR ||
                 code == CURLE_PEER_FAILED_VERIFICATION || (timeout && pretransfer == 0);
  auto [cause, show] = transfer_cause(*t, code, std::move(cause_override));
  curl_multi_remove_handle(multi_, t->easy);
  CURL* e = t->easy;
  {
    std::unique_lock l(t->mu);
    t->easy = nullptr;
    t->finished = true;
    t->result = code;
    t->timeout = timeout;
    t->connect = connect;
    // The request went out (or began to) and the connection broke before
    // any answer: reset (an HTTP/2 stream included), closed without a reply,
    // or a re-send refused.
    t->connection_lost =
        !t->head_done && !connect &&
        (code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
         code == CURLE_HTTP2_STREAM || t->resend_refused);
    if (code != CURLE_OK) {
      t->cause = std::move(cause);
      t->cause_shown = show;
    }
    t->unlock_and_wake(l);
  }
  if (t->pipe) t->pipe->close_reader();
  recycle(e);
}

// The transfer's request was never sent (see before_send): it goes out
// again as it is, on a connection made for it, since a server that closes
// its idle connections leaves many with input waiting at once. false when
// curl refuses it (the transfer then ends).
bool Transport::restart_on_fresh_connection(Transfer& t) {
  curl_multi_remove_handle(multi_, t.easy);
  t.needs_fresh_connection = false;
  t.on_new_connection = false;
  t.errbuf[0] = '\0';
  curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
  if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) return false;
  loop_.kick = true;
  return true;
}

// ---- Origins that may multiplex ----

namespace {
// The protocol the connection under `e` agreed on in its TLS handshake.
bool agreed_on_http2(CURL* e) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
    return false;
  const unsigned char* alpn = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &length);
  return length == 2 && alpn[0] == 'h' && alpn[1] == '2';
}
}  // namespace

void Transport::admit(const std::shared_ptr<Transfer>& t) {
  loop_.active.emplace(t->easy, t);
  keep_connections_for(loop_.active.size());
  if (t->may_multiplex) {
    auto& o = loop_.origins[t->multiplex_origin];
    if (o.streams > 0) {
      // An HTTP/2 connection to it is in use here: curl adds the stream to
      // it rather than open another.
      curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, 1L);
    } else if (o.probe) {
      if (o.held.empty()) o.held_since = Clock::now();
      o.held.push_back(t);
      t->held = true;
      ++loop_.held;
      return;
    } else {
      o.probe = t.get();
      o.release = false;  // what an earlier probe said is not this one's
    }
  }
  start_transfer(t);
}

void Transport::start_transfer(const std::shared_ptr<Transfer>& t) {
  if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
    loop_.kick = true;  // it starts (is sent) in this turn
    return;
  }
  loop_.active.erase(t->easy);
  finish(t, CURLE_FAILED_INIT);
}

// From before_send: the connection the transfer goes out on has said, in its
// handshake, what it speaks.
void Transport::note_connection(Transfer& t) {
  auto& o = loop_.origins[t.multiplex_origin];
  const bool multiplexed = agreed_on_http2(t.easy);
  if (multiplexed && !t.on_multiplexed) {
    t.on_multiplexed = true;
    ++o.streams;
  }
  const bool probe = o.probe == &t;
  if (t.on_new_connection || probe) {
    o.multiplexed = multiplexed;
    learn_protocol(t.multiplex_origin, multiplexed, shared_from_this());
  }
  if (probe) {
    o.probe = nullptr;
    o.release = true;
  }
}

void Transport::transfer_left_origin(Transfer& t) {
  if (t.multiplex_origin.empty()) return;
  auto it = loop_.origins.find(t.multiplex_origin);
  if (it == loop_.origins.end()) return;
  auto& o = it->second;
  if (std::exchange(t.on_multiplexed, false)) --o.streams;
  if (o.probe == &t) {
    // It ended before its connection said anything: the rest go out now.
    o.probe = nullptr;
    o.release = true;
  }
  if (std::exchange(t.held, false)) {
    std::erase_if(o.held, [&](const auto& h) { return h.get() == &t; });
    --loop_.held;
  }
  if (!o.probe && o.held.empty() && o.streams == 0) loop_.origins.erase(it);
}

// After act(): held transfers whose origin's connection has spoken (or that
// waited kHoldAtMost) go out, onto that connection when it multiplexes.
void Transport::release_held() {
  if (loop_.held == 0) return;
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Transfer>> out;
  for (auto& [origin, o] : loop_.origins) {
    if (o.held.empty()) continue;
    if (!std::exchange(o.release, false) && now - o.held_since < kHoldAtMost) continue;
    for (auto& t : o.held) {
      t->held = false;
      if (o.multiplexed) curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, 1L);
      out.push_back(std::move(t));
    }
    loop_.held -= o.held.size();
    o.held.clear();
  }
  for (auto& t : out) start_transfer(t);
  if (out.empty()) return;
  std::erase_if(loop_.origins, [](const auto& e) {
    return !e.second.probe && e.second.held.empty() && e.second.streams == 0;
  });
  loop_.activity = true;  // start_transfer's kick: curl starts them next turn, without a wait
}

// ---- The loop ----

// curl names the sockets to watch and for what.
int Transport::on_socket(CURL*, curl_socket_t s, int what, void* ud, void*) {
  auto* self = static_cast<Transport*>(ud);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(self->epoll_, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (epoll_ctl(self->epoll_, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
    epoll_ctl(self->epoll_, EPOLL_CTL_ADD, s, &ev);
  return 0;
}

// curl's one timer: when to run its due work (CURL_SOCKET_TIMEOUT).
int Transport::on_timer(CURLM*, long ms, void* ud) {
  auto& loop = static_cast<Transport*>(ud)->loop_;
  if (ms < 0) {
    loop.timer.reset();
  } else {
    loop.timer = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

void Transport::run() {
  t_turn_wakes = &loop_.wakes;
  // Without epoll the transport started stopped (see the constructor).
  if (epoll_ >= 0 && wake_fd_ >= 0) {
    while (take_commands()) {
      act();
      release_held();
      collect();
      wake_callers();
      wait();
    }
  }
  end_all();
  t_turn_wakes = nullptr;
}

// 1. Commands. false once the transport stops.
bool Transport::take_commands() {
  auto& loop = loop_;
  {
    std::lock_guard l(mu_);
    loop.cmds.swap(queue_);
    loop.stop = stopping_;
  }
  loop.activity = !loop.cmds.empty();
  for (auto& [c, t] : loop.cmds) {
    switch (c) {
      case Cmd::Add:
        admit(t);
        break;
      case Cmd::Unpause:
        if (t->easy && !t->held && loop.active.count(t->easy)) {
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
          loop.kick = true;  // it goes on in this turn
        }
        break;
      case Cmd::Abort:
        if (t->easy && loop.active.count(t->easy)) {
          loop.active.erase(t->easy);
          finish(t, CURLE_ABORTED_BY_CALLBACK, "request abandoned");
        }
        break;
    }
  }
  loop.cmds.clear();
  return !loop.stop;
}

// 2. Act: the ready sockets, then curl's due work.
void Transport::act() {
  auto& loop = loop_;
  for (const auto& r : loop.ready) {
    curl_multi_socket_action(multi_, r.fd, r.flags, &loop.running);
    loop.activity = true;
  }
  loop.ready.clear();
  const auto now = Clock::now();
  const bool due = loop.timer && *loop.timer <= now;
  if (!loop.kick && !due) return;
  // curl tells the timer again only when it changes: a kick keeps it.
  if (due) loop.timer.reset();
  loop.kick = false;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &loop.running);
  loop.activity = true;
}

// 3. Collect what ended, in the same turn as the work that ended it.
void Transport::collect() {
  auto& loop = loop_;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    loop.activity = true;
    auto it = loop.active.find(m->easy_handle);
    if (it == loop.active.end()) continue;
    auto t = std::move(it->second);
    loop.active.erase(it);
    if (t->needs_fresh_connection) {
      if (restart_on_fresh_connection(*t)) {
        loop.active.emplace(t->easy, std::move(t));
        continue;
      }
      finish(t, CURLE_FAILED_INIT);
      continue;
    }
    finish(t, m->data.result);
  }
}

// 4. Callers whose transfers moved this turn run now.
void Transport::wake_callers() {
  auto& loop = loop_;
  const bool answered = !loop.wakes.empty();
  for (auto& w : loop.wakes) w.wake();
  loop.wakes.clear();
  if (answered && loop.active.empty()) tidy_easy();
  if (loop.activity) {
    loop.spin_until = Clock::now() + kSpin;
    loop.naps_until = loop.spin_until + kNaps;
  }
}

// 5. Wait, in one of three ways:
//   spin  - poll without waiting: work is due now, a command is queued, or
//           something moved less than kSpin ago;
//   nap   - wait at most kNap: transfers are open and moved less than kNaps
//           ago;
//   sleep - wait until a socket, a command or curl's timer, at most
//           kLongestSleep; a command wakes the thread (asleep_).
void Transport::wait() {
  auto& loop = loop_;
  const auto now = Clock::now();
  std::chrono::nanoseconds wait{0};
  const bool due = loop.kick || (loop.timer && *loop.timer <= now);
  if (!due && now >= loop.spin_until) {
    wait = kLongestSleep;
    if (loop.timer) wait = std::min<std::chrono::nanoseconds>(wait, *loop.timer - now);
    if (!loop.active.empty() && now < loop.naps_until)
      wait = std::min<std::chrono::nanoseconds>(wait, kNap);
    if (loop.held > 0) wait = std::min<std::chrono::nanoseconds>(wait, kHoldCheck);
    std::lock_guard l(mu_);
    if (!queue_.empty() || stopping_) wait = std::chrono::nanoseconds(0);
    asleep_ = wait.count() > 0;
  }
  const int n = wait_for_events(wait);
  if (wait.count() > 0) {
    std::lock_guard l(mu_);
    asleep_ = false;
  } else if (n <= 0 && !due && !loop.activity) {
    std::this_thread::yield();  // spinning idle: leave the core to whoever needs it
  }
}

// epoll_wait with a timeout finer than milliseconds where the kernel has
// epoll_pwait2; the ready sockets go to the next turn's act().
int Transport::wait_for_events(std::chrono::nanoseconds wait) {
  static std::atomic<bool> fine{true};
  epoll_event events[kEvents];
  int n = -1;
  if (fine.load(std::memory_order_relaxed)) {
    timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                static_cast<long>(wait.count() % 1000000000)};
    n = epoll_pwait2(epoll_, events, kEvents, &ts, nullptr);
    if (n < 0 && errno == ENOSYS) fine.store(false, std::memory_order_relaxed);
  }
  if (!fine.load(std::memory_order_relaxed)) {
    n = epoll_wait(epoll_, events, kEvents,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_fd_) {
      std::uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
      continue;
    }
    const std::uint32_t e = events[i].events;
    loop_.ready.push_back({fd, ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                                   ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                                   ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0)});
  }
  return n;
}

// The transport stops: outstanding requests fail; their tasks see the
// failure if they still run.
void Transport::end_all() {
  auto& loop = loop_;
  for (auto& w : loop.wakes) w.wake();
  loop.wakes.clear();
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    loop.cmds.clear();
    for (auto& [c, t] : queue_)
      if (c == Cmd::Add) loop.cmds.emplace_back(c, t);
    queue_.clear();
  }
  for (auto& [c, t] : loop.cmds) {
    release(*t);
    if (t->easy) curl_easy_cleanup(std::exchange(t->easy, nullptr));
    if (t->pipe) t->pipe->close_reader();
    std::unique_lock l(t->mu);
    t->finished = true;
    t->result = CURLE_ABORTED_BY_CALLBACK;
    t->cause = "runtime shut down";
    t->unlock_and_wake(l);
  }
  auto active = std::move(loop.active);
  for (auto& [e, t] : active) finish(t, CURLE_ABORTED_BY_CALLBACK, "runtime shut down");
  for (auto& w : loop.wakes) w.wake();
  loop.wakes.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  epoll_ = wake_fd_ = -1;
}

}  // namespace cov::http::detail
