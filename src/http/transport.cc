// The transports: each one libcurl multi handle driven by a thread of its
// own, with its own connections, shared by every client; and everything
// that talks to curl: the options of a transfer, its callbacks, streamed
// request bodies and the reading of a response body. A thread waits in
// epoll on the sockets curl names and hands curl only the sockets that are
// ready (curl_multi_socket_action), so a turn costs the same with one
// transfer or hundreds. More threads start only under load (placement.h).
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/exchange.h"
#include "http/http.h"
#include "http/placement.h"

namespace cov::http {

namespace {
// A slow reader holds the transfer at this much buffered body.
constexpr size_t kBufferLimit = 256 * 1024;
// Bytes per network read: curl's default, and for long streamed answers.
constexpr long kDefaultReads = 16 * 1024;
constexpr long kLongBodyReads = 128 * 1024;
// Bytes curl takes from a streamed request body at a time (its default is
// 64 KiB): larger reads and sends cost the transport thread a quarter less
// per uploaded byte.
constexpr long kStreamedUploadReads = 512 * 1024;
std::once_flag g_curl_once;

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

// On the transport thread while curl runs: wake-ups its callbacks find,
// given once the turn is over. A small answer's head, body and end then
// resume its reader once, not three times, and the reader finds it whole.
thread_local std::vector<rt::Waker>* t_turn_wakes = nullptr;

// Certificates of NODE_EXTRA_CA_CERTS, read once as Node does, trusted on
// top of the system's roots.
std::vector<X509*>& extra_ca_certs() {
  static std::vector<X509*>* certs = [] {
    auto* v = new std::vector<X509*>();
    const char* file = std::getenv("NODE_EXTRA_CA_CERTS");
    if (!file || !*file) return v;
    if (FILE* f = std::fopen(file, "r")) {
      while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) v->push_back(c);
      std::fclose(f);
    }
    return v;
  }();
  return *certs;
}

CURLcode add_extra_ca_certs(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : extra_ca_certs()) X509_STORE_add_cert(store, c);
  return CURLE_OK;
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace detail {

void global_init() {
  // TLS (OpenSSL, through curl) is initialised once for the process.
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The buffer between a BodyWriter and the transport's read callback.
struct Pipe {
  std::mutex mu;
  std::uint64_t length = 0;
  std::uint64_t written = 0;
  // What was written and not yet taken, in order, each piece kept alive by
  // its owner: bytes are never copied on their way to curl's buffer.
  struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };
  std::deque<Piece> pieces;
  size_t queued = 0;  // bytes in `pieces`
  bool finished = false;
  bool failed = false;  // the producer failed or broke the declared length
  std::string fail_reason;
  bool reader_closed = false;  // the transfer ended
  bool read_paused = false;
  bool attached = false;
  rt::Waker writer;
  std::function<void()> resume_reader;  // asks the transport to unpause the upload

  // Transport thread: curl's read callback.
  size_t read(char* dst, size_t n) {
    rt::Waker w;
    size_t k = 0;
    {
      std::lock_guard l(mu);
      if (failed) return CURL_READFUNC_ABORT;
      if (queued > 0) {
        while (k < n && !pieces.empty()) {
          Piece& front = pieces.front();
          const size_t c = std::min(n - k, front.bytes.size());
          std::memcpy(dst + k, front.bytes.data(), c);
          front.bytes.remove_prefix(c);
          k += c;
          if (front.bytes.empty()) pieces.pop_front();
        }
        queued -= k;
        w = std::move(writer);
      } else if (finished) {
        return 0;
      } else {
        read_paused = true;
        return CURL_READFUNC_PAUSE;
      }
    }
    w.wake();
    return k;
  }

  void close_reader() {
    rt::Waker w;
    std::deque<Piece> unsent;
    {
      std::lock_guard l(mu);
      reader_closed = true;
      unsent.swap(pieces);  // released outside the lock
      queued = 0;
      w = std::move(writer);
    }
    w.wake();
  }

  // Called with mu held; returns what to run after unlocking.
  std::function<void()> take_resume_locked() {
    if (!read_paused) return {};
    read_paused = false;
    return resume_reader;
  }
};

class Transport;

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string post_body;
  std::shared_ptr<Pipe> pipe;
  std::shared_ptr<Transport> transport;
  unsigned weight = 0;  // its share of the transport's load, until it ends

  std::mutex mu;
  rt::Waker waiter;
  bool head_done = false;
  std::uint16_t status = 0;
  Headers pending_headers;
  Headers headers;
  std::string buf;
  bool recv_paused = false;
  // POST and PATCH run once: curl must not send them again on a fresh
  // connection when a reused one died before the answer.
  bool run_once = false;
  int prereq_calls = 0;
  bool resend_refused = false;  // on_prereq stopped curl sending it again
  // A failure found by our own callbacks, which curl only sees as an abort.
  std::string own_cause;
  bool own_cause_shown = false;
  std::optional<std::uint64_t> content_length;
  bool transfer_encoding = false;  // the head so far names a Transfer-Encoding
  bool finished = false;
  bool abandoned = false;
  CURLcode result = CURLE_OK;
  bool timeout = false, connect = false, connection_lost = false;
  std::string cause;
  bool cause_shown = false;

  ~Transfer() {
    if (slist) curl_slist_free_all(slist);
  }

  void wake_locked_then(std::unique_lock<std::mutex>& l) {
    rt::Waker w = std::move(waiter);
    l.unlock();
    if (t_turn_wakes != nullptr && w) {
      t_turn_wakes->push_back(std::move(w));
    } else {
      w.wake();
    }
  }
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // The transport for a new transfer of `weight`: the transfer counts on
  // it until release(). The first one starts with the first request; the
  // runtime's stop ends all of them.
  static std::shared_ptr<Transport> place(unsigned weight) {
    static const std::size_t most = transports_at_most(std::thread::hardware_concurrency());
    std::lock_guard l(pool_mu_);
    if (pool_.empty()) {
      global_init();
      rt::Runtime::get().on_stop([] {
        std::vector<std::shared_ptr<Transport>> all;
        {
          std::lock_guard l(pool_mu_);
          all.swap(pool_);
        }
        for (auto& t : all) t->shutdown();
      });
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

  // The transfer no longer counts on this transport (once).
  void release(Transfer& t) {
    load_.fetch_sub(std::exchange(t.weight, 0), std::memory_order_relaxed);
  }

  ~Transport() {
    for (CURL* e : free_) curl_easy_cleanup(e);
    for (CURL* e : clean_) curl_easy_cleanup(e);
  }

  CURL* take_easy() {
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
    // Reset here, on the thread that sets the next options, rather than on
    // the transport thread, which all transfers share: the old options'
    // memory is freed where it was allocated. Only an idle transport resets
    // them itself (see tidy_easy).
    curl_easy_reset(e);
    return e;
  }

  // false once the transport has stopped.
  bool submit(std::shared_ptr<Transfer> t) { return command(Cmd::Add, std::move(t)); }
  void unpause(std::shared_ptr<Transfer> t) { command(Cmd::Unpause, std::move(t)); }
  void abort(std::shared_ptr<Transfer> t) { command(Cmd::Abort, std::move(t)); }

  void shutdown() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    wake_thread();
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class Cmd { Add, Unpause, Abort };
  using Clock = std::chrono::steady_clock;

  Transport() {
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

  void wake_thread() {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  // epoll_wait with a timeout finer than milliseconds where the kernel has
  // epoll_pwait2.
  int wait_for_events(epoll_event* events, int max, std::chrono::nanoseconds wait) {
    static std::atomic<bool> fine{true};
    if (fine.load(std::memory_order_relaxed)) {
      timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                  static_cast<long>(wait.count() % 1000000000)};
      int n = epoll_pwait2(epoll_, events, max, &ts, nullptr);
      if (n >= 0 || errno != ENOSYS) return n;
      fine.store(false, std::memory_order_relaxed);
    }
    return epoll_wait(epoll_, events, max,
                      static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }

  // curl names the sockets to watch and for what.
  static int on_socket(CURL*, curl_socket_t s, int what, void* ud, void*) {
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

  // curl's one timer: when to call it with CURL_SOCKET_TIMEOUT.
  static int on_timer(CURLM*, long ms, void* ud) {
    auto* self = static_cast<Transport*>(ud);
    if (ms < 0) {
      self->timer_.reset();
    } else {
      self->timer_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  void start() {
    thread_ = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "cov-http");
      self->run();
    });
  }

  bool command(Cmd c, std::shared_ptr<Transfer> t) {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      if (stopping_ || stopped_) return false;
      queue_.emplace_back(c, std::move(t));
      // A polling transport thread finds it on its next turn: only one
      // that sleeps needs the wake-up (a write to a socket).
      wake = asleep_;
    }
    if (wake) wake_thread();
    return true;
  }

  // curl keeps four idle connections per transfer currently added and
  // closes the rest as they come back: under a burst whose transfers end
  // before the next ones are added, that closes most of the pool and every
  // later request connects anew. The pool is sized by the highest count of
  // transfers at once instead; idle connections still age out in curl.
  void keep_connections_for(size_t transfers) {
    if (transfers * 4 <= max_connections_) return;
    max_connections_ = transfers * 4;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_connections_));
  }

  // Kept for reuse as it is; take_easy resets it.
  void recycle(CURL* e) {
    std::lock_guard l(mu_);
    if (free_.size() + clean_.size() < 256) {
      free_.push_back(e);
      return;
    }
    curl_easy_cleanup(e);
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::string cause_override = {}) {
    // Before the wake-up: a caller's next request finds this one gone.
    release(*t);
    bool timeout = code == CURLE_OPERATION_TIMEDOUT;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    bool connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                   code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_SSL_CONNECT_ERROR ||
                   code == CURLE_PEER_FAILED_VERIFICATION || (timeout && pretransfer == 0);
    std::string cause = !cause_override.empty() ? std::move(cause_override)
                        : t->errbuf[0]          ? std::string(t->errbuf)
                                                : std::string(curl_easy_strerror(code));
    bool show = false;
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
      constexpr std::string_view kPrefix = "SSL certificate problem: ";
      std::string_view detail = cause;
      if (detail.starts_with(kPrefix)) detail.remove_prefix(kPrefix.size());
      cause = "certificate verify failed: " + std::string(detail);
      show = true;
    } else if (is_tls_failure(code) || code == CURLE_PARTIAL_FILE ||
               code == CURLE_WEIRD_SERVER_REPLY) {
      show = true;
    }
    if (!t->own_cause.empty() && cause_override.empty()) {
      cause = t->own_cause;
      show = t->own_cause_shown;
    } else if (code == CURLE_ABORTED_BY_CALLBACK && t->pipe) {
      // The producer's reason (a local file that changed size, a failed read).
      std::lock_guard l(t->pipe->mu);
      if (t->pipe->failed && !t->pipe->fail_reason.empty()) {
        cause = t->pipe->fail_reason;
        show = true;
      }
    }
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
      // any answer: reset (an HTTP/2 stream included), closed without a
      // reply, or a re-send refused.
      t->connection_lost =
          !t->head_done && !connect &&
          (code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
           code == CURLE_HTTP2_STREAM || t->resend_refused);
      if (code != CURLE_OK) {
        t->cause = std::move(cause);
        t->cause_shown = show;
      }
      t->wake_locked_then(l);
    }
    if (t->pipe) t->pipe->close_reader();
    recycle(e);
  }

