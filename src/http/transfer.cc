// One transfer: the options it sets on its curl handle, the callbacks curl
// calls on the transport thread (head, body, request body, re-sends), and
// the caller's side of it: the streamed request body's writer, the
// response's body reads and one hop's exchange. The transport thread that
// drives the transfer is in transport.cc.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "http/exchange.h"
#include "http/http.h"
#include "http/placement.h"
#include "http/transport.h"
#include "http/trust.h"

namespace cov::http {

namespace {
using detail::kBufferLimit;
using detail::Pipe;
using detail::Transfer;
using detail::Transport;

// Bytes per network read: curl's default, and for long streamed answers.
constexpr long kDefaultReads = 16 * 1024;
constexpr long kLongBodyReads = 128 * 1024;
// Bytes curl takes from a streamed request body at a time (its default is
// 64 KiB): larger reads and sends cost the transport thread a quarter less
// per uploaded byte.
constexpr long kStreamedUploadReads = 512 * 1024;

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

constexpr const char* kNotSentAgain =
    "connection closed before any answer; the request is not sent again";

std::once_flag g_curl_once;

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

std::pair<std::string, bool> transfer_cause(Transfer& t, CURLcode code,
                                            std::string cause_override) {
  if (!cause_override.empty()) return {std::move(cause_override), false};
  {
    // Our callbacks' own finding, which curl only saw as an abort.
    std::lock_guard l(t.mu);
    if (!t.own_cause.empty()) return {t.own_cause, t.own_cause_shown};
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && t.pipe) {
    // The producer's reason (a local file that changed size, a failed read).
    std::lock_guard l(t.pipe->mu);
    if (t.pipe->failed && !t.pipe->fail_reason.empty()) return {t.pipe->fail_reason, true};
  }
  std::string cause = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    constexpr std::string_view kPrefix = "SSL certificate problem: ";
    std::string_view detail = cause;
    if (detail.starts_with(kPrefix)) detail.remove_prefix(kPrefix.size());
    return {"certificate verify failed: " + std::string(detail), true};
  }
  const bool show =
      is_tls_failure(code) || code == CURLE_PARTIAL_FILE || code == CURLE_WEIRD_SERVER_REPLY;
  return {std::move(cause), show};
}

// ---- The streamed request body ----

size_t Pipe::read(char* dst, size_t n) {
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

void Pipe::close_reader() {
  rt::Waker w;
  std::deque<Piece> unsent;
  std::function<rt::Task<void>(BodyWriter)> producer;
  {
    std::lock_guard l(mu);
    reader_closed = true;
    unsent.swap(pieces);  // released outside the lock
    queued = 0;
    w = std::move(writer);
    producer.swap(produce);  // what it holds (a file) goes with the transfer
  }
  w.wake();
}

bool Pipe::restart() {
  rt::Waker w;
  std::deque<Piece> unsent;
  std::function<rt::Task<void>(BodyWriter)> producer;
  unsigned next = 0;
  {
    std::lock_guard l(mu);
    if (!produce || failed || reader_closed) return false;
    next = ++pass;
    written = 0;
    finished = false;
    unsent.swap(pieces);
    queued = 0;
    // The next pass's first write unpauses curl, whether it is paused or not.
    read_paused = true;
    w = std::move(writer);  // the earlier pass sees it is over
    producer = produce;
  }
  w.wake();
  rt::Runtime::get().spawn(producer(BodyWriter(shared_from_this(), next)),
                           [](std::exception_ptr) {});
  return true;
}

}  // namespace detail

namespace {

// ---- curl's callbacks (transport thread) ----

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
      t->framing = {};
      return len;
    }
    t->head_done = true;
    t->status = static_cast<std::uint16_t>(code);
    t->headers = std::move(t->pending_headers);
    t->unlock_and_wake(l);
    return len;
  }
  if (line.starts_with("HTTP/")) {
    t->pending_headers = {};
    t->framing = {};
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
  std::string_view name = line.substr(0, colon);
  if (const char* fault = t->framing.add(name, value)) {
    t->own_cause = fault;
    t->own_cause_shown = true;
    return 0;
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
  t->unlock_and_wake(l);
  return len;
}

size_t on_read(char* dst, size_t size, size_t n, void* ud) {
  return static_cast<Transfer*>(ud)->pipe->read(dst, size * n);
}

// curl sends the request again (the kept connection it went out on died
// before any answer byte) and asks for the body's start.
int on_seek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (t->run_once) {
    std::lock_guard l(t->mu);
    t->own_cause = kNotSentAgain;
    t->own_cause_shown = false;
    t->resend_refused = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  return t->pipe->restart() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// curl 7.88 starts a body over (on_seek) before sending its request again
// only if some of the body reached the connection: bytes it had taken from
// on_read and not yet sent (an HTTP/2 stream refused by a GOAWAY before its
// first DATA frame) are dropped, and the new request would carry the rest
// alone, its stream ended as if whole. A send that finds bytes of the
// current pass taken starts the body over here, or is refused when it
// cannot be sent again.
bool body_starts_whole(Transfer& t) {
  {
    std::lock_guard l(t.pipe->mu);
    if (t.pipe->failed || t.pipe->written == t.pipe->queued) return true;
  }
  if (t.pipe->restart()) return true;
  std::lock_guard l(t.mu);
  t.own_cause = kNotSentAgain;
  t.own_cause_shown = false;
  t.resend_refused = true;
  return false;
}

// Called each time curl is about to send the request, on the connection it
// chose; the transport decides (before_send).
int on_prereq(void* ud, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(ud);
  switch (t->transport->before_send(*t, remote_ip, local_ip, remote_port, local_port)) {
    case Transport::BeforeSend::Send:
      if (t->pipe && !body_starts_whole(*t)) return CURL_PREREQFUNC_ABORT;
      return CURL_PREREQFUNC_OK;
    case Transport::BeforeSend::StartOnFreshConnection:
      // Never sent on it: that connection is closed, and collect() adds the
      // transfer again.
      curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
      t->needs_fresh_connection = true;
      return CURL_PREREQFUNC_ABORT;
    case Transport::BeforeSend::RefuseResend: {
      std::lock_guard l(t->mu);
      t->own_cause = kNotSentAgain;
      t->own_cause_shown = false;
      t->resend_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_ABORT;
}

void configure(Transfer& t, const detail::Hop& h, long timeout_ms) {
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
  t.transport->adopt_sockets(e);
  t.run_once = h.method == Method::Post || h.method == Method::Patch;
  detail::use_trust_roots(e);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, h.long_body ? kLongBodyReads : kDefaultReads);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
  curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, kTls13Ciphers);
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kGroups);
  if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  // curl arms no timer for a connection phase (TCP, TLS, a proxy's CONNECT)
  // that it was not given a bound for: a peer that accepts and then says
  // nothing would hold the request for ever.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(h.connect_timeout.count()));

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
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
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
  Error e = detail::make_error(kind, url, t.cause);
  e.show_cause = t.cause_shown;
  if (t.result == CURLE_URL_MALFORMAT || t.result == CURLE_UNSUPPORTED_PROTOCOL)
    e.kind = Error::Kind::Builder;
  e.timeout = t.timeout;
  e.connect = t.connect;
  e.connection_lost = t.connection_lost;
  return e;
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

StreamedBody BodyWriter::resendable(std::uint64_t length,
                                    std::function<rt::Task<void>(BodyWriter)> produce) {
  auto p = std::make_shared<Pipe>();
  p->length = length;
  p->produce = produce;
  rt::Runtime::get().spawn(produce(BodyWriter(p, 0)), [](std::exception_ptr) {});
  return StreamedBody{length, p};
}

rt::Task<cov::expected<void, Error>> BodyWriter::write(std::string chunk) {
  auto held = std::make_shared<const std::string>(std::move(chunk));
  const std::string_view bytes = *held;
  // Made before it is awaited (g++ 12: see rt::Task).
  auto task = write_shared(std::move(held), bytes);
  co_return co_await std::move(task);
}

namespace {
constexpr const char* kSentAgain = "the body is being sent again from its start";
}  // namespace

rt::Task<cov::expected<void, Error>> BodyWriter::write_shared(std::shared_ptr<const void> owner,
                                                              std::string_view bytes) {
  Pipe& p = *pipe_;
  auto body_error = [](std::string cause) {
    return cov::unexpected(detail::make_error(Error::Kind::Body, {}, std::move(cause)));
  };
  {
    std::function<void()> resume;
    bool longer = false;
    {
      std::lock_guard l(p.mu);
      if (p.pass != pass_) co_return body_error(kSentAgain);
      if (p.failed) co_return body_error(p.fail_reason);
      if (p.finished) co_return body_error("body already finished");
      if (p.written + bytes.size() > p.length) {
        p.failed = true;
        p.fail_reason = "body longer than its declared length";
        resume = p.take_resume_locked();
        longer = true;
      }
    }
    if (resume) resume();
    if (longer) co_return body_error("body longer than its declared length");
  }
  for (;;) {
    bool room = false;
    co_await rt::suspend([&](rt::Waker w) {
      std::unique_lock l(p.mu);
      if (p.reader_closed || p.failed || p.pass != pass_ || p.queued < kBufferLimit) {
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
    if (p.pass != pass_) co_return body_error(kSentAgain);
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
    if (p.pass != pass_)
      co_return cov::unexpected(detail::make_error(Error::Kind::Body, {}, kSentAgain));
    if (p.failed)
      co_return cov::unexpected(detail::make_error(Error::Kind::Body, {}, p.fail_reason));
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
        detail::make_error(Error::Kind::Body, {}, "body shorter than its declared length"));
  co_return cov::expected<void, Error>();
}

void BodyWriter::fail(std::string reason) {
  std::function<void()> resume;
  {
    std::lock_guard l(pipe_->mu);
    if (pipe_->pass != pass_ || pipe_->finished || pipe_->failed) return;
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
    sent_again_ = o.sent_again_;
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
      co_return cov::unexpected(detail::shown_error(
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
  // Once per process, off the runtime's threads: every handshake (and an
  // https proxy's) takes the roots from then on.
  if (!trust_roots_loaded()) co_await rt::Runtime::get().blocking(load_trust_roots);
  auto t = std::make_shared<Transfer>();
  // A streamed upload or a long download keeps a thread busy on its own.
  t->weight = hop.stream || hop.long_body ? detail::kBusyLoad : 1;
  if (hop.url.scheme() == "https") t->multiplex_origin = hop.url.origin();
  auto transport = Transport::place(t->weight, t->multiplex_origin, t->may_multiplex);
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
      // Our read callback's abort: the producer failed the body.
      const bool body_failed =
          t->result == CURLE_ABORTED_BY_CALLBACK && t->pipe && !t->resend_refused;
      co_return cov::unexpected(
          transfer_error(*t, body_failed ? Error::Kind::Body : Error::Kind::Send, shown_url));
    }
    resp.status_ = t->status;
    resp.sent_again_ = t->sends > 1;
    resp.headers_ = std::move(t->headers);
  }
  resp.shown_url_ = std::move(shown_url);
  co_return resp;
}

}  // namespace detail

}  // namespace cov::http
