// The HTTP client: requests, responses with streamed bodies, streamed
// request bodies and the error classes. Every client shares the transports
// (transport.cc: a few libcurl multi handles, each on a thread of its own
// with its own connections, started as load asks; trust.cc: the TLS roots,
// read once; transfer.cc: what one request asks of curl, and the caller's
// side of it); the client (client.cc) follows
// redirects and keeps credentials to their origin. Header checks are in
// headers.cc, the URL tools in url.h, the event-stream parser in sse.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "http/url.h"
#include "runtime/runtime.h"

namespace cov::http {

enum class Method { Get, Post, Put, Delete, Patch, Head };
std::string_view method_name(Method m);

struct Header {
  std::string name, value;
};

// Ordered header list; names compare case-insensitively.
class Headers {
 public:
  // Replaces every entry of that name (the first keeps its place).
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Header>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Header> entries_;
};

bool iequals(std::string_view a, std::string_view b);

struct Error {
  enum class Kind { Builder, Send, Redirect, Body };
  Kind kind = Kind::Send;
  bool timeout = false;  // the cause is a timeout
  bool connect = false;  // the cause is a failure to establish a connection
  // The connection broke after the request went out and before its answer
  // (reset, or closed without a reply): the server may have acted on it.
  bool connection_lost = false;
  std::string url;    // as shown in texts: no user-info; no query when sensitive
  std::string cause;  // the transport's own failure text
  // The cause is what the user needs to act (TLS, redirects, sizes, framing,
  // a failed body) and holds no secret: text() then shows it.
  bool show_cause = false;
  // "builder error", "error sending request", "error following redirect" or
  // "request or response body error", then " for url (...)" when known,
  // then ": " and the cause when it is shown.
  std::string text() const;
};

// Refuses 0x00-0x08, 0x0A-0x1F and 0x7F; tab and bytes >= 0x80 pass.
bool valid_header_value(std::string_view v);
// An RFC 9110 token.
bool valid_header_name(std::string_view n);

// What the connection phase of a request (TCP connect, TLS handshake, a
// proxy's CONNECT) may take at most, whatever its own timeout: curl's default.
inline constexpr std::chrono::milliseconds kConnectTimeout{300'000};

struct ClientOptions {
  Headers default_headers;
  // None: no User-Agent header at all. An empty text is sent as an empty value.
  std::optional<std::string> user_agent;
  std::optional<std::chrono::nanoseconds> timeout;  // covers the head and the body
  std::chrono::milliseconds connect_timeout{kConnectTimeout};
};

namespace detail {
struct Pipe;
struct Transfer;
struct ClientState;
class Exchange;
}  // namespace detail

// What a Request carries for a streamed body; made by BodyWriter::create.
struct StreamedBody {
  std::uint64_t length = 0;
  std::shared_ptr<detail::Pipe> pipe;
};

// Producer side of a streamed request body of a declared length. write()
// waits while the transport has not taken earlier bytes (back-pressure).
// Writing more than declared, or finishing with fewer, fails the request.
class BodyWriter {
 public:
  // A body sent once: a kept connection that dies under it fails the request.
  static std::pair<BodyWriter, StreamedBody> create(std::uint64_t length);
  // A body that can be sent again from its start, as curl sends a request
  // again when the kept connection it went out on died before any answer
  // byte (never a POST or PATCH: those fail instead). `produce` writes the
  // whole body into the writer it is handed; it starts at once, on the
  // runtime, and again with a new writer each time the body starts over.
  // From then on the earlier writer's calls fail. `produce` must not hold
  // the writer or the body itself, and hands its values to the coroutine it
  // starts (a pass may outlive it): it is not a coroutine lambda itself.
  static StreamedBody resendable(std::uint64_t length,
                                 std::function<rt::Task<void>(BodyWriter)> produce);
  rt::Task<cov::expected<void, Error>> write(std::string chunk);
  // The same for bytes that `owner` keeps alive: sent from where they are,
  // without a copy, however many there are.
  rt::Task<cov::expected<void, Error>> write_shared(std::shared_ptr<const void> owner,
                                                    std::string_view bytes);
  rt::Task<cov::expected<void, Error>> finish();
  void fail(std::string reason);

 private:
  friend struct detail::Pipe;
  BodyWriter() = default;
  BodyWriter(std::shared_ptr<detail::Pipe> pipe, unsigned pass)
      : pipe_(std::move(pipe)), pass_(pass) {}
  std::shared_ptr<detail::Pipe> pipe_;
  unsigned pass_ = 0;  // which send of the body this writer feeds
};

struct Request {
  Method method = Method::Get;
  // An extension method (a token the caller checked), sent instead of
  // `method`'s name; `method` still decides how the body is sent, re-sending
  // and redirects (Post for one with a body). A redirect to GET drops it.
  std::string method_token;
  // Where it goes: a URL its builder parsed, or a text the client parses by
  // the WHATWG rules when it sends.
  std::variant<std::string, Url> url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<StreamedBody> streamed_body;  // exclusive with body
  bool sensitive_query = false;               // presigned URLs: never show the query
  // A long streamed answer (event streams): read from the network in larger
  // pieces, fewer wake-ups of its reader. Costs its buffer per transfer.
  bool long_body = false;
  // On the runtime's clock (rt::clock()): the whole exchange, redirects and
  // the body included, ends by then, on top of the client's own timeout. A
  // caller whose request is one step of a longer call passes the call's end.
  std::optional<std::chrono::nanoseconds> deadline;
};

class Response {
 public:
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The request went out more than once: curl sent it again by itself when
  // the kept connection under it died before any answer, so a server may
  // have acted on an earlier copy (a 404 may answer a delete that worked).
  bool sent_again() const { return sent_again_; }
  // The final URL (after redirects) as error texts show it: no user-info,
  // and no query when the request's is sensitive or a redirect led here.
  const std::string& url() const { return shown_url_; }

  // The next piece of the body; nullopt at its end.
  rt::Task<cov::expected<std::optional<std::string>, Error>> next_chunk();
  // The same into `into`, whose old content is dropped and whose buffer goes
  // back to the transport for the pieces after: a long stream then reuses
  // two buffers instead of growing a new one per piece. false at the end.
  rt::Task<cov::expected<bool, Error>> next_chunk(std::string& into);
  // The whole body; past `limit` bytes the transfer is dropped and the read
  // fails saying so.
  rt::Task<cov::expected<std::string, Error>> read_all(
      std::size_t limit = static_cast<std::size_t>(-1));

 private:
  friend class detail::Exchange;
  Response() = default;
  void abandon();
  std::shared_ptr<detail::Transfer> t_;
  std::uint16_t status_ = 0;
  bool sent_again_ = false;
  Headers headers_;
  std::string shown_url_;
};

// The start of an answer's body: at most `limit` bytes are kept. `whole`
// when the body ended within them; otherwise reading stopped at the piece
// that crossed the limit, and dropping the response drops the connection,
// so the rest is never read however much the server sends.
struct BodyPrefix {
  std::string bytes;
  bool whole = false;
};
rt::Task<cov::expected<BodyPrefix, Error>> read_prefix(Response& response, std::size_t limit);

// How every client shows a failed answer's body in its error text: the
// first limits::kErrorBodyBytes bytes (cut where no character is split),
// invalid UTF-8 replaced, and a note when the body went on (`more`).
std::string shown_error_body(std::string_view bytes, bool more);

// A failed answer's body as its error text shows it, read no further than
// what is shown; nullopt when the body cannot be read. The one reader of
// error bodies: an endless or huge one costs a few KiB and then settles.
rt::Task<std::optional<std::string>> error_body_text(Response response);

// Cheap to copy; copies share everything.
class Client {
 public:
  static cov::expected<Client, Error> build(ClientOptions options);
  // Resolves once the response head has arrived.
  rt::Task<cov::expected<Response, Error>> send(Request request);
  const ClientOptions& options() const;

 private:
  std::shared_ptr<const detail::ClientState> s_;
};

}  // namespace cov::http