  // A transport left with no transfer (a lone caller's answer just given)
  // resets a handle that came back while its caller reads the answer: the
  // caller's next request then starts without that work. Only a couple: after
  // a burst the rest are reset by the callers that take them, not here, where
  // the next request would wait for them.
  void tidy_easy() {
    constexpr size_t kClean = 2;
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

  void run() {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::vector<std::pair<Cmd, std::shared_ptr<Transfer>>> cmds;
    // After any activity the loop polls without sleeping for a short while:
    // waking a sleeping thread costs more than a small request on loopback.
    constexpr auto kSpin = std::chrono::microseconds(100);
    constexpr auto kNap = std::chrono::microseconds(100);
    constexpr auto kNaps = std::chrono::milliseconds(20);
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    Clock::time_point spin_until{}, naps_until{};
    int running = 0;
    bool kick = false;  // run curl's due work this turn whatever its timer says
    // curl's due work, if any: true when it ran.
    auto run_due = [&] {
      if (!kick && !(timer_ && *timer_ <= Clock::now())) return false;
      // curl tells the timer again only when it changes: a kick keeps it.
      if (timer_ && *timer_ <= Clock::now()) timer_.reset();
      kick = false;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      return true;
    };
    std::vector<rt::Waker> wakes;
    t_turn_wakes = &wakes;
    // Without epoll the transport started stopped (see the constructor).
    for (bool ready = epoll_ >= 0 && wake_fd_ >= 0; ready;) {
      bool stop;
      {
        std::lock_guard l(mu_);
        cmds.swap(queue_);
        stop = stopping_;
      }
      for (auto& [c, t] : cmds) {
        switch (c) {
          case Cmd::Add:
            if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
              active.emplace(t->easy, t);
              keep_connections_for(active.size());
            } else {
              finish(t, CURLE_FAILED_INIT);
            }
            break;
          case Cmd::Unpause:
            if (t->easy && active.count(t->easy)) {
              curl_easy_pause(t->easy, CURLPAUSE_CONT);
              kick = true;  // the transfer goes on in this turn
            }
            break;
          case Cmd::Abort:
            if (t->easy && active.count(t->easy)) {
              active.erase(t->easy);
              finish(t, CURLE_ABORTED_BY_CALLBACK, "request abandoned");
            }
            break;
        }
      }
      bool activity = !cmds.empty();
      cmds.clear();
      if (stop) break;
      // A transfer just added starts (is sent) now, not after one more look
      // at the sockets.
      if (activity) run_due();

      // Wait for a socket, a command or curl's timer; not at all while
      // spinning or when the timer is due. While transfers are open and were
      // busy lately, only nap: a thread woken from a short wait answers the
      // next event of a stream much sooner than one deeply asleep.
      auto now = Clock::now();
      std::chrono::nanoseconds wait{0};
      if (now >= spin_until && !kick && !(timer_ && *timer_ <= now)) {
        wait = std::chrono::seconds(1);
        if (timer_) wait = std::min<std::chrono::nanoseconds>(wait, *timer_ - now);
        if (!active.empty() && now < naps_until)
          wait = std::min<std::chrono::nanoseconds>(wait, kNap);
        std::lock_guard l(mu_);
        if (!queue_.empty() || stopping_) wait = std::chrono::nanoseconds(0);
        asleep_ = wait.count() > 0;
      }
      int n = wait_for_events(events, kEvents, wait);
      if (wait.count() > 0) {
        std::lock_guard l(mu_);
        asleep_ = false;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_fd_) {
          std::uint64_t count;
          (void)!::read(wake_fd_, &count, sizeof count);
          continue;
        }
        std::uint32_t e = events[i].events;
        int flags = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                    ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                    ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi_, fd, flags, &running);
        activity = true;
      }
      if (run_due()) activity = true;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        activity = true;
        auto it = active.find(m->easy_handle);
        if (it == active.end()) continue;
        auto t = std::move(it->second);
        active.erase(it);
        finish(t, m->data.result);
      }
      const bool answered = !wakes.empty();
      for (auto& w : wakes) w.wake();
      wakes.clear();
      if (answered && active.empty()) tidy_easy();
      if (activity) {
        spin_until = Clock::now() + kSpin;
        naps_until = spin_until + kNaps;
      } else if (n <= 0 && wait.count() == 0) {
        std::this_thread::yield();
      }
    }
    for (auto& w : wakes) w.wake();
    t_turn_wakes = nullptr;
    // Outstanding requests fail; their tasks see the failure if they still run.
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      for (auto& [c, t] : queue_)
        if (c == Cmd::Add) cmds.emplace_back(c, t);
      queue_.clear();
    }
    for (auto& [c, t] : cmds) {
      release(*t);
      if (t->easy) curl_easy_cleanup(std::exchange(t->easy, nullptr));
      if (t->pipe) t->pipe->close_reader();
      std::unique_lock l(t->mu);
      t->finished = true;
      t->result = CURLE_ABORTED_BY_CALLBACK;
      t->cause = "runtime shut down";
      t->wake_locked_then(l);
    }
    for (auto& [e, t] : active) finish(t, CURLE_ABORTED_BY_CALLBACK, "runtime shut down");
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_ = wake_fd_ = -1;
  }

  static inline std::mutex pool_mu_;
  static inline std::vector<std::shared_ptr<Transport>> pool_;  // oldest first

  std::atomic<unsigned> load_{0};  // the weights of the transfers placed here

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false, stopped_ = false;
  bool asleep_ = false;  // the transport thread waits in epoll_wait
  int epoll_ = -1;
  int wake_fd_ = -1;                        // commands and shutdown wake the thread here
  std::optional<Clock::time_point> timer_;  // transport thread only
  std::vector<std::pair<Cmd, std::shared_ptr<Transfer>>> queue_;
  std::vector<CURL*> free_;     // as their last transfer left them
  std::vector<CURL*> clean_;    // reset (see tidy_easy)
  size_t max_connections_ = 0;  // transport thread only
};

}  // namespace detail

