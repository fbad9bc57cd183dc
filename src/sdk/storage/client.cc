// The storage client's state, the repository request builder, credentials
// and the storage project, and the text rules of names, paths and selectors.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "base/base64.h"
#include "base/json/texts.h"
#include "base/text.h"
#include "http/url.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::storage {

// Used by repository_base_url when the API URL does not parse, has no host, or has a host that is
// neither local nor starts with "api.".
const std::string_view kDefaultRepositoryUrl = "https://git.covalmeric.com";

namespace {

// One code point from valid-or-not UTF-8; a stray byte stands for itself.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // Bytes are read as unsigned because plain char may be signed, and a lead byte such as 0xC3
  // would then compare as negative.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::uint32_t c = b(i);
  std::size_t left = s.size() - i;
  // The longest form is tested first, since a four-byte lead also passes the lower bounds that
  // follow. The length tests keep reads inside the text, and i moves by at least one, so loops
  // over a name end. The caller must pass i below the size.
  if (c >= 0xF0 && left >= 4) {
    c = ((c & 0x07) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
        (b(i + 3) & 0x3Fu);
    i += 4;
  } else if (c >= 0xE0 && left >= 3) {
    // For example, the bytes E3 80 80 give 3 << 12, which is 0x3000, the ideographic space that
    // is_white_space recognizes.
    c = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    i += 3;
  } else if (c >= 0xC0 && left >= 2) {
    c = ((c & 0x1F) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
  } else {
    i += 1;
  }
  return c;
}

// Unicode's White_Space property.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool refused_in_repo_name(std::uint32_t c) {
  // Besides the separators and white space this covers the control ranges: up to 0x1F, and 0x7F to
  // 0x9F.
  return c == '/' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_white_space(c);
}

// Joins the two with a colon before encoding: user "a" and token "b" become "a:b" and then "Basic
// YTpi".
std::string basic_authorization(std::string_view user, std::string_view token) {
  std::string pair;
  pair.reserve(user.size() + 1 + token.size());
  pair += user;
  pair += ':';
  pair += token;
  return "Basic " + base64_encode(pair);
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A variable set to empty text still counts as set; only an absent or badly encoded one gives
// nullopt.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // Only valid UTF-8 counts as set.
  if (utf8_lossy(s) != s) return std::nullopt;
  return s;
}

}  // namespace

// ---- Client state ------------------------------------------------------------

