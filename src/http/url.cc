#include "http/url.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"

namespace cov::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hex_val(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set s) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (s) {
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view in, Set s) {
  for (unsigned char c : in) {
    if (in_set(c, s)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += char(hex_val(in[i + 1]) * 16 + hex_val(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// One IPv4 part: decimal, 0x hex or 0-prefixed octal. nullopt when invalid.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_val(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * radix + d;
    if (v > (uint64_t(1) << 40)) v = uint64_t(1) << 40;  // saturate: already too large
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return ipv4_number(last).has_value();
}

cov::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return cov::unexpected(UrlError{"invalid IPv4 address"});
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return cov::unexpected(UrlError{"invalid IPv4 address"});
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return cov::unexpected(UrlError{"invalid IPv4 address"});
  if (nums.back() >= (uint64_t(1) << (8 * (5 - nums.size()))))
    return cov::unexpected(UrlError{"invalid IPv4 address"});
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

cov::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  auto fail = [] { return cov::unexpected(UrlError{"invalid IPv6 address"}); };
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? (unsigned char)in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_val(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) == -1 || !is_digit(at(p))) return fail();
        while (at(p) != -1 && is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return fail();
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return fail();
          ++p;
        }
        a[piece] = uint16_t(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    a[piece++] = uint16_t(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + 8, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

cov::expected<std::string, UrlError> parse_host(std::string_view in) {
  if (in.empty()) return cov::unexpected(UrlError{"empty host"});
  if (in.front() == '[') {
    if (in.back() != ']') return cov::unexpected(UrlError{"invalid IPv6 address"});
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  std::string domain = percent_decode(in);
  for (char& c : domain) {
    unsigned char u = c;
    // Internationalised names would need IDNA mapping; they are refused.
    if (u >= 0x80) return cov::unexpected(UrlError{"non-ASCII host"});
    if (u <= 0x20 || u == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return cov::unexpected(UrlError{"forbidden host code point"});
    c = ascii_lower(c);
  }
  if (domain.empty()) return cov::unexpected(UrlError{"empty host"});
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l(s);
  for (char& c : l) c = ascii_lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Appends the path segments of `in` (the text between authority and "?"/"#").
void parse_path(std::vector<std::string>& path, std::string_view in) {
  size_t i = 0;
  // The leading slash (or backslash) only starts the path.
  if (!in.empty() && (in[0] == '/' || in[0] == '\\')) i = 1;
  std::string buf;
  for (;; ++i) {
    bool end = i >= in.size();
    if (end || in[i] == '/' || in[i] == '\\') {
      if (is_double_dot(buf)) {
        if (!path.empty()) path.pop_back();
        if (end) path.emplace_back();
      } else if (is_single_dot(buf)) {
        if (end) path.emplace_back();
      } else {
        path.push_back(std::move(buf));
      }
      buf.clear();
      if (end) break;
    } else {
      encode_into(buf, in.substr(i, 1), Set::Path);
    }
  }
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

}  // namespace

uint16_t Url::effective_port() const { return port_ ? *port_ : default_port(scheme_); }

std::string Url::path() const {
  std::string out;
  for (auto& s : path_) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) out += ":" + password_;
    out += '@';
  }
  out += host_;
  if (port_) out += ":" + std::to_string(*port_);
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::redacted() const {
  Url u = *this;
  u.clear_userinfo();
  return u.href();
}

std::string Url::redacted_without_query() const {
  Url u = *this;
  u.clear_userinfo();
  u.query_.reset();
  u.fragment_.reset();
  return u.href();
}

std::string Url::request_target_url() const {
  Url u = *this;
  u.fragment_.reset();
  return u.href();
}

cov::expected<Url, UrlError> parse_url(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && (unsigned char)raw.front() <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && (unsigned char)raw.back() <= 0x20) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url url;
  std::string_view rest = in;
  bool has_scheme = false;
  if (!rest.empty() && is_alpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.'))
      ++i;
    if (i < rest.size() && rest[i] == ':') {
      has_scheme = true;
      for (size_t k = 0; k < i; ++k) url.scheme_ += ascii_lower(rest[k]);
      rest.remove_prefix(i + 1);
    }
  }
  if (has_scheme && url.scheme_ != "http" && url.scheme_ != "https")
    return cov::unexpected(UrlError{"unsupported scheme"});
  if (!has_scheme && !base) return cov::unexpected(UrlError{"relative URL without a base"});

  bool authority = false;
  if (has_scheme && !(base && base->scheme_ == url.scheme_)) {
    authority = true;  // special authority slashes: any number of slashes is skipped
  } else {
    if (!has_scheme) url.scheme_ = base->scheme_;
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) authority = true;
  }

  if (authority) {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    size_t end = rest.find_first_of("/\\?#");
    std::string_view auth = rest.substr(0, end);
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
    size_t at = auth.rfind('@');
    if (at != auth.npos) {
      auto info = auth.substr(0, at);
      size_t colon = info.find(':');
      encode_into(url.username_, info.substr(0, colon), Set::Userinfo);
      if (colon != info.npos) encode_into(url.password_, info.substr(colon + 1), Set::Userinfo);
      auth.remove_prefix(at + 1);
    }
    // The port starts at the last ":" outside brackets.
    std::string_view host = auth, port;
    bool brackets = false;
    for (size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') brackets = true;
      if (auth[i] == ']') brackets = false;
      if (auth[i] == ':' && !brackets) {
        host = auth.substr(0, i);
        port = auth.substr(i + 1);
        break;
      }
    }
    auto h = parse_host(host);
    if (!h) return cov::unexpected(h.error());
    url.host_ = std::move(*h);
    if (!port.empty()) {
      uint32_t v = 0;
      for (char c : port) {
        if (!is_digit(c)) return cov::unexpected(UrlError{"invalid port"});
        v = v * 10 + (c - '0');
        if (v > 65535) return cov::unexpected(UrlError{"invalid port"});
      }
      if (v != default_port(url.scheme_)) url.port_ = uint16_t(v);
    }
  } else {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.port_ = base->port_;
    if (rest.empty() || rest[0] == '?' || rest[0] == '#') {
      url.path_ = base->path_;
      if (rest.empty() || rest[0] == '#') url.query_ = base->query_;
    } else if (!is_slash(rest[0])) {
      url.path_ = base->path_;
      if (!url.path_.empty()) url.path_.pop_back();
      // The relative text continues the copied path as if a slash led it.
      size_t end = rest.find_first_of("?#");
      std::string joined = "/" + std::string(rest.substr(0, end));
      parse_path(url.path_, joined);
      rest = end == rest.npos ? std::string_view() : rest.substr(end);
    }
  }

  if (url.path_.empty() || (!rest.empty() && rest[0] != '?' && rest[0] != '#')) {
    size_t end = rest.find_first_of("?#");
    if (!rest.empty() && rest[0] != '?' && rest[0] != '#') {
      url.path_.clear();
      parse_path(url.path_, rest.substr(0, end));
      rest = end == rest.npos ? std::string_view() : rest.substr(end);
    }
    if (url.path_.empty()) url.path_.emplace_back();
  }
  if (!rest.empty() && rest[0] == '?') {
    size_t end = rest.find('#');
    std::string q;
    encode_into(q, rest.substr(1, end == rest.npos ? rest.npos : end - 1), Set::SpecialQuery);
    url.query_ = std::move(q);
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest[0] == '#') {
    std::string f;
    encode_into(f, rest.substr(1), Set::Fragment);
    url.fragment_ = std::move(f);
  }
  return url;
}

std::string percent_encode_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto enc = [&](std::string_view s) {
    for (unsigned char c : s) {
      if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += char(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    enc(pairs[i].first);
    out += '=';
    enc(pairs[i].second);
  }
  return out;
}

}  // namespace cov::http
