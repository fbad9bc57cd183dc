#include "sdk/client/method_policy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace cov::sdk {

namespace {

bool names_timeout_or_connect(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("timeout") != std::string::npos || lower.find("connect") != std::string::npos;
}

// A failed send is judged by its cause, never by the URL in its text: a
// sandbox id holding "connect" must not make a 500 look retryable, and a
// refused connection is a connection failure whatever the URL says.
bool middleware_is_connection(const SdkError& e) {
  if (const http::Error* h = e.http_error()) {
    return h->timeout || h->connect || h->connection_lost || names_timeout_or_connect(h->cause);
  }
  return names_timeout_or_connect(e.message());
}

}  // namespace

bool is_failed_send_connection(const SdkError& e) {
  return e.kind() == SdkErrorKind::Middleware && middleware_is_connection(e);
}

bool is_retryable(const SdkError& e) {
  switch (e.kind()) {
    case SdkErrorKind::ServerError:
      return e.status() == 502 || e.status() == 503 || e.status() == 504;
    case SdkErrorKind::EventSource:
      return true;
    // A connection lost under a sent request is a connection failure on the
    // storage and ingest roads too, as it is for a failed send.
    case SdkErrorKind::Http:
      return e.is_http_timeout() || e.is_http_connect() || e.is_http_connection_lost();
    case SdkErrorKind::Middleware:
      return middleware_is_connection(e);
    default:
      return false;
  }
}

std::chrono::nanoseconds retry_delay(int retry) {
  double secs = std::min(0.1 * std::pow(2.0, retry), 15.0) * 0.75;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

Result<Duration> parse_request_timeout(double seconds) {
  auto refuse = [] {
    return cov::unexpected(SdkError::usage("request_timeout_sec must be a positive finite number"));
  };
  // 2^64 seconds and more do not fit the duration.
  if (!std::isfinite(seconds) || !(seconds > 0) || seconds >= 18446744073709551616.0) {
    return refuse();
  }
  // Exact conversion to nanoseconds, ties to even: seconds = m * 2^exp.
  int exp = 0;
  double frac = std::frexp(seconds, &exp);  // seconds = frac * 2^exp, frac in [0.5, 1)
  auto mantissa = static_cast<unsigned __int128>(std::ldexp(frac, 53));
  exp -= 53;
  unsigned __int128 scaled = mantissa * 1000000000u;
  unsigned __int128 ns;
  if (exp >= 0) {
    ns = scaled << exp;
  } else if (-exp >= 127) {
    ns = 0;  // far below half a nanosecond
  } else {
    int shift = -exp;
    ns = scaled >> shift;
    unsigned __int128 rem = scaled - (ns << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rem > half || (rem == half && (ns & 1))) ++ns;
  }
  // A timeout that rounds to nothing would mean "no time at all": refused
  // like any other unusable value.
  if (ns == 0) return refuse();
  Duration d;
  d.secs = static_cast<std::uint64_t>(ns / 1000000000u);
  d.nanos = static_cast<std::uint32_t>(ns % 1000000000u);
  return d;
}

}  // namespace cov::sdk