namespace {
using detail::content_length_value;
using detail::Hop;
using detail::make_error;
using detail::Pipe;
using detail::shown_error;
using detail::Transfer;
using detail::Transport;

size_t on_header(char* b, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(b, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::unique_lock l(t->mu);
  if (t->head_done) return len;  // trailers
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) {  // an interim 1xx answer
      t->pending_headers = {};
      t->content_length.reset();
      t->transfer_encoding = false;
      return len;
    }
    t->head_done = true;
    t->status = static_cast<std::uint16_t>(code);
    t->headers = std::move(t->pending_headers);
    t->wake_locked_then(l);
    return len;
  }
  if (line.starts_with("HTTP/")) {
    t->pending_headers = {};
    t->content_length.reset();
    t->transfer_encoding = false;
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->pending_headers.empty()) {
    // Obsolete line folding continues the previous value.
    auto& last = const_cast<Header&>(t->pending_headers.entries().back());
    size_t s = line.find_first_not_of(" \t");
    last.value += " ";
    last.value += line.substr(s == line.npos ? line.size() : s);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == line.npos) return len;
  auto value = line.substr(colon + 1);
  size_t s = value.find_first_not_of(" \t");
  value = s == value.npos ? std::string_view() : value.substr(s);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto refuse = [&](const char* fault) {
    t->own_cause = fault;
    t->own_cause_shown = true;
    return size_t{0};
  };
  // Two framings on one answer: a peer in between may read the body by the
  // other one, so where this answer ends is not known (request smuggling).
  constexpr const char* kBothFramings = "both Content-Length and Transfer-Encoding in the answer";
  std::string_view name = line.substr(0, colon);
  if (iequals(name, "Content-Length")) {
    // curl takes the last of several values and reads "1 6" as 1: a
    // truncated body would pass as complete.
    auto n = content_length_value(value);
    if (!n) return refuse("invalid Content-Length in the answer");
    if (t->content_length) return refuse("more than one Content-Length in the answer");
    if (t->transfer_encoding) return refuse(kBothFramings);
    t->content_length = n;
  } else if (iequals(name, "Transfer-Encoding")) {
    if (t->content_length) return refuse(kBothFramings);
    t->transfer_encoding = true;
  }
  t->pending_headers.add(std::string(name), std::string(value));
  return len;
}