std::string repository_base_url(std::string_view api_url) {
  std::string out;
  auto url = http::parse_url(api_url);
  if (!url || url->host().empty()) {
    out = kDefaultRepositoryUrl;
  } else if (url->host() == "localhost" || url->host() == "127.0.0.1") {
    // A local service answers repository requests at the API address itself, so the URL is kept
    // with its port and path.
    out = api_url;
  } else if (url->host().size() >= 4 && url->host().starts_with("api.")) {
    // Swaps the leading "api." for "git.", so the host api.test becomes git.test under the same
    // scheme.
    out = fmt::format("{}://git.{}", url->scheme(), url->host().substr(4));
  } else {
    out = kDefaultRepositoryUrl;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  // The request builders add their own slash after this base, so trailing ones have been stripped
  // to avoid doubling it.
  return out;
}

// The repository transport is separate from the platform client, and credentials are added to each
// request later. The credential cache and the project sit behind a shared pointer, so copies of
// the returned client share them.
Result<ArtifactStorageClient> new_artifact_storage_client(SdkClient platform_client,
                                                          std::string_view api_url) {
  auto repo_http = build_transport_client({}, std::string(kDefaultUserAgent), std::nullopt);
  if (!repo_http) return cov::unexpected(std::move(repo_http.error()));
  return ArtifactStorageClient{std::move(platform_client), repository_base_url(api_url),
                               std::move(*repo_http), std::make_shared<SharedStorageState>()};
}

// ---- Requests ----------------------------------------------------------------

Result<void> check_repo_name(std::string_view name) {
  if (name.empty()) {
    return cov::unexpected(SdkError::client_error(
        "repository name is empty (the first argument of `cv git push` is the repo, not the "
        "branch)"));
  }
  // The limit counts bytes, not characters: 256 two-byte letters just fit.
  if (name.size() > 512) {
    return cov::unexpected(SdkError::client_error(
        fmt::format("repository name is {} bytes; the limit is 512", name.size())));
  }
  // Dot names pass the character test below, so they are caught here; in a URL they would act as
  // path steps.
  bool refused = name == "." || name == "..";
  for (std::size_t i = 0; !refused && i < name.size();) {
    refused = refused_in_repo_name(next_code_point(name, i));
  }
  if (refused) {
    return cov::unexpected(SdkError::client_error(fmt::format(
        "repository name {} contains a path separator, whitespace, or control character",
        json::quoted_form(name))));
  }
  return {};
}

// The error text is built in a callback, so formatting and quoting cost nothing unless
// path_segment asks for it.
Result<std::string> segment(std::string_view what, std::string_view value) {
  return path_segment(value, [&] {
    return fmt::format("{} {} cannot be used as a path segment", what, json::quoted_form(value));
  });
}

StorageRequest build_storage_request(const ArtifactStorageClient&, http::Method method,
                                     std::string url, std::string_view git_username,
                                     std::string_view token) {
  TraceParent trace = new_traceparent();
  RequestBuilder builder(method, std::move(url));
  builder.header("Authorization", basic_authorization(git_username, token));
  // Only the header value is moved out of trace; the trace id is a separate member and goes back
  // to the caller beside the builder.
  builder.header("traceparent", std::move(trace.value));
  return StorageRequest{std::move(builder), std::move(trace.trace_id)};
}

Result<StorageRequest> build_repo_request(const ArtifactStorageClient& c, http::Method method,
                                          std::string_view project, std::string_view repo,
                                          std::optional<std::string_view> subpath,
                                          std::string_view git_username, std::string_view token) {
  // The name is checked before a URL is formed, so a refused name never reaches the encoding step.
  if (auto ok = check_repo_name(repo); !ok) return cov::unexpected(std::move(ok.error()));
  std::string url =
      fmt::format("{}/project/{}/repos/{}", c.repo_base_url, http::percent_encode_segment(project),
                  http::percent_encode_segment(repo));
  if (subpath) {
    url += '/';
    // The subpath is appended as given. The caller must have escaped it already and must leave out
    // a leading slash.
    url += *subpath;
  }
  return build_storage_request(c, method, std::move(url), git_username, token);
}

// The git address has the project and repository directly under the base, without the fixed words
// that build_repo_request puts between them. The name is only escaped here, not checked.
std::string git_repo_url(const ArtifactStorageClient& c, std::string_view project,
                         std::string_view repo) {
  return fmt::format("{}/{}/{}", c.repo_base_url, http::percent_encode_segment(project),
                     http::percent_encode_segment(repo));
}

// ---- Credentials -------------------------------------------------------------

std::optional<GitCredential> env_git_credential() {
  // The token alone decides whether the environment supplies a credential. A missing user name is
  // filled with the placeholder, while a user name without a token is ignored.
  auto token = env_text("COVALMERIC_GIT_TOKEN");
  if (!token) return std::nullopt;
  auto user = env_text("COVALMERIC_GIT_USERNAME");
  return GitCredential{std::move(*token),
                       "bearer",
                       "",
                       user ? std::move(*user) : std::string(kPlaceholderGitUsername),
                       "*",
                       {}};
}

// Returns milliseconds since the Unix epoch, or nullopt for text that does not match in full. The
// helpers share the position i: digits() and expect() advance it only when they succeed.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](auto pred) {
    if (i >= s.size() || !pred(s[i])) return false;
    ++i;
    return true;
  };
  auto is = [](char want) { return [want](char ch) { return ch == want; }; };
  auto year = digits(4);
  if (!year || !expect(is('-'))) return std::nullopt;
  auto month = digits(2);
  if (!month || !expect(is('-'))) return std::nullopt;
  auto day = digits(2);
  if (!day || !expect([](char ch) { return ch == 'T' || ch == 't' || ch == ' '; })) {
    return std::nullopt;
  }
  auto hour = digits(2);
  if (!hour || !expect(is(':'))) return std::nullopt;
  auto minute = digits(2);
  if (!minute || !expect(is(':'))) return std::nullopt;
  auto second = digits(2);
  if (!second) return std::nullopt;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The scale runs 100, 10, 1 and then 0, so digits past the third are read but add nothing:
    // ".1239" gives 100 + 20 + 3 = 123.
    std::size_t start = i, scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      millis += (s[i] - '0') * static_cast<std::int64_t>(scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  // The branch is empty because expect() has already consumed the letter and the offset stays
  // zero.
  if (expect([](char ch) { return ch == 'Z' || ch == 'z'; })) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = digits(2);
    if (!oh || !expect(is(':'))) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign is kept apart from the hours so that "-00:30" still gives -30 and not 30.
    offset_min = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The month has to be checked before it is used as an index into kDays.
  if (*month < 1 || *month > 12) return std::nullopt;
  int month_days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  // Second 60 is accepted for leap seconds; the sum below turns 23:59:60 into midnight of the next
  // day.
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian).
  int y = *year - (*month <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day at the end, and grouped in eras of 400
  // years. The adjustment for negative y makes the division round down: January of year 0 has y =
  // -1 and falls in era -1.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int mp = (*month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + *day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Checked with 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080
  // - 719468 gives day 0.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  // The offset is subtracted because local time runs ahead of UTC when it is positive: 01:00+01:00
  // is 00:00 UTC.
  std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_min * 60;
  return secs * 1000 + millis;
}

