// The URL parser on arbitrary text, as it meets server URLs from settings and
// Location values from answers. Input: one URL, or a base and a reference on
// the first line and the rest (the parser drops line breaks anyway, so the
// split loses nothing). Whatever parses must serialise to printable ASCII
// (what goes on the wire carries no space or line break) and parse again to
// the same URL, and the derived forms must agree with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

namespace {

using cov::http::parse_url;
using cov::http::Url;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.username() == b.username() && a.password() == b.password() &&
         a.host() == b.host() && a.port() == b.port() && a.path() == b.path() &&
         a.query() == b.query() && a.fragment() == b.fragment();
}

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

void check_parsed(const Url& u) {
  const std::string href = u.href();
  check(printable(href));
  check(u.scheme() == "http" || u.scheme() == "https");
  check(!u.host().empty());
  check(u.port() != (u.scheme() == "https" ? 443 : 80));
  check(!u.path().empty() && u.path().front() == '/');
  check(href.starts_with(u.scheme() + "://"));
  check(u.origin().starts_with(u.scheme() + "://" + u.host()));

  // Serialised and parsed again, with or without a base, it is the same URL.
  auto again = parse_url(href);
  check(again.has_value());
  check(same(*again, u) && again->href() == href);
  auto against_self = parse_url(href, &u);
  check(against_self.has_value() && against_self->href() == href);

  const std::string target = u.request_target_url();
  check(target.find('#') == std::string::npos);
  check(href.starts_with(target));

  // The redacted forms lose the user-info (and the query) and nothing else.
  auto redacted = parse_url(u.redacted());
  check(redacted.has_value());
  check(redacted->username().empty() && redacted->password().empty());
  check(redacted->host() == u.host() && redacted->port() == u.port() &&
        redacted->path() == u.path() && redacted->query() == u.query());
  auto bare = parse_url(u.redacted_without_query());
  check(bare.has_value() && !bare->query() && !bare->fragment());
  check(bare->origin() == u.origin() && bare->path() == u.path());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment encoded is unreserved bytes and %XX only, and decodes back.
void check_segment(std::string_view s) {
  const std::string enc = cov::http::percent_encode_segment(s);
  std::string dec;
  for (size_t i = 0; i < enc.size(); ++i) {
    const char c = enc[i];
    if (c == '%') {
      check(i + 2 < enc.size() && hex_value(enc[i + 1]) >= 0 && hex_value(enc[i + 2]) >= 0);
      dec += char(hex_value(enc[i + 1]) * 16 + hex_value(enc[i + 2]));
      i += 2;
    } else {
      check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~');
      dec += c;
    }
  }
  check(dec == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_segment(in);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) {
    if (auto u = parse_url(in)) check_parsed(*u);
    return 0;
  }
  auto base = parse_url(in.substr(0, nl));
  if (!base) return 0;
  check_parsed(*base);
  if (auto u = parse_url(in.substr(nl + 1), &*base)) check_parsed(*u);
  return 0;
}
