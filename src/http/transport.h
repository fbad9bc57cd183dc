// Inside the HTTP layer: what one transfer shares between its caller and
// the transport thread (Transfer, and Pipe for a streamed request body), and
// the transports themselves.
//
// A map of one request:
// - it starts in Exchange::send (transfer.cc): configure() sets its curl
//   options, Transport::place() picks its transport, submit() hands it over;
// - its bytes go out on the transport's thread (transport.cc, run()): curl
//   calls on_prereq just before the request is sent on the connection it
//   chose (the transport's before_send() answers send, start again on a fresh
//   connection, or refuse a re-send), then on_read for a streamed body
//   (Pipe::read, fed by a BodyWriter on the caller's side);
// - its answer is collected by the same thread: on_header and on_write fill
//   the Transfer, collect() sees it end, finish() records how, and the caller
//   (waiting in wait_transfer) is woken at the end of that turn.
// A request is sent again in three ways:
// - curl, by itself, when the kept connection it went out on died before any
//   answer byte: never for POST or PATCH (before_send refuses, on_seek too);
//   a streamed body starts a new pass (Pipe::restart); the answer then says
//   it was sent more than once (Response::sent_again);
// - the transport, when the kept connection curl chose had input waiting:
//   the request was never sent and goes out again on a fresh connection
//   (collect(), restart_on_fresh_connection());
// - the client, on a redirect (client.cc), as a new hop.
// Threading: everything under Transport::loop_ and KeptConnections belongs
// to the transport thread; the rest of a Transport is guarded by its mu_;
// a Transfer's fields below its mu are guarded by it, the ones above are
// set before it is submitted or on the transport thread only.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/exchange.h"
#include "http/http.h"
#include "http/kept_connections.h"

namespace cov::http::detail {

// A slow reader holds the transfer at this much buffered body.
constexpr size_t kBufferLimit = 256 * 1024;

// On the transport thread while curl runs: the wake-ups its callbacks find,
// given once the turn has collected what ended. A small answer's head, body
// and end then resume its reader once, not three times.
void defer_wake(rt::Waker w);

// The buffer between a BodyWriter and the transport's read callback.
struct Pipe : std::enable_shared_from_this<Pipe> {
  std::mutex mu;
  std::uint64_t length = 0;
  std::uint64_t written = 0;  // by the current pass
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
  // A body that can be sent again writes itself anew from its start, one
  // pass per send; the writers of earlier passes are refused.
  std::function<rt::Task<void>(BodyWriter)> produce;
  unsigned pass = 0;

  // Transport thread: curl's read callback.
  size_t read(char* dst, size_t n);
  void close_reader();
  // Transport thread: curl sends the request again (its kept connection
  // died before any answer). Starts the body's next pass; false when it
  // cannot be sent again.
  bool restart();
  // Called with mu held; returns what to run after unlocking.
  std::function<void()> take_resume_locked() {
    if (!read_paused) return {};
    read_paused = false;
    return resume_reader;
  }
};

class Transport;
struct Transfer;

// A failed transfer's cause and whether its text may show it (it holds no
// secret and tells the user what to act on).
std::pair<std::string, bool> transfer_cause(Transfer& t, CURLcode code, std::string override_cause);

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string post_body;
  std::shared_ptr<Pipe> pipe;
  std::shared_ptr<Transport> transport;
  unsigned weight = 0;  // its share of the transport's load, until it ends
  // "https://host:port" for a request that may go out on HTTP/2, and
  // whether it still may (its origin is not known to speak HTTP/1 only):
  // see place() and admit().
  std::string multiplex_origin;
  bool may_multiplex = false;
  // POST and PATCH run once: curl must not send them again on a fresh
  // connection when a reused one died before the answer.
  bool run_once = false;
  // Transport thread only.
  bool on_new_connection = false;  // the connection it went out on was made for it
  bool on_multiplexed = false;     // ... and that connection speaks HTTP/2
  bool held = false;               // waits for its origin's first connection (admit())
  // The kept connection curl chose had input waiting: the request was never
  // sent, and goes out again on a fresh connection.
  bool needs_fresh_connection = false;

  std::mutex mu;
  rt::Waker waiter;
  bool head_done = false;
  std::uint16_t status = 0;
  Headers pending_headers;
  Headers headers;
  std::string buf;
  bool recv_paused = false;
  FramingCheck framing;         // of the head so far
  int sends = 0;                // times its request went out
  bool resend_refused = false;  // curl would have sent a run-once request again
  // A failure found by our own callbacks, which curl only sees as an abort.
  std::string own_cause;
  bool own_cause_shown = false;
  bool finished = false;
  bool abandoned = false;
  CURLcode result = CURLE_OK;
  bool timeout = false, connect = false, connection_lost = false;
  std::string cause;
  bool cause_shown = false;

  ~Transfer() {
    if (slist) curl_slist_free_all(slist);
  }

  void unlock_and_wake(std::unique_lock<std::mutex>& l) {
    rt::Waker w = std::move(waiter);
    l.unlock();
    if (w) defer_wake(std::move(w));
  }
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // The transport for a new transfer of `weight`: the transfer counts on
  // it until release(). The first one starts with the first request; the
  // runtime's stop ends all of them. A transfer with a multiplex_origin goes
  // where that origin's HTTP/2 connection is, once one is known; until then
  // by load, as any other. `may_multiplex`: the origin is not known to speak
  // HTTP/1 only.
  static std::shared_ptr<Transport> place(unsigned weight, const std::string& multiplex_origin,
                                          bool& may_multiplex);