// Requires more than 30 seconds of remaining life, so a credential does not run out while a
// request is using it. With now_ms at 1000000, an expiry of 1030000 is stale and 1030001 is fresh.
// An expiry that cannot be parsed counts as stale.
bool credential_is_fresh(std::string_view expires_at, std::int64_t now_ms) {
  auto at = parse_rfc3339_millis(expires_at);
  return at && *at > now_ms + 30000;
}

bool credential_is_fresh(std::string_view expires_at) {
  return credential_is_fresh(expires_at, now_millis());
}

// Asks the platform each time without looking at the cache; project_credential and repo_credential
// do that first. Without a repo the body is an empty object, otherwise it names the one
// repository.
Task<GitCredential> fetch_storage_credential(const ArtifactStorageClient& c,
                                             std::optional<std::string> repo) {
  RequestBuilder b =
      build_request(c.platform_client, http::Method::Post, "/artifact-storage/v1/token");
  std::string body = "{}";
  if (repo) {
    body = "{\"repo\":";
    // Written by the JSON writer so that quotes and backslashes in the name are escaped.
    json::write_string(body, *repo);
    body += '}';
  }
  b.json(std::move(body));
  auto request = b.build();
  if (!request) co_return cov::unexpected(std::move(request.error()));
  // Decoded as every platform answer is: text after the credential's value
  // is not examined (unlike the repository service's answers).
  auto reply = co_await send_json_request<GitCredential>(c.platform_client, std::move(*request));
  if (!reply) co_return cov::unexpected(std::move(reply.error()));
  co_return std::move(reply->value);
}

namespace {

// Keys by value: a reference to a temporary of the caller's co_await
// expression is not safe with every compiler.
rt::Task<std::optional<GitCredential>> cached(const ArtifactStorageClient& c, CredentialKey key,
                                              std::optional<CredentialKey> wildcard) {
  // The lock is held until the entry has been copied into the result. Stale entries are passed
  // over, not erased.
  auto guard = co_await c.shared->cache_mu.lock();
  auto& cache = c.shared->cache;
  if (auto it = cache.find(key); it != cache.end() && credential_is_fresh(it->second.expiresAt)) {
    co_return it->second;
  }
  if (wildcard) {
    // The project-wide entry serves a single repository only if its pattern is "*", that is, if it
    // was issued for all of them.
    if (auto it = cache.find(*wildcard); it != cache.end() && it->second.repoPattern == "*" &&
                                         credential_is_fresh(it->second.expiresAt)) {
      co_return it->second;
    }
  }
  co_return std::nullopt;
}

rt::Task<void> store_if_fresh(const ArtifactStorageClient& c, CredentialKey key,
                              const GitCredential& cred) {
  // A credential about to expire is not cached, since cached() would pass over it anyway; the
  // caller still gets to use it.
  if (!credential_is_fresh(cred.expiresAt)) co_return;
  auto guard = co_await c.shared->cache_mu.lock();
  // Overwrites, because a stale entry may still sit under the same key.
  c.shared->cache.insert_or_assign(std::move(key), cred);
}

}  // namespace

// Tries the environment, then the cache, then the platform. The cache lock is not held during the
// fetch, so two callers that miss together may both fetch, and the later store wins.
Task<GitCredential> project_credential(const ArtifactStorageClient& c, std::string project) {
  if (auto env = env_git_credential()) co_return std::move(*env);
  CredentialKey key{std::move(project), std::nullopt};
  std::optional<CredentialKey> no_wildcard;
  if (auto hit = co_await cached(c, key, no_wildcard)) co_return std::move(*hit);
  std::optional<std::string> no_repo;
  auto fetched = co_await fetch_storage_credential(c, no_repo);
  if (!fetched) co_return cov::unexpected(std::move(fetched.error()));
  co_await store_if_fresh(c, std::move(key), *fetched);
  co_return std::move(*fetched);
}

// Like project_credential, but a cached credential for the whole project is accepted when none is
// cached for the repository. A fetched one is scoped to the repository and stored under that key.
Task<GitCredential> repo_credential(const ArtifactStorageClient& c, std::string project,
                                    std::string repo) {
  if (auto env = env_git_credential()) co_return std::move(*env);
  CredentialKey key{project, repo};
  std::optional<CredentialKey> whole_project = CredentialKey{std::move(project), std::nullopt};
  if (auto hit = co_await cached(c, key, std::move(whole_project))) co_return std::move(*hit);
  std::optional<std::string> scoped = std::move(repo);
  auto fetched = co_await fetch_storage_credential(c, std::move(scoped));
  if (!fetched) co_return cov::unexpected(std::move(fetched.error()));
  co_await store_if_fresh(c, std::move(key), *fetched);
  co_return std::move(*fetched);
}