size_t on_write(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::unique_lock l(t->mu);
  if (!t->buf.empty() && t->buf.size() + len > kBufferLimit) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->head_done = true;
  t->buf.append(p, len);
  t->wake_locked_then(l);
  return len;
}

size_t on_read(char* dst, size_t size, size_t n, void* ud) {
  return static_cast<Pipe*>(ud)->read(dst, size * n);
}

// Called before each time curl sends the request: a second call is curl
// re-sending it on a fresh connection after the reused one died.
int on_prereq(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  std::lock_guard l(t->mu);
  if (++t->prereq_calls > 1 && t->run_once) {
    t->own_cause = "connection closed before any answer; the request is not sent again";
    t->own_cause_shown = false;
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Waits until pred() holds under t->mu; the transport wakes t->waiter on changes.
template <class Pred>
rt::Task<void> wait_transfer(Transfer& t, Pred pred) {
  for (;;) {
    {
      std::lock_guard l(t.mu);
      if (pred()) co_return;
    }
    co_await rt::suspend([&](rt::Waker w) {
      std::unique_lock l(t.mu);
      if (pred()) {
        l.unlock();
        w.wake();
        return;
      }
      t.waiter = std::move(w);
    });
  }
}

Error transfer_error(const Transfer& t, Error::Kind kind, const std::string& url) {
  Error e = make_error(kind, url, t.cause);
  e.show_cause = t.cause_shown;
  if (t.result == CURLE_URL_MALFORMAT || t.result == CURLE_UNSUPPORTED_PROTOCOL)
    e.kind = Error::Kind::Builder;
  e.timeout = t.timeout;
  e.connect = t.connect;
  e.connection_lost = t.connection_lost;
  return e;
}

void configure(Transfer& t, const Hop& h, long timeout_ms) {
  CURL* e = t.easy;
  std::string target = h.url.request_target_url();
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  t.run_once = h.method == Method::Post || h.method == Method::Patch;
  if (!extra_ca_certs().empty()) curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca_certs);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, h.long_body ? kLongBodyReads : kDefaultReads);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
  curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, kTls13Ciphers);
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kGroups);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);
  if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);

  std::string_view name = h.method_token.empty() ? method_name(h.method) : h.method_token;
  bool has_body = h.body.has_value() || h.stream.has_value();
  bool needs_length =
      h.method == Method::Post || h.method == Method::Put || h.method == Method::Patch;
  if (h.method == Method::Head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || needs_length) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (h.stream) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, h.stream->pipe.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(h.stream->length));
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kStreamedUploadReads);
    } else {
      // Bodiless POST/PUT/PATCH send exactly one "Content-Length: 0".
      t.post_body = h.body.value_or(std::string());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.post_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.post_body.data());
    }
    if (name != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(name).c_str());
  } else if (h.method == Method::Get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(name).c_str());
  }

  curl_slist* l = nullptr;
  for (auto& hd : h.headers) {
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    l = curl_slist_append(l, line.c_str());
  }
  // curl's own additions that must not reach the wire: a request carries
  // only the headers its caller set (and the framing HTTP needs).
  l = curl_slist_append(l, "Expect:");
  if (!h.headers.contains("Content-Type")) l = curl_slist_append(l, "Content-Type:");
  if (!h.headers.contains("Accept")) l = curl_slist_append(l, "Accept:");
  t.slist = l;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, l);
}

}  // namespace

