// The client: checks a request, adds the client's default headers, bounds it
// in time, and follows redirects without carrying credentials to another
// origin. Each hop is sent by the transport (transport.cc).
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "http/exchange.h"
#include "http/http.h"
#include "http/redirect.h"
#include "http/transport.h"

namespace cov::http {

namespace {
constexpr size_t kRedirectDrainLimit = 64 * 1024;

bool is_redirect(std::uint16_t s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// What is left of the earlier of the client's timeout, counted from
// `started`, and the request's deadline; nullopt when neither applies.
std::optional<std::chrono::nanoseconds> time_left(
    const std::optional<std::chrono::nanoseconds>& timeout,
    std::chrono::steady_clock::time_point started,
    const std::optional<std::chrono::nanoseconds>& deadline) {
  std::optional<std::chrono::nanoseconds> left;
  if (timeout) left = *timeout - (std::chrono::steady_clock::now() - started);
  if (deadline) {
    auto until = *deadline - rt::clock()->now();
    if (!left || until < *left) left = until;
  }
  return left;
}
}  // namespace

std::string Error::text() const {
  std::string out;
  switch (kind) {
    case Kind::Builder:
      out = "builder error";
      break;
    case Kind::Send:
      out = "error sending request";
      break;
    case Kind::Redirect:
      out = "error following redirect";
      break;
    case Kind::Body:
      out = "request or response body error";
      break;
  }
  if (!url.empty()) out += " for url (" + url + ")";
  if (show_cause && !cause.empty()) out += ": " + cause;
  return out;
}

namespace detail {

Error make_error(Error::Kind k, std::string url, std::string cause) {
  Error e;
  e.kind = k;
  e.url = std::move(url);
  e.cause = std::move(cause);
  return e;
}

Error shown_error(Error::Kind k, std::string url, std::string cause) {
  Error e = make_error(k, std::move(url), std::move(cause));
  e.show_cause = true;
  return e;
}

std::string shown(const Url& u, bool sensitive) {
  return sensitive ? u.redacted_without_query() : u.redacted();
}

struct ClientState {
  ClientOptions options;
};

RedirectStep decide_redirect(const Hop& hop, std::uint16_t status,
                             std::optional<std::string_view> location, int followed,
                             bool body_again) {
  RedirectStep step;
  if (!is_redirect(status) || !location) return step;
  const bool drop_body = status == 303
                             ? hop.method != Method::Head
                             : (status != 307 && status != 308 && hop.method == Method::Post);
  // A streamed body is gone once sent: a redirect that keeps it is followed
  // only when the body can be written again from its start; otherwise the
  // answer is the caller's to see.
  if (hop.stream && !drop_body && !body_again) return step;
  auto next = parse_url(*location, &hop.url);
  if (!next) {
    if (next.error().message == "unsupported scheme") {
      step.kind = RedirectStep::Kind::Fail;
      step.failure = "redirect to a scheme other than http or https";
    }
    return step;
  }
  if (followed == kMaxRedirects) {
    step.kind = RedirectStep::Kind::Fail;
    step.failure = "too many redirects";
    return step;
  }
  step.kind = RedirectStep::Kind::Follow;
  if (!next->fragment() && hop.url.fragment()) next->set_fragment(hop.url.fragment());
  step.method = hop.method;
  step.headers = hop.headers;
  step.drop_body = drop_body;
  if (step.drop_body) {
    step.method = Method::Get;
    for (auto n : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
      step.headers.remove(n);
  }
  if (next->origin() != hop.url.origin()) {
    // Credentials never travel to another origin.
    for (auto n : {"Authorization", "Cookie", "Proxy-Authorization", "Host"})
      step.headers.remove(n);
  }
  step.url = std::move(*next);
  return step;
}

}  // namespace detail

using detail::Exchange;
using detail::Hop;
using detail::make_error;
using detail::RedirectStep;
using detail::shown;
using detail::shown_error;

cov::expected<Client, Error> Client::build(ClientOptions options) {
  detail::global_init();
  if (options.user_agent && !valid_header_value(*options.user_agent))
    return cov::unexpected(make_error(Error::Kind::Builder, {}));
  for (auto& h : options.default_headers)
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      return cov::unexpected(make_error(Error::Kind::Builder, {}));
  Client c;
  c.s_ = std::make_shared<detail::ClientState>(detail::ClientState{std::move(options)});
  return c;
}

const ClientOptions& Client::options() const { return s_->options; }

rt::Task<cov::expected<Response, Error>> Client::send(Request req) {
  const ClientOptions& opt = s_->options;
  auto started = std::chrono::steady_clock::now();
  Hop hop{.method = req.method,
          .method_token = std::move(req.method_token),
          .body = std::move(req.body),
          .stream = std::move(req.streamed_body),
          .long_body = req.long_body,
          .connect_timeout = opt.connect_timeout};
  if (auto* text = std::get_if<std::string>(&req.url)) {
    auto parsed = parse_url(*text);
    if (!parsed)
      co_return cov::unexpected(make_error(Error::Kind::Builder, {}, parsed.error().message));
    hop.url = std::move(*parsed);
  } else {
    hop.url = std::move(std::get<Url>(req.url));
    if (hop.url.host().empty())
      co_return cov::unexpected(make_error(Error::Kind::Builder, {}, "no host"));
  }
  const bool sensitive = req.sensitive_query;
  if (hop.body && hop.stream)
    co_return cov::unexpected(make_error(Error::Kind::Builder, shown(hop.url, sensitive),
                                         "both a body and a streamed body"));
  for (auto& h : req.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      co_return cov::unexpected(
          make_error(Error::Kind::Builder, shown(hop.url, sensitive), "invalid header"));
  }
  // Request headers win over the client's defaults of the same name.
  hop.headers = std::move(req.headers);
  for (auto& h : opt.default_headers)
    if (!hop.headers.contains(h.name)) hop.headers.add(h.name, h.value);
  if (opt.user_agent && !hop.headers.contains("User-Agent"))
    hop.headers.add("User-Agent", *opt.user_agent);
  if (hop.stream && !Exchange::claim(*hop.stream))
    co_return cov::unexpected(
        make_error(Error::Kind::Builder, shown(hop.url, sensitive), "streamed body reused"));
  // A body that no transfer ends up carrying is closed, so that its producer
  // stops instead of waiting for a reader that never comes.
  struct Unsent {
    std::shared_ptr<detail::Pipe> pipe;
    ~Unsent() {
      if (pipe) pipe->close_reader();
    }
  } unsent{hop.stream ? hop.stream->pipe : nullptr};
  // A body that can be written again from its start is, for a redirect that
  // keeps it: its transfer lets go of the producer when it ends.
  std::function<rt::Task<void>(BodyWriter)> again;
  if (hop.stream) {
    std::lock_guard l(hop.stream->pipe->mu);
    again = hop.stream->pipe->produce;
  }

  for (int redirects = 0;; ++redirects) {
    // A URL a redirect named may carry a signature in its query, whatever
    // the first one was: it is shown without it.
    std::string shown_url = shown(hop.url, sensitive || redirects > 0);
    if (req.deadline && *req.deadline <= rt::clock()->now()) {
      // Nothing of this hop was sent: like a timeout before connecting.
      Error e = make_error(Error::Kind::Send, shown_url, "the request's time ran out");
      e.timeout = true;
      e.connect = true;
      co_return cov::unexpected(std::move(e));
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (auto left = time_left(opt.timeout, started, req.deadline)) {
      timeout = std::max(std::chrono::milliseconds(1),
                         std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    auto sent = co_await Exchange::send(hop, timeout, shown_url);
    if (!sent) co_return cov::unexpected(std::move(sent.error()));
    Response resp = std::move(*sent);

    RedirectStep step = detail::decide_redirect(hop, resp.status(), resp.headers().get("Location"),
                                                redirects, static_cast<bool>(again));
    if (step.kind == RedirectStep::Kind::Deliver) {
      unsent.pipe.reset();  // the delivered transfer carries it
      co_return resp;
    }
    if (step.kind == RedirectStep::Kind::Fail)
      co_return cov::unexpected(
          shown_error(Error::Kind::Redirect, std::move(shown_url), std::move(step.failure)));
    // Drain a small redirect body so the connection can be reused.
    {
      size_t drained = 0;
      for (;;) {
        auto c = co_await resp.next_chunk();
        if (!c || !*c) break;
        drained += (*c)->size();
        if (drained > kRedirectDrainLimit) break;
      }
    }
    hop.method = step.method;
    hop.url = std::move(step.url);
    hop.headers = std::move(step.headers);
    if (step.drop_body) {
      hop.method_token.clear();
      hop.body.reset();
      hop.stream.reset();
    } else if (hop.stream) {
      hop.stream = BodyWriter::resendable(hop.stream->length, again);
      Exchange::claim(*hop.stream);
      unsent.pipe = hop.stream->pipe;
    }
  }
}

}  // namespace cov::http