Result<std::string> project_from_token(std::string_view token) {
  auto invalid = [] {
    return cov::unexpected(
        SdkError::client_error("Artifact Storage returned an invalid credential"));
  };
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return invalid();
  std::string_view rest = token.substr(dot + 1);
  // The payload lies between the first and second dots. If there is no second dot, find() gives
  // npos and the rest of the token is taken.
  std::string_view payload = rest.substr(0, rest.find('.'));
  if (payload.empty()) return invalid();
  auto bytes = base64url_decode(payload);
  if (!bytes) return invalid();
  // Anything after the JSON value makes the payload invalid.
  auto value = json::parse(*bytes, json::ReadOptions{.ignore_trailing = false, .max_depth = 128});
  if (!value) return invalid();
  if (value->is_object()) {
    if (const json::Value* iss = value->as_object().find("iss"); iss && iss->is_string()) {
      const std::string& text = iss->as_string();
      // The project becomes a path segment of every request.
      if (text == "." || text == "..") return invalid();
      for (std::size_t i = 0; i < text.size();) {
        // One character that is not white space is enough, and the text is returned unchanged.
        // Empty or blank text falls through to the error below.
        if (!is_white_space(next_code_point(text, i))) return text;
      }
    }
  }
  return cov::unexpected(
      SdkError::client_error("Artifact Storage credential did not contain an authorized project"));
}

// Resolves the project once and remembers it for all copies of the client. A failure stores
// nothing, so the next call tries again.
Task<std::string> resolve_storage_project(const ArtifactStorageClient& c) {
  auto& shared = *c.shared;
  auto current = [&]() -> std::optional<std::string> {
    // This plain mutex is held only for the copy and never across a co_await; project_init is the
    // lock that may be held while waiting.
    std::lock_guard l(shared.project_mu);
    return shared.project;
  };
  if (auto p = current()) co_return std::move(*p);
  auto guard = co_await shared.project_init.lock();
  // Looks again, because another caller may have set the project while this one waited for the
  // lock.
  if (auto p = current()) co_return std::move(*p);
  std::optional<GitCredential> cred = env_git_credential();
  if (!cred) {
    std::optional<std::string> no_repo;
    auto fetched = co_await fetch_storage_credential(c, no_repo);
    if (!fetched) co_return cov::unexpected(std::move(fetched.error()));
    cred = std::move(*fetched);
  }
  auto project = project_from_token(cred->token);
  if (!project) co_return cov::unexpected(std::move(project.error()));
  CredentialKey key{*project, std::nullopt};
  // Keeps the credential under the key that project_credential looks up, which can save that call
  // a second fetch.
  co_await store_if_fresh(c, std::move(key), *cred);
  {
    std::lock_guard l(shared.project_mu);
    shared.project = *project;
  }
  co_return std::move(*project);
}

// ---- Listings and native paths -----------------------------------------------

Result<std::string> check_page_cursor(std::set<std::string>& seen, std::string cursor,
                                      std::string_view label) {
  // A cursor seen before would make the listing go round forever. The caller keeps the set across
  // pages: "a", "b", "a" fails on the third.
  if (cursor.empty() || !seen.insert(cursor).second) {
    return cov::unexpected(SdkError::client_error(
        fmt::format("{} returned an empty or repeated pagination cursor", label)));
  }
  return cursor;
}

Result<void> check_native_path(std::string_view path) {
  auto bad = [&] {
    return cov::unexpected(
        SdkError::client_error("invalid native filesystem path " + json::quoted_form(path)));
  };
  // Native paths are relative, so a slash at either end is refused.
  if (path.empty() || path.front() == '/' || path.back() == '/') return bad();
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return bad();
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty part comes from a doubled slash, as in "a//b". Dot parts are refused because they
    // would step through the tree, and a colon is refused anywhere.
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) {
      return bad();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

bool names_main_head(std::string_view ref) {
  return ref.empty() || ref == "main" || ref == "refs/heads/main";
}

Result<std::optional<std::string>> parse_snapshot_selector(std::string_view selector) {
  // The head is a success without an id, which callers must tell apart from an error.
  if (names_main_head(selector)) return std::optional<std::string>{};
  bool hex = selector.size() == 64;
  // Both letter cases are accepted, and the id is returned as written, without changing its case.
  for (char ch : selector) {
    hex = hex && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'));
  }
  if (hex) return std::optional<std::string>{std::string(selector)};
  return cov::unexpected(SdkError::client_error(
      "native filesystems support the current head or a 64-character snapshot id, not " +
      json::quoted_form(selector)));
}

}  // namespace cov::sdk::storage