// ---- BodyWriter ----

std::pair<BodyWriter, StreamedBody> BodyWriter::create(std::uint64_t length) {
  auto p = std::make_shared<Pipe>();
  p->length = length;
  BodyWriter w;
  w.pipe_ = p;
  return {std::move(w), StreamedBody{length, p}};
}

rt::Task<cov::expected<void, Error>> BodyWriter::write(std::string chunk) {
  auto held = std::make_shared<const std::string>(std::move(chunk));
  const std::string_view bytes = *held;
  // Made before it is awaited (g++ 12: see rt::Task).
  auto task = write_shared(std::move(held), bytes);
  co_return co_await std::move(task);
}

rt::Task<cov::expected<void, Error>> BodyWriter::write_shared(std::shared_ptr<const void> owner,
                                                              std::string_view bytes) {
  Pipe& p = *pipe_;
  auto body_error = [](std::string cause) {
    return cov::unexpected(make_error(Error::Kind::Body, {}, std::move(cause)));
  };
  {
    std::function<void()> resume;
    {
      std::lock_guard l(p.mu);
      if (p.failed) co_return body_error(p.fail_reason);
      if (p.finished) co_return body_error("body already finished");
      if (p.written + bytes.size() > p.length) {
        p.failed = true;
        p.fail_reason = "body longer than its declared length";
        resume = p.take_resume_locked();
      }
    }
    if (resume) resume();
    if (p.failed) co_return body_error("body longer than its declared length");
  }
  for (;;) {
    bool room = false;
    co_await rt::suspend([&](rt::Waker w) {
      std::unique_lock l(p.mu);
      if (p.reader_closed || p.failed || p.queued < kBufferLimit) {
        room = true;
        l.unlock();
        w.wake();
        return;
      }
      p.writer = std::move(w);
    });
    if (room) break;
  }
  std::function<void()> resume;
  {
    std::lock_guard l(p.mu);
    if (p.failed) co_return body_error(p.fail_reason);
    if (p.reader_closed) co_return body_error("request ended before its body was sent");
    if (!bytes.empty()) p.pieces.push_back({std::move(owner), bytes});
    p.queued += bytes.size();
    p.written += bytes.size();
    resume = p.take_resume_locked();
  }
  if (resume) resume();
  co_return cov::expected<void, Error>();
}

