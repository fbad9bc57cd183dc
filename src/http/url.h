// URL parsing and serialisation by the WHATWG rules for the schemes this
// client speaks (http, https), plus the percent and form encoders requests use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace cov::http {

struct UrlError {
  std::string message;
};

class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised host: a lower-cased domain, dotted IPv4 or bracketed IPv6.
  const std::string& host() const { return host_; }
  // Absent when the URL uses its scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  std::uint16_t effective_port() const;
  // Serialised path, always starting with "/".
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  std::string href() const;
  std::string origin() const;
  // href without user-info.
  std::string redacted() const;
  // href without user-info, query and fragment.
  std::string redacted_without_query() const;
  // What goes on the wire: href without the fragment.
  std::string request_target_url() const;

  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }
  void clear_userinfo() {
    username_.clear();
    password_.clear();
  }

  friend cov::expected<Url, UrlError> parse_url(std::string_view input, const Url* base);

 private:
  std::string scheme_, username_, password_, host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> query_, fragment_;
};

// Parses `input` (resolved against `base` when given) like `new URL(input, base)`.
// Only http and https are accepted.
cov::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// Letters, digits and "-._~" are kept; every other byte becomes %XX (upper case).
std::string percent_encode_segment(std::string_view s);

// The application/x-www-form-urlencoded serialisation URLSearchParams gives.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace cov::http
