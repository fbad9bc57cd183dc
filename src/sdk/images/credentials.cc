/*
 * Gathers the registry logins a Docker client configuration gives access to and renders them as
 * one JSON text. Registry names are listed from one file, then each is resolved on its own,
 * possibly from a different file, by a per-registry helper, a stored entry or the default store.
 * Helpers are child processes held to a time limit. A registry without a usable login is left out,
 * while an unreadable listing or a broken stored entry fails the whole call. Files and children
 * block, so the task version moves the work to the blocking pool.
 */
#include "sdk/images/credentials.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/json/json.h"
#include "base/text.h"

extern char** environ;

namespace cov::sdk::images {

namespace {

// Holds either a token or a username with its password; the code below never fills both.
struct Record {
  std::optional<std::string> username, password, token;
};

// Keeps an unset variable apart from one set to the empty string; callers treat the two
// differently.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// An empty HOME counts as unset here and falls back to the user database.
std::optional<std::string> home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

// The file the registries are listed from.
std::optional<std::string> listing_config() {
  // A directory that is not valid UTF-8, or that has no config.json, is passed over in favour of
  // the home directory.
  if (auto d = env("DOCKER_CONFIG"); d && cov::utf8_lossy(*d) == *d) {
    std::string p = *d + "/config.json";
    if (exists(p)) return p;
  }
  if (auto h = home_dir()) {
    std::string p = *h + "/.docker/config.json";
    if (exists(p)) return p;
  }
  return std::nullopt;
}

// The file each registry is resolved from (no existence check).
std::optional<std::string> resolving_config() {
  // Once set, DOCKER_CONFIG wins even if its file is missing. Registries listed from the home file
  // then resolve to nothing.
  if (auto d = env("DOCKER_CONFIG")) return *d + "/config.json";
  if (auto h = env("HOME")) return *h + "/.docker/config.json";
  return std::nullopt;
}

// Unreadable, malformed, too deeply nested and non-object files all give nullopt. The listing
// turns that into an error, resolve() into "no login".
std::optional<json::Value> read_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str(), {.max_depth = 64});
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The pointer refers into v, so v must outlive its use.
const json::Object* object_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_object() ? &m->as_object() : nullptr;
}

std::string registry_host(std::string_view key) {
  if (key.starts_with("http://"))
    key.remove_prefix(7);
  else if (key.starts_with("https://"))
    key.remove_prefix(8);
  key = key.substr(0, key.find('/'));
  if (key == "docker.io" || key == "registry-1.docker.io") return "index.docker.io";
  return std::string(key);
}

// Runs docker-credential-<helper> get with an argument vector, never a shell.
std::optional<Record> ask_helper(const std::string& helper, const std::string& registry,
                                 std::chrono::milliseconds limit) {
  // A slash would make posix_spawnp take the name as a path instead of searching the PATH, and a
  // NUL would cut the name short.
  if (helper.empty() || helper.find('/') != std::string::npos ||
      helper.find('\0') != std::string::npos)
    return std::nullopt;
  std::string program = "docker-credential-" + helper;
  int in[2], out[2];
  // Close-on-exec leaves the child only the two ends duplicated below. If it inherited the write
  // end of its own input, it would never see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {program.data(), const_cast<char*>("get"), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  // The registry name is short: it fits the pipe without waiting.
  struct sigaction ign {
  }, old{};
  // A helper that exits without reading its input would otherwise raise SIGPIPE here and end this
  // process.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  [[maybe_unused]] ssize_t w = ::write(in[1], registry.data(), registry.size());
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(in[1]);
  std::string answer;
  // One deadline for the whole answer. The time left is worked out again on each round, so a
  // helper that trickles output cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the time ran out, so the child is killed; on a poll error the child's exit status
    // decides instead.
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buf, static_cast<std::size_t>(got));
    // Above 1 MiB the answer is treated like a timeout, so that the child is killed instead of
    // waited for.
    if (answer.size() > (1 << 20)) {
      timed_out = true;  // no helper answers with this much
      break;
    }
  }
  ::close(out[0]);
  // The kill must precede the wait, or a hanging helper would hold this thread. The wait then
  // reaps the child so no zombie stays.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto v = json::parse(answer, {.ignore_trailing = true, .max_depth = 16});
  if (!v) return std::nullopt;
  const json::Value* user = v->find("Username");
  const json::Value* secret = v->find("Secret");
  if (!user || !secret || !user->is_string() || !secret->is_string()) return std::nullopt;
  Record r;
  // By the helper protocol this user name marks the secret as an identity token.
  if (user->as_string() == "<token>") {
    r.token = secret->as_string();
  } else {
    r.username = user->as_string();
    r.password = secret->as_string();
  }
  return r;
}

