/*
 * Picks the proxy URL of a sandbox and turns it into the endpoint a data-plane client is made
 * from. connect_sandbox_proxy runs the steps in order: the URL from the sandbox record is
 * preferred to the environment override, blank values are passed over, and the chosen text is
 * parsed and treated as local or remote. A local proxy keeps its URL text and gets a host header
 * value naming the sandbox; a remote one keeps only its origin. new_sandbox_proxy_client stands
 * apart from that path and rebuilds a client from the headers of an existing one.
 */
#include "sdk/proxy/endpoint.h"

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "http/url.h"
#include "sdk/proxy/proxy.h"

namespace cov::sdk::proxy {
namespace {

// One code point decoded at `i`; a byte that does not start a complete
// sequence counts as one code point that is no white space.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
  // pass for ASCII.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The lead byte gives the length, for example 3 for 0xE2. A continuation byte (0x80 to 0xBF) or
  // a byte from 0xF8 up gives 0, for no start of a sequence.
  size_t need = c < 0x80 ? 1 : c < 0xC0 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 0;
  // This check must come before b(1) to b(3) are read, as a sequence cut off by the end of the
  // text would be read past it.
  if (need == 0 || i + need > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    // Bytes E2 80 83 give 0x2000 | 0 | 3 = U+2003, an em space.
    return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  // These are code points, not bytes: U+0085 arrives as C2 85, while a lone byte 0x85 decodes to
  // U+FFFD and is kept.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_unicode_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Walks back over continuation bytes (10xxxxxx) to the start of the last code point. For "b"
    // followed by E3 80 80 it stops at E3, decodes U+3000 and cuts all three bytes at once.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    if (!is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  // For a text of nothing but white space begin has reached end, and the result is empty.
  return std::string(s.substr(begin, end - begin));
}

Result<std::string> choose_sandbox_proxy_url(const std::optional<std::string>& sandbox_url,
                                             const std::optional<std::string>& override_url) {
  // The order of this list is the precedence: the override counts only when the sandbox URL is
  // absent or blank.
  for (const auto* candidate : {&sandbox_url, &override_url}) {
    if (!*candidate) continue;
    std::string t = trim_unicode_white_space(**candidate);
    if (!t.empty()) return t;
  }
  return cov::unexpected(SdkError::client_error(
      "server response did not include sandbox_url; refusing to derive a proxy URL"));
}

Result<SandboxProxyEndpoint> derive_sandbox_proxy_endpoint(std::string_view proxy_url,
                                                           std::string_view sandbox_id) {
  auto url = http::parse_url(proxy_url);
  if (!url) {
    return cov::unexpected(SdkError::client_error("invalid proxy url `" + std::string(proxy_url) +
                                                  "`: " + url.error().message));
  }
  if (url->host().empty()) {
    return cov::unexpected(
        SdkError::client_error("proxy url `" + std::string(proxy_url) + "` is missing a host"));
  }
  SandboxProxyEndpoint ep;
  const std::string& host = url->host();
  if (host == "localhost" || host == "127.0.0.1") {
    // Paths are appended to the text as given: a query or a fragment would
    // end up in front of every path.
    if (url->query() || url->fragment()) {
      return cov::unexpected(SdkError::client_error("proxy url `" + std::string(proxy_url) +
                                                    "` must not carry a query or a fragment"));
    }
    // Base paths and user info stay in the text; only trailing slashes go, so that an appended
    // path starting with '/' does not double them.
    std::string_view base = proxy_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    ep.base_url = std::string(base);
    ep.host_header = std::string(sandbox_id) + ".local";
    return ep;
  }
  // An IPv6 host needs brackets, or its colons would run into the one before the port.
  std::string host_text =
      host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
  // Path, query, fragment and user info are left out on purpose of the result: a remote base URL
  // is scheme, host and port.
  ep.base_url = url->scheme() + "://" + host_text;
  if (url->port()) ep.base_url += ":" + std::to_string(*url->port());
  ep.sandbox_id_header = std::string(sandbox_id);
  return ep;
}

Result<SdkClient> new_sandbox_proxy_client(const SdkClient& base, std::string base_url,
                                           std::optional<Duration> request_timeout) {
  // The base client's default headers are exactly its token and scope; they
  // are carried over by rebuilding them, with a fresh HTTP client that has
  // only the given timeout.
  ClientConfig config(std::move(base_url));
  const http::Headers& h = base.default_headers();
  if (auto auth = h.get("Authorization")) {
    std::string_view v = *auth;
    // Drops the seven characters of the scheme prefix to leave the bare token; a value without the
    // prefix is passed on whole.
    if (v.starts_with("Bearer ")) v.remove_prefix(7);
    config.bearer_token = std::string(v);
  }
  if (auto org = h.get("X-Forwarded-Organization-Id")) config.organization_id = std::string(*org);
  if (auto project = h.get("X-Forwarded-Project-Id")) config.project_id = std::string(*project);
  config.user_agent = base.user_agent();
  config.request_timeout = request_timeout;
  return build_sdk_client(std::move(config));
}

std::optional<std::string> sandbox_proxy_url_override() {
  // The temporary string supplies the terminating zero getenv needs and lives until the call is
  // over.
  const char* raw = std::getenv(std::string(kSandboxProxyUrlVariable).c_str());
  // A value that is not valid UTF-8 counts as unset, just like a blank one below.
  if (raw == nullptr || !cov::is_valid_utf8(raw)) return std::nullopt;
  std::string t = trim_unicode_white_space(raw);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<DataPlaneClient> connect_sandbox_proxy(const SdkClient& base, std::string sandbox_id,
                                              const std::optional<std::string>& sandbox_url,
                                              std::optional<std::string> routing_hint) {
  // The variable is read on every call, so a change to it applies to the next connection.
  auto proxy_url = choose_sandbox_proxy_url(sandbox_url, sandbox_proxy_url_override());
  if (!proxy_url) return cov::unexpected(std::move(proxy_url.error()));
  auto ep = derive_sandbox_proxy_endpoint(*proxy_url, sandbox_id);
  if (!ep) return cov::unexpected(std::move(ep.error()));
  // sandbox_id may be moved only now, after the derivation has read it. The id is passed for local
  // and remote proxies alike, and host_header is empty for a remote one.
  return DataPlaneClient{base, std::move(ep->base_url), std::move(ep->host_header),
                         std::move(routing_hint), std::move(sandbox_id)};
}

}  // namespace cov::sdk::proxy