rt::Task<cov::expected<void, Error>> BodyWriter::finish() {
  Pipe& p = *pipe_;
  std::function<void()> resume;
  bool short_body = false;
  {
    std::lock_guard l(p.mu);
    if (p.failed) co_return cov::unexpected(make_error(Error::Kind::Body, {}, p.fail_reason));
    if (p.written != p.length) {
      p.failed = true;
      p.fail_reason = "body shorter than its declared length";
      short_body = true;
    } else {
      p.finished = true;
    }
    resume = p.take_resume_locked();
  }
  if (resume) resume();
  if (short_body)
    co_return cov::unexpected(
        make_error(Error::Kind::Body, {}, "body shorter than its declared length"));
  co_return cov::expected<void, Error>();
}

void BodyWriter::fail(std::string reason) {
  std::function<void()> resume;
  {
    std::lock_guard l(pipe_->mu);
    if (pipe_->finished || pipe_->failed) return;
    pipe_->failed = true;
    pipe_->fail_reason = std::move(reason);
    resume = pipe_->take_resume_locked();
  }
  if (resume) resume();
}

// ---- Response ----

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    abandon();
    t_ = std::move(o.t_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    shown_url_ = std::move(o.shown_url_);
  }
  return *this;
}

Response::~Response() { abandon(); }