struct LoadError {
  std::string text;
};

// The first source that applies decides. A registry named under credHelpers takes its helper's
// answer even when that is nothing, without trying the stored entry or the default store. An error
// is returned only for a stored auth field that cannot be decoded.
cov::expected<std::optional<Record>, LoadError> resolve(const std::string& registry,
                                                        std::chrono::milliseconds limit) {
  auto path = resolving_config();
  if (!path) return std::nullopt;
  auto cfg = read_config(*path);
  if (!cfg) return std::nullopt;
  if (const json::Object* helpers = object_at(*cfg, "credHelpers")) {
    if (const json::Value* h = helpers->find(registry);
        h && h->is_string() && !h->as_string().empty())
      return ask_helper(h->as_string(), registry, limit);
  }
  if (const json::Object* auths = object_at(*cfg, "auths")) {
    const json::Value* entry = auths->find(registry);
    if (!entry) {
      std::string host = registry_host(registry);
      // Without an exact key, the first entry with the same host is taken.
      for (const auto& m : *auths)
        if (registry_host(m.key) == host) {
          entry = &m.value;
          break;
        }
    }
    if (entry && entry->is_object()) {
      // Checked before auth, so an entry with both uses the token and its auth field is not even
      // decoded.
      if (const json::Value* t = entry->find("identitytoken"); t && t->is_string())
        return Record{std::nullopt, std::nullopt, t->as_string()};
      if (const json::Value* a = entry->find("auth"); a && a->is_string()) {
        auto raw = cov::base64_decode(a->as_string());
        // The decoder's own text quotes a byte of the secret: name the registry instead.
        if (!raw)
          return cov::unexpected(LoadError{"Invalid base64 in auth field: the entry of " +
                                           registry + " is not base64"});
        if (cov::utf8_lossy(*raw) != *raw)
          return cov::unexpected(
              LoadError{"Auth field is not valid UTF-8: the entry of " + registry});
        // Only the first colon splits: "user:pa:ss" is user "user" with password "pa:ss". With no
        // colon the lookup goes on to the default store.
        std::size_t colon = raw->find(':');
        if (colon != std::string::npos)
          return Record{raw->substr(0, colon), raw->substr(colon + 1), std::nullopt};
      }
    }
  }
  if (const json::Value* store = cfg->find("credsStore");
      store && store->is_string() && !store->as_string().empty())
    return ask_helper(store->as_string(), registry, limit);
  return std::nullopt;
}

}  // namespace

BuildResult<std::optional<std::string>> read_registry_credentials(
    std::chrono::milliseconds helper_limit) {
  auto fail = [](const std::string& t) {
    return cov::unexpected(ImageBuildError::failed("Failed to load Docker config: " + t));
  };
  auto path = listing_config();
  // No configuration at all is a success without a value, not an error.
  if (!path) return std::nullopt;
  auto cfg = read_config(*path);
  if (!cfg) return fail("Failed to parse Docker configuration file '" + *path + "'");
  std::vector<std::string> registries;
  for (const char* key : {"auths", "credHelpers"})
    if (const json::Object* o = object_at(*cfg, key))
      for (const auto& m : *o) registries.push_back(m.key);
  std::map<std::string, Record> records;
  for (const auto& reg : registries) {
    // A registry may be listed in both sections; once it has a record, its helper is not run
    // again.
    if (records.count(reg)) continue;
    auto r = resolve(reg, helper_limit);
    if (!r) return fail(r.error().text);
    if (*r) records.emplace(reg, std::move(**r));
  }
  if (records.empty()) return std::nullopt;
  json::Object auths;
  // The map is sorted by registry name, so equal logins give equal text whatever the order in the
  // file.
  for (auto& [reg, rec] : records) {
    json::Object entry;
    if (rec.token) entry.set("identitytoken", *rec.token);
    if (rec.username && rec.password)
      entry.set("auth", cov::base64_encode(*rec.username + ":" + *rec.password));
    if (!entry.empty()) auths.set(reg, std::move(entry));
  }
  return json::write(json::Value(json::Object{{"auths", std::move(auths)}}));
}

rt::Task<BuildResult<std::optional<std::string>>> load_registry_credentials() {
  co_return co_await rt::Runtime::get().blocking([] { return read_registry_credentials(); });
}

}  // namespace cov::sdk::images