  // The transfer no longer counts on this transport (once).
  void release(Transfer& t) {
    load_.fetch_sub(std::exchange(t.weight, 0), std::memory_order_relaxed);
  }

  ~Transport();

  // An easy handle with no options set, from the pool.
  CURL* take_easy();
  // curl's callbacks for the sockets of this transport's connections.
  void adopt_sockets(CURL* e);

  // false once the transport has stopped.
  bool submit(std::shared_ptr<Transfer> t) { return command(Cmd::Add, std::move(t)); }
  void unpause(std::shared_ptr<Transfer> t) { command(Cmd::Unpause, std::move(t)); }
  void abort(std::shared_ptr<Transfer> t) { command(Cmd::Abort, std::move(t)); }

  // From a transfer's prereq callback, just before its request is sent on
  // the connection curl chose, named by its addresses.
  enum class BeforeSend {
    Send,
    // The kept connection has input waiting, which answers no request of
    // ours: close it, and send the request on a fresh one.
    StartOnFreshConnection,
    // curl would send a run-once request again: it fails instead.
    RefuseResend,
  };
  BeforeSend before_send(Transfer& t, const char* remote_ip, const char* local_ip, int remote_port,
                         int local_port);

  void shutdown();

 private:
  bool stopping();
  enum class Cmd { Add, Unpause, Abort };
  using Clock = std::chrono::steady_clock;

  Transport();
  void start();
  bool command(Cmd c, std::shared_ptr<Transfer> t);
  void wake_thread();

  // The loop and its turn: take commands, act, collect, wake, wait.
  void run();
  bool take_commands();
  void act();
  void collect();
  void wake_callers();
  void wait();
  void end_all();

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::string cause_override = {});
  bool restart_on_fresh_connection(Transfer& t);

  // Transfers to an origin that may multiplex: the first one on this
  // transport goes out alone while no HTTP/2 connection to it is in use
  // here; the others wait until its connection has said what it speaks
  // (its TLS ALPN), then share that connection or open their own.
  void admit(const std::shared_ptr<Transfer>& t);
  void start_transfer(const std::shared_ptr<Transfer>& t);
  void note_connection(Transfer& t);
  void transfer_left_origin(Transfer& t);
  void release_held();
  // What a connection to the origin showed, for every transport.
  static void learn_protocol(const std::string& origin, bool multiplexed,
                             const std::shared_ptr<Transport>& where);
  void keep_connections_for(size_t transfers);
  int wait_for_events(std::chrono::nanoseconds wait);

  // Handles that came back, kept for the next transfers.
  void recycle(CURL* e);
  void tidy_easy();

  static int on_close_socket(void* self, curl_socket_t s);

  static int on_socket(CURL*, curl_socket_t s, int what, void* ud, void*);
  static int on_timer(CURLM*, long ms, void* ud);

  static inline std::mutex pool_mu_;
  static inline std::vector<std::shared_ptr<Transport>> pool_;  // oldest first
  // Under pool_mu_: the https origins seen, and where their transfers go.
  struct OriginRoute {
    std::weak_ptr<Transport> home;
    enum class Protocol { Unknown, Multiplexed, Http1 } protocol = Protocol::Unknown;
  };
  static inline std::unordered_map<std::string, OriginRoute> origins_;

  std::atomic<unsigned> load_{0};  // the weights of the transfers placed here

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false, stopped_ = false;
  bool asleep_ = false;  // the transport thread waits in epoll_wait
  int epoll_ = -1;
  int wake_fd_ = -1;  // commands and shutdown wake the thread here
  std::vector<std::pair<Cmd, std::shared_ptr<Transfer>>> queue_;
  std::vector<CURL*> free_;   // as their last transfer left them
  std::vector<CURL*> clean_;  // reset (see tidy_easy)

  // The transport thread's own.
  static constexpr int kEvents = 64;
  struct Loop {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::vector<std::pair<Cmd, std::shared_ptr<Transfer>>> cmds;
    struct Ready {
      curl_socket_t fd;
      int flags;
    };
    std::vector<Ready> ready;  // sockets the last wait found ready
    std::vector<rt::Waker> wakes;
    std::optional<Clock::time_point> timer;  // when curl wants its due work run
    bool kick = false;                       // run curl's due work whatever its timer says
    bool activity = false;                   // this turn moved something
    Clock::time_point spin_until{}, naps_until{};
    bool stop = false;
    int running = 0;
    size_t max_connections = 0;
    KeptConnections kept;
    struct Origin {
      Transfer* probe = nullptr;  // out alone, to learn what the origin speaks
      std::vector<std::shared_ptr<Transfer>> held;
      Clock::time_point held_since{};
      size_t streams = 0;        // transfers on an HTTP/2 connection to it, here
      bool multiplexed = false;  // what its last new connection said
      bool release = false;      // the held go out in this turn
    };
    std::unordered_map<std::string, Origin> origins;
    size_t held = 0;  // in all origins
  } loop_;
};

}  // namespace cov::http::detail