void Response::abandon() {
  if (!t_) return;
  auto t = std::move(t_);
  {
    std::lock_guard l(t->mu);
    if (t->finished) return;
    t->abandoned = true;
  }
  t->transport->abort(t);
}

rt::Task<cov::expected<std::optional<std::string>, Error>> Response::next_chunk() {
  std::string out;
  auto more = co_await next_chunk(out);
  if (!more) co_return cov::unexpected(std::move(more.error()));
  if (!*more) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(out));
}

rt::Task<cov::expected<bool, Error>> Response::next_chunk(std::string& into) {
  into.clear();
  if (!t_) co_return false;
  auto t = t_;
  co_await wait_transfer(*t, [&] { return !t->buf.empty() || t->finished; });
  bool resume = false;
  {
    std::lock_guard l(t->mu);
    if (t->buf.empty()) {
      if (t->result == CURLE_OK) co_return false;
      co_return cov::unexpected(transfer_error(*t, Error::Kind::Body, shown_url_));
    }
    into.swap(t->buf);
    resume = std::exchange(t->recv_paused, false);
  }
  if (resume) t->transport->unpause(t);
  co_return true;
}

rt::Task<cov::expected<std::string, Error>> Response::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto c = co_await next_chunk();
    if (!c) co_return cov::unexpected(std::move(c.error()));
    if (!*c) co_return all;
    if ((*c)->size() > limit - all.size()) {
      abandon();  // drops the connection: the rest is never read
      co_return cov::unexpected(shown_error(
          Error::Kind::Body, shown_url_,
          "the answer is longer than the limit of " + std::to_string(limit) + " bytes"));
    }
    if (all.empty()) {
      all = std::move(**c);
    } else {
      all += **c;
    }
  }
}

// ---- One hop ----

namespace detail {

bool Exchange::claim(const StreamedBody& body) {
  std::lock_guard l(body.pipe->mu);
  if (body.pipe->attached) return false;
  body.pipe->attached = true;
  return true;
}

rt::Task<cov::expected<Response, Error>> Exchange::send(
    const Hop& hop, std::optional<std::chrono::milliseconds> timeout, std::string shown_url) {
  auto t = std::make_shared<Transfer>();
  // A streamed upload or a long download keeps a thread busy on its own.
  t->weight = hop.stream || hop.long_body ? detail::kBusyLoad : 1;
  auto transport = Transport::place(t->weight);
  t->transport = transport;
  t->easy = transport->take_easy();
  if (!t->easy) {
    transport->release(*t);
    co_return cov::unexpected(make_error(Error::Kind::Builder, shown_url));
  }
  if (hop.stream) {
    t->pipe = hop.stream->pipe;
    std::weak_ptr<Transfer> weak = t;
    std::lock_guard l(t->pipe->mu);
    t->pipe->resume_reader = [weak] {
      if (auto s = weak.lock()) s->transport->unpause(s);
    };
  }
  configure(*t, hop, timeout ? static_cast<long>(timeout->count()) : 0L);
  if (!transport->submit(t)) {
    transport->release(*t);
    co_return cov::unexpected(make_error(Error::Kind::Send, shown_url, "runtime shut down"));
  }
  Response resp;
  resp.t_ = t;  // a cancelled wait abandons the transfer
  co_await wait_transfer(*t, [&] { return t->head_done || t->finished; });
  {
    std::lock_guard l(t->mu);
    if (!t->head_done) {
      Error::Kind k = t->result == CURLE_ABORTED_BY_CALLBACK && t->pipe && t->prereq_calls < 2
                          ? Error::Kind::Body
                          : Error::Kind::Send;
      co_return cov::unexpected(transfer_error(*t, k, shown_url));
    }
    resp.status_ = t->status;
    resp.headers_ = std::move(t->headers);
  }
  resp.shown_url_ = std::move(shown_url);
  co_return resp;
}

}  // namespace detail

}  // namespace cov::http
