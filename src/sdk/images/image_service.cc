/*
 * Builds or imports an image through the Image Service and waits until it is published.
 * submit_image_service_build checks the options and makes a client, then either posts an import or
 * pins the parent images, posts the build, uploads the context as a tar and seals it. Both paths
 * end in wait_for_image_service_build, which polls the status while background followers read the
 * builder's output. Followers reach the wait only through a shared LogMailbox, so the caller's
 * sink is called from the wait and not from them. Failures are returned as values, but trouble
 * with the logs is just a warning.
 */
#include "sdk/images/image_service.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/fd.h"
#include "base/text.h"
#include "http/url.h"
#include "runtime/task_set.h"
#include "sdk/images/context.h"
#include "sdk/images/credentials.h"
#include "sdk/images/runner.h"

namespace cov::sdk::images {

using namespace std::chrono_literals;
namespace sbx = sdk::sandboxes;

namespace {

constexpr std::string_view kCasPrefix = "cas-v1:";

// A missing key and a value of another type look the same to the caller: both give nullopt.
std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// Decision 1: every segment of a name, id or reference encoded on its own.
BuildResult<std::string> encoded_path(std::string_view what, std::string_view value) {
  // Slashes in the value stay as path separators, and just the text between them goes through
  // path_segment. The first segment it refuses fails the whole value.
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = value.find('/', at);
    std::string_view seg = value.substr(at, slash == std::string_view::npos ? slash : slash - at);
    auto enc = sbx::path_segment(what, seg);
    if (!enc) return cov::unexpected(ImageBuildError::invalid_input(enc.error().message()));
    // `at` is non-zero from the second segment on, so the separator is written even when the first
    // segment encoded to nothing.
    if (!out.empty() || at) out.push_back('/');
    out += *enc;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// Accepts the characters HTTP allows in a token. A blank or line break would otherwise end up
// inside the request line.
bool valid_method_token(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!(std::isalnum(c) ||
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

// The match is exact and case-sensitive, so "put" gives nullopt and is sent by upload_context as a
// method name of its own.
std::optional<http::Method> method_of(std::string_view m) {
  for (http::Method x : {http::Method::Get, http::Method::Post, http::Method::Put,
                         http::Method::Delete, http::Method::Patch, http::Method::Head})
    if (http::method_name(x) == m) return x;
  return std::nullopt;
}

// `path` and `failure` are taken by value because the coroutine may outlive the caller's
// temporaries. The client is a reference and must live until the task ends.
rt::Task<BuildResult<json::Value>> status_json(const sdk::SdkClient& c, http::Method m,
                                               std::string path, std::string failure) {
  co_return co_await send_for_json(c, sdk::build_request(c, m, path), std::move(failure));
}

}  // namespace

// The environment variable wins if it is valid UTF-8 and something is left after trimming.
// Otherwise the address is derived from `api_url`.
std::string image_service_base_url(std::string_view api_url) {
  if (const char* v = std::getenv(std::string(kImageServiceUrlVariable).c_str())) {
    std::string_view s = v;
    if (cov::utf8_lossy(s) == s) {
      // Blanks and slashes alone leave nothing.
      for (std::string_view before; before != s;) {
        // Trimming one kind of character can expose the other, so both are repeated until nothing
        // changes: "x/ /" becomes "x/ " and then "x".
        before = s;
        s = trim_unicode(s);
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
      }
      if (!s.empty()) return std::string(s);
    }
  }
  while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
  return std::string(api_url) + "/images/v4";
}

// Three outcomes: nullopt for text without the prefix, the bare id for a good reference, and an
// error for a prefixed text with a bad id. The prefix is reserved, so a mistyped id is never
// looked up as a name. Uppercase hex digits are refused too.
BuildResult<std::optional<std::string>> parse_cas_image_reference(std::string_view text) {
  if (!text.starts_with(kCasPrefix)) return std::nullopt;
  std::string_view id = text.substr(kCasPrefix.size());
  bool ok = id.size() == 64;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (ok) return std::string(id);
  return cov::unexpected(ImageBuildError::invalid_input(fmt::format(
      "reference '{}' uses the reserved {} scheme but is not a 64-lowercase-hex image id", text,
      kCasPrefix)));
}

std::string normalize_cas_image_name(std::string_view name) {
  if (!name.starts_with("covalmeric/")) return std::string(name);
  // 11 is the length of the prefix tested above. A rest of "python:3" becomes "cas/python:3" and
  // "castle" becomes "cas/castle", while "cas", "cas/x" and "cas:1" are already in the right form.
  std::string_view rest = name.substr(11);
  if (rest == "cas" || rest.starts_with("cas/") || rest.starts_with("cas:"))
    return std::string(name);
  return "covalmeric/cas/" + std::string(rest);
}

// Gives nullopt when neither value is set, so that the request leaves the field out instead of
// sending an empty object.
BuildResult<std::optional<json::Object>> builder_resources_json(const CommonOptions& o) {
  json::Object r;
  if (o.cpus) {
    // JSON has no way to write infinity or NaN.
    if (!std::isfinite(*o.cpus))
      return cov::unexpected(
          ImageBuildError::invalid_input("builder CPUs must be a finite number"));
    r.set("cpus", *o.cpus);
  }
  if (o.memory_mb) {
    // Checked before the cast below, which would turn a negative number into a huge unsigned one.
    if (*o.memory_mb < 0)
      return cov::unexpected(ImageBuildError::invalid_input("builder memory must not be negative"));
    r.set("memory_mb", static_cast<std::uint64_t>(*o.memory_mb));
  }
  if (r.empty()) return std::nullopt;
  return r;
}

// The answer is only displayed here, so gaps in it are no error: a missing id shows as "-", and
// the builder part is left out unless both numbers have a usable type.
std::string build_accepted_message(const json::Value& answer) {
  std::string id = string_at(answer, "build_id").value_or("-");
  if (const json::Value* r = answer.find("builder_resources"); r && r->is_object()) {
    const json::Value* cpus = r->find("cpus");
    const json::Value* mem = r->find("memory_mb");
    if (cpus && cpus->is_number() && mem && mem->is_u64()) {
      double c = cpus->is_double() ? cpus->as_double()
                 : cpus->is_u64()  ? static_cast<double>(cpus->as_u64())
                                   : static_cast<double>(cpus->as_i64());
      // The shortest digits that read back as the same number, never with an
      // exponent: 1e-7 is 0.0000001, 1e21 has all its zeros, 2 has no ".0".
      char text[400];
      // A double in this form takes fewer than 330 characters, even at its largest or smallest, so
      // the buffer suffices and the error code of the result is not looked at.
      auto written = std::to_chars(text, text + sizeof text, c, std::chars_format::fixed);
      std::string_view ctext(text, written.ptr - text);
      return fmt::format("Build {} accepted (builder: {} CPU, {} MiB)", id, ctext, mem->as_u64());
    }
  }
  return fmt::format("Build {} accepted", id);
}

BuildResult<std::string> image_service_build_id(const json::Value& answer) {
  if (auto id = string_at(answer, "build_id")) return *id;
  return cov::unexpected(
      ImageBuildError::failed("Image Service build response carries no build_id"));
}

// Finds the Dockerfile's path inside the context. If it lies outside, was not given or cannot be
// resolved, the result is the injected path together with the planned text, which the archive
// writer then receives as an extra file.
DockerfileLocation locate_dockerfile_in_context(const DockerfilePlan& plan,
                                                const std::optional<std::string>& dockerfile_path) {
  if (dockerfile_path) {
    char a[PATH_MAX], b[PATH_MAX];
    // Both sides are resolved first, so that links and ".." do not spoil the prefix comparison.
    if (::realpath(dockerfile_path->c_str(), a) && ::realpath(plan.context_dir.c_str(), b)) {
      std::string_view file = a, ctx = b;
      // The slash test stops a sibling with the same beginning: for the context "/w/app",
      // "/w/app/docker/Dockerfile" gives "docker/Dockerfile", but "/w/application/Dockerfile" is
      // outside.
      if (ctx != "/" && file.size() > ctx.size() + 1 && file.starts_with(ctx) &&
          file[ctx.size()] == '/')
        return {cov::utf8_lossy(file.substr(ctx.size() + 1)), std::nullopt};
      // The root already ends in its slash, so one character is cut instead of the context's
      // length plus one.
      if (ctx == "/" && file.size() > 1) return {cov::utf8_lossy(file.substr(1)), std::nullopt};
    }
  }
  return {std::string(kInjectedDockerfilePath), plan.dockerfile_text};
}

// Gives nullopt for a name the service does not know. Other failures are errors, so an outage is
// not mistaken for an unregistered image.
rt::Task<BuildResult<std::optional<std::string>>> lookup_image_service_name(
    const sdk::SdkClient& c, const std::string& name) {
  auto seg = encoded_path("image name", name);
  if (!seg) co_return cov::unexpected(std::move(seg.error()));
  auto resp =
      co_await send_unchecked(c, sdk::build_request(c, http::Method::Get, "/names/" + *seg));
  if (!resp) co_return cov::unexpected(std::move(resp.error()));
  std::uint16_t status = resp->status();
  // 400 counts as unknown as well, so a reference the service will not take as a name is treated
  // like one it does not have.
  if (status == 400 || status == 404) co_return std::nullopt;
  if (!is_2xx(status)) {
    std::string text = co_await read_text_body(std::move(*resp));
    co_return cov::unexpected(ImageBuildError::failed(
        fmt::format("Image Service name lookup for '{}' failed (HTTP {}): {}", name,
                    status_text(status), text)));
  }
  auto v = co_await read_json_body(std::move(*resp));
  if (!v) co_return cov::unexpected(std::move(v.error()));
  if (auto id = string_at(*v, "image_id")) co_return std::optional<std::string>(*id);
  co_return cov::unexpected(ImageBuildError::failed(
      fmt::format("Image Service name lookup for '{}' returned no image_id", name)));
}

// --- the wait and its builder-log followers ----------------------------------------

namespace {

// The one way from followers to the wait: a bounded queue of events and one
// wake-up for the wait (an event, an ended follower, its own timer).
struct LogMailbox {
  // Counts events, not bytes. Warnings offered with `must` may push the queue past it.
  static constexpr std::size_t kCapacity = 256;
  std::mutex mu;
  std::deque<BuildEvent> events;
  bool closed = false;
  // Remembers a wake-up that came while nobody was waiting. Without it, a notify between the
  // wait's last look and its suspension would be lost.
  bool signalled = false;
  std::uint64_t ticked = 0;  // the last timer generation that fired
  // There is room for one waiter, so just one task may wait on a mailbox at a time.
  rt::Waker waiter;
  // Atomic because the wait reads and resets it without taking `mu`.
  std::atomic<std::uint64_t> dropped{0};

  void notify() {
    rt::Waker w;
    {
      std::lock_guard l(mu);
      signalled = true;
      // The waker is moved out under the lock but woken after it is released, since the resumed
      // task takes the same lock.
      w = std::move(waiter);
    }
    w.wake();
  }
  void tick(std::uint64_t gen) {
    {
      std::lock_guard l(mu);
      // The maximum keeps a late timer of an earlier pass from setting the value back.
      ticked = std::max(ticked, gen);
    }
    notify();
  }
  bool ticked_since(std::uint64_t gen) {
    std::lock_guard l(mu);
    return ticked >= gen;
  }
  // A follower's offer; never waits. `must` (a failure warning) is kept even
  // when the queue is full: at most one per follower.
  void offer(BuildEvent e, bool must = false) {
    {
      std::lock_guard l(mu);
      // Without this test a follower that is still ending would fill a queue nobody reads.
      if (closed) return;
      if (events.size() >= kCapacity && !must) {
        ++dropped;
        return;
      }
      events.push_back(std::move(e));
    }
    notify();
  }
  std::deque<BuildEvent> take() {
    std::lock_guard l(mu);
    // The whole queue is swapped out, so the caller can run its sink without holding the lock.
    return std::exchange(events, {});
  }
  // The wait has ended: what is queued and what comes later is discarded.
  void close() {
    std::lock_guard l(mu);
    closed = true;
    events.clear();
  }
};

// Resumes after the next notify() (at once when one came since the last
// wait); cancelled with the task. Only a plain pointer is captured (g++ 12:
// see rt::Task).
rt::Task<void> next_signal(LogMailbox& box) {
  LogMailbox* b = &box;
  co_await rt::suspend([b](rt::Waker w) {
    std::unique_lock l(b->mu);
    // The signal came first: it is used up and the task resumed at once. The lock is released
    // before waking because the code after the suspension takes it again.
    if (b->signalled) {
      b->signalled = false;
      l.unlock();
      w.wake();
      return;
    }
    // Stored under the same lock that notify() takes, so a notify comes either before the test
    // above or after the waker is in place.
    b->waiter = std::move(w);
  });
  std::lock_guard l(box.mu);
  // Clearing this loses nothing. A notifier stores its event or tick before it signals, and
  // pass_until looks at the mailbox again after this returns.
  box.signalled = false;
}

// The last path component, "." and empty ones skipped.
std::string_view last_path_component(std::string_view path) {
  std::string_view last;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view piece = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (!piece.empty() && piece != ".") last = piece;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return last;
}

// Compares just the last component of the command, so the directory the builder was started from
// does not matter. If listing the processes failed, that error is added to the message.
rt::Task<BuildResult<proxy::ProcessInfo>> find_image_builder_process(const DataPlaneClient& c) {
  auto found = co_await find_newest_process(c, [](const proxy::ProcessInfo& p) {
    return last_path_component(p.command) == "cv-image-builder";
  });
  if (found) co_return std::move(*found);
  const auto& list_error = found.error().list_error;
  co_return cov::unexpected(ImageBuildError::failed(
      fmt::format("cv-image-builder process was not found{}",
                  list_error ? " after process-list errors: " + *list_error : std::string())));
}

// Owns everything it uses: the wait may be gone by the time an aborted
// follower unwinds.
rt::Task<void> follow_builder_logs(ConnectionOptions conn, std::string sandbox_id,
                                   std::uint64_t attempt, std::shared_ptr<LogMailbox> box,
                                   BuildEventSink::Room room) {
  // The steps sit in an inner coroutine so that each failure ends up at one place below. `run`
  // refers to this frame, which stays alive because it is awaited here.
  auto run = [&]() -> rt::Task<BuildResult<void>> {
    auto scope = check_build_scope(conn);
    if (!scope) co_return cov::unexpected(std::move(scope.error()));
    auto api = sandbox_client_for_build(*scope);
    if (!api) co_return cov::unexpected(std::move(api.error()));
    // The sandbox record supplies the address and the routing hint that the proxy connection
    // needs.
    auto info = co_await sbx::get_sandbox(*api, sandbox_id);
    if (!info) co_return cov::unexpected(ImageBuildError::sdk(std::move(info.error())));
    auto dp = proxy::connect_sandbox_proxy(api->sandbox_client, sandbox_id, info->value.sandbox_url,
                                           info->value.routing_hint);
    if (!dp) co_return cov::unexpected(ImageBuildError::sdk(std::move(dp.error())));
    auto proc = co_await find_image_builder_process(*dp);
    if (!proc) co_return cov::unexpected(std::move(proc.error()));
    // The stream pauses while the build's receiver is behind; the mailbox
    // drops only what arrives while the wait itself is busy (a status poll).
    BuildEventSink offer([box](BuildEvent e) { box->offer(std::move(e)); }, room);
    auto followed = co_await follow_process_output(*dp, proc->pid, offer);
    if (!followed) co_return cov::unexpected(std::move(followed.error()));
    co_return BuildResult<void>{};
  };
  auto r = co_await run();
  // A failure becomes a warning, because the build can succeed without its logs. `must` gets it
  // through a full queue.
  if (!r)
    box->offer(
        BuildEvent::warning(fmt::format("Could not follow builder logs for attempt {} ({}): {}",
                                        attempt, sandbox_id, r.error().text())),
        true);
}

// Owns its clock and mailbox, so the timer may fire after the pass that started it has ended.
// `gen` then marks it as old.
rt::Task<void> tick_after(std::shared_ptr<rt::Clock> clock, std::chrono::nanoseconds d,
                          std::uint64_t gen, std::shared_ptr<LogMailbox> box) {
  co_await clock->sleep_for(d);
  box->tick(gen);
}

// The wait's side of the mailbox: it starts the followers and timers, hands their events to the
// sink, and ends them. finish() is awaited on the ordinary way out.
class Waiter {
 public:
  explicit Waiter(const BuildEventSink& sink) : sink_(sink) {}
  // A cancelled wait cannot await its tasks: they are cancelled and end on
  // their own, and the closed mailbox drops what they still offer.
  ~Waiter() { box_->close(); }

  void forward() {
    for (auto& e : box_->take()) sink_(std::move(e));
    // The count is read and reset in one step, so a drop is reported once and many drops share one
    // warning.
    if (std::uint64_t n = box_->dropped.exchange(0))
      sink_(BuildEvent::warning(
          fmt::format("Dropped {} builder log events because the CLI could not keep up.", n)));
  }

  // Forwards events until `until` on the runtime's clock, or until no
  // follower runs when `or_idle`.
  rt::Task<void> pass_until(std::chrono::nanoseconds until, bool or_idle) {
    auto clock = rt::clock();
    auto now = clock->now();
    // Time already up: nothing is forwarded or suspended here, so callers call forward()
    // themselves.
    if (now >= until) co_return;
    // A pass that ends early leaves its timer running. With a new number for each pass, that
    // timer's late tick cannot end a later one.
    const std::uint64_t gen = ++gen_;
    timers_.spawn(tick_after(clock, until - now, gen, box_));
    for (;;) {
      // Events are taken before the end conditions are tested, so what is queued when the pass
      // ends still gets through.
      for (auto& e : box_->take()) sink_(std::move(e));
      if (or_idle && followers_.running() == 0) break;
      if (box_->ticked_since(gen)) break;
      co_await next_signal(*box_);
    }
  }

  // Gives the followers up to `d` to end on their own, then stops them. With zero seconds they are
  // stopped at once. The last forward() picks up what they queued before stopping.
  rt::Task<void> drain(std::chrono::seconds d) {
    auto end = rt::clock()->now() + d;
    forward();
    if (followers_.running() > 0 && d.count() > 0) co_await pass_until(end, true);
    co_await followers_.stop();
    forward();
  }

  // Every way out of the wait: nothing it started runs on, nothing queued
  // reaches the sink any more.
  rt::Task<void> finish() {
    // The tasks are stopped before the mailbox closes, so none is running when its queue is
    // cleared.
    co_await followers_.stop();
    co_await timers_.stop();
    box_->close();
  }

  void spawn(const ConnectionOptions& conn, std::string sandbox_id, std::uint64_t attempt) {
    followers_.spawn(
        follow_builder_logs(conn, std::move(sandbox_id), attempt, box_, sink_.room_function()),
        [box = box_] { box->notify(); });
  }

 private:
  // A reference, so the sink must outlive the Waiter.
  const BuildEventSink& sink_;
  // Shared with followers and timers, which can outlast a cancelled wait.
  std::shared_ptr<LogMailbox> box_ = std::make_shared<LogMailbox>();
  rt::TaskSet followers_;
  rt::TaskSet timers_;  // a pass's timer; ended or cancelled by finish()
  std::uint64_t gen_ = 0;
};

// Keeps "no attempt number" apart from attempt 0, which wait_cycles relies on before it starts a
// follower.
std::optional<std::uint64_t> attempt_of(const json::Value& v) {
  const json::Value* a = v.find("attempt_no");
  if (a && a->is_u64()) return a->as_u64();
  return std::nullopt;
}

// Polls until the build succeeds, fails or runs out of time. A failed poll ends the wait with its
// error. A status not handled below is reported and polled again. The value returned on success is
// the published image's record, not the build's status.
rt::Task<BuildResult<json::Value>> wait_cycles(Waiter& w, const sdk::SdkClient& c,
                                               const CommonOptions& options,
                                               const json::Value& answer,
                                               const std::string& image_name,
                                               const BuildEventSink& sink, ServiceTiming timing) {
  auto built = image_service_build_id(answer);
  if (!built) co_return cov::unexpected(std::move(built.error()));
  const std::string& id = *built;
  auto seg = encoded_path("build id", id);
  if (!seg) co_return cov::unexpected(std::move(seg.error()));
  const std::string path = "/builds/" + *seg;
  auto clock = rt::clock();
  const auto deadline = clock->now() + timing.limit;
  // Status and attempt of the last message, so that repeated polls with the same answer stay
  // silent while a new attempt is announced.
  std::string last_key;
  // Pairs of attempt and sandbox that already have a follower. A retry in the same sandbox is a
  // new pair and gets its own.
  std::set<std::pair<std::uint64_t, std::string>> followed;
  for (;;) {
    w.forward();
    auto v = co_await status_json(c, http::Method::Get, path, "build status poll failed");
    if (!v) co_return cov::unexpected(std::move(v.error()));
    std::string status = string_at(*v, "status").value_or("unknown");
    std::uint64_t attempt = attempt_of(*v).value_or(0);
    std::string key = fmt::format("{}/{}", status, attempt);
    if (key != last_key) {
      sink(BuildEvent::status(fmt::format("Build {}: {} (attempt {})", id, status, attempt)));
      last_key = key;
    }
    if (status == "succeeded") {
      // Drained first, so that the remaining log lines reach the sink before the message about
      // publication.
      co_await w.drain(timing.drain);
      auto image = string_at(*v, "image_id");
      if (!image)
        co_return cov::unexpected(
            ImageBuildError::failed(fmt::format("build {} succeeded but reports no image_id", id)));
      auto iseg = encoded_path("image id", *image);
      if (!iseg) co_return cov::unexpected(std::move(iseg.error()));
      auto record = co_await status_json(c, http::Method::Get, "/images/" + *iseg,
                                         "published image lookup failed");
      if (!record) co_return cov::unexpected(std::move(record.error()));
      sink(BuildEvent::status(
          fmt::format("Image '{}' published ({}{})", image_name, kCasPrefix, *image)));
      co_return std::move(*record);
    }
    if (status == "failed") {
      co_await w.drain(timing.drain);
      co_return cov::unexpected(ImageBuildError::failed(fmt::format(
          "build {} failed: {}", id, string_at(*v, "error").value_or("no error recorded"))));
    }
    if (status == "running") {
      auto sandbox = string_at(*v, "builder_sandbox_id");
      // Asked again instead of using `attempt`, where a missing number has become 0. Without a
      // real number no follower starts.
      auto a = attempt_of(*v);
      if (sandbox && a && followed.insert({*a, *sandbox}).second) {
        sink(BuildEvent::status(
            fmt::format("Following Image Service builder logs for attempt {}...", *a)));
        w.spawn(options, *sandbox, *a);
      }
    }
    // Tested after the status, so a build that has finished by the last poll still counts even
    // when the time is up.
    if (clock->now() >= deadline) {
      co_await w.drain(0s);
      co_return cov::unexpected(ImageBuildError::failed(
          fmt::format("build {} did not finish within {}s", id, timing.limit.count())));
    }
    // The pause is cut at the deadline: with a poll interval of 2s and 1s left it lasts 1s, and
    // one last poll follows. Log events keep flowing meanwhile.
    co_await w.pass_until(std::min(clock->now() + timing.poll, deadline), false);
    w.forward();
  }
}

}  // namespace

rt::Task<BuildResult<json::Value>> wait_for_image_service_build(
    const sdk::SdkClient& c, const CommonOptions& options, const json::Value& answer,
    const std::string& image_name, const BuildEventSink& sink, ServiceTiming timing) {
  // The Waiter lives here and not in wait_cycles, so that finish() is awaited after each of its
  // many returns. A cancelled task does not get that far, and the destructor closes the mailbox
  // instead.
  Waiter w(sink);
  auto r = co_await wait_cycles(w, c, options, answer, image_name, sink, timing);
  co_await w.finish();
  co_return r;
}

// --- submission ---------------------------------------------------------------------

namespace {

// One submission as its stages see it: the caller's options and plan, and
// what the first stage checked and loaded.
struct ServiceBuildRequest {
  const CommonOptions& options;
  const DockerfilePlan& plan;
  const BuildEventSink& sink;
  std::uint64_t disk_mb;
  // When this or `credentials` is absent, the field is left out of the request.
  std::optional<json::Object> resources;
  std::optional<std::string> credentials;
  sdk::SdkClient client;
};

// These options have no effect on this route, so they cause one warning that names them and the
// build goes on.
void warn_ignored_options(const CommonOptions& options, const BuildEventSink& sink) {
  std::vector<std::string> ignored;
  if (options.builder_disk_mb) ignored.push_back("builder_disk_mb");
  if (options.docker_compat) ignored.push_back("docker_compat");
  if (!ignored.empty())
    sink(BuildEvent::warning(
        fmt::format("Image Service builds ignore: {}.", fmt::join(ignored, ", "))));
}

BuildResult<std::uint64_t> service_disk_mb(const CommonOptions& options) {
  // The default of 10240 applies when no size is given. An explicit 0 is an error and does not
  // mean the default.
  if (!options.disk_mb) return 10240;
  if (*options.disk_mb == 0)
    return cov::unexpected(
        ImageBuildError::invalid_input("--disk_mb must be greater than zero for CAS image builds"));
  // One MiB is 2^20 bytes, so 2^44 of them make 2^64, the first value that no longer fits in 64
  // bits.
  if (*options.disk_mb >= (std::uint64_t{1} << 44))
    return cov::unexpected(
        ImageBuildError::invalid_input("--disk_mb is too large to convert to bytes"));
  return *options.disk_mb;
}

// Everything checked before the first request: options, local credentials,
// the scope and the service's client.
rt::Task<BuildResult<ServiceBuildRequest>> prepare_service_build(const CommonOptions& options,
                                                                 const DockerfilePlan& plan,
                                                                 const BuildEventSink& sink) {
  // The warning comes first, so the user sees it even if a later check fails.
  warn_ignored_options(options, sink);
  auto disk = service_disk_mb(options);
  if (!disk) co_return cov::unexpected(std::move(disk.error()));
  auto resources = builder_resources_json(options);
  if (!resources) co_return cov::unexpected(std::move(resources.error()));
  auto creds = co_await load_registry_credentials();
  if (!creds) co_return cov::unexpected(std::move(creds.error()));
  // Tells the user that credentials leave the machine, before the request that carries them.
  if (*creds) sink(BuildEvent::status("Forwarding local registry credentials to the build"));
  auto scope = check_build_scope(options);
  if (!scope) co_return cov::unexpected(std::move(scope.error()));
  auto client = client_for(*scope, image_service_base_url(scope->api_url));
  if (!client) co_return cov::unexpected(std::move(client.error()));
  // The values are matched by position, so their order must follow the members of the struct.
  co_return ServiceBuildRequest{
      options, plan, sink, *disk, std::move(*resources), std::move(*creds), std::move(*client)};
}

// `body` completed with what every kind of build carries, then created.
rt::Task<BuildResult<json::Value>> create_image_service_build(const ServiceBuildRequest& req,
                                                              json::Object body) {
  // `body` arrives with the fields of its kind and is a copy owned by this task. The fields added
  // here are the same for imports and Dockerfile builds.
  body.set("disk_mb", req.disk_mb);
  if (req.options.is_public) body.set("image_scope", "global");
  if (req.resources) body.set("builder_resources", *req.resources);
  if (req.credentials) body.set("registry_credentials_json", *req.credentials);
  req.sink(BuildEvent::status("Creating Image Service build..."));
  auto http_req = sdk::build_request(req.client, http::Method::Post, "/builds");
  http_req.json(json::write(json::Value(body)));
  auto v =
      co_await send_for_json(req.client, std::move(http_req), "Image Service rejected the build");
  if (!v) co_return cov::unexpected(std::move(v.error()));
  req.sink(BuildEvent::status(build_accepted_message(*v)));
  co_return std::move(*v);
}

// An import has no context and no parents, so the wait starts as soon as the build is accepted.
// The reference must be set, which submit_image_service_build tests before it calls this.
rt::Task<BuildResult<json::Value>> submit_import(const ServiceBuildRequest& req) {
  json::Object body{{"kind", "import"},
                    {"image_ref", *req.plan.import_image_reference},
                    {"name", req.plan.image_name}};
  auto answer = co_await create_image_service_build(req, std::move(body));
  if (!answer) co_return cov::unexpected(std::move(answer.error()));
  co_return co_await wait_for_image_service_build(req.client, req.options, *answer,
                                                  req.plan.image_name, req.sink);
}

// The base image (unless a stage, scratch or built from arguments) and the
// parents, in the plan's order.
std::vector<std::string> registered_image_candidates(const DockerfilePlan& plan) {
  // The result holds candidates only: whether the service knows them is found out in
  // resolve_registered_image. Parents are appended as the plan lists them, without the filter used
  // for the base image.
  std::vector<std::string> references;
  const std::string& b = plan.base_image;
  // Lowers ASCII letters alone, which is enough to recognise "scratch" in any spelling of case.
  auto lower = [](std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  };
  // A "$" marks a reference whose value is not known yet. One with "@" is skipped as well.
  if (!plan.base_is_stage && lower(b) != "scratch" && b.find_first_of("$@") == std::string::npos)
    references.push_back(b);
  for (const auto& p : plan.parent_images) references.push_back(p);
  return references;
}

// The image id `ref` pins, or nullopt for a reference the service does not
// know and need not.
rt::Task<BuildResult<std::optional<std::string>>> resolve_registered_image(
    const ServiceBuildRequest& req, const std::string& ref) {
  std::string name = normalize_cas_image_name(ref);
  // A reference with the reserved prefix already holds the id, so it needs no lookup. If its id is
  // malformed, the build stops here.
  auto direct = parse_cas_image_reference(ref);
  if (!direct) co_return cov::unexpected(std::move(direct.error()));
  std::optional<std::string> id = *direct;
  if (!id) {
    auto found = co_await lookup_image_service_name(req.client, name);
    if (!found) co_return cov::unexpected(std::move(found.error()));
    if (!*found) {
      // An unchanged name is taken for an ordinary registry image and left unpinned. A name that
      // normalising rewrote was meant for the service, so not finding it is an error.
      if (name == ref) co_return std::nullopt;
      co_return cov::unexpected(ImageBuildError::invalid_input(fmt::format(
          "CAS base image '{}' was not found while resolving Dockerfile reference '{}'. Publish "
          "the CAS base first or use an existing covalmeric/cas image.",
          name, ref)));
    }
    id = *found;
  }
  // Shows the rewritten name too, so the user can see which image a short reference led to.
  if (name != ref)
    req.sink(BuildEvent::status(
        fmt::format("Resolved '{}' through CAS image '{}' to {}{}", ref, name, kCasPrefix, *id)));
  else
    req.sink(BuildEvent::status(
        fmt::format("Resolved '{}' to registered image {}{}", ref, kCasPrefix, *id)));
  co_return id;
}

// The "parents" of the build: every registered image the Dockerfile names,
// at most three.
rt::Task<BuildResult<json::Array>> pin_parent_images(const ServiceBuildRequest& req) {
  std::vector<std::string> pinned;
  json::Array parents;
  // Looked up one after another in the plan's order, and the first error ends the build before
  // anything is created.
  for (const auto& ref : registered_image_candidates(req.plan)) {
    auto id = co_await resolve_registered_image(req, ref);
    if (!id) co_return cov::unexpected(std::move(id.error()));
    if (!*id) continue;
    pinned.push_back(ref);
    // Carries the reference as the Dockerfile writes it, not the normalised name, next to the id
    // it stands for.
    parents.push_back(json::Object{{"image_id", **id}, {"reference", ref}});
  }
  // Counted after the loop, so that unregistered images do not count and the message can list all
  // the pinned ones.
  if (parents.size() > 3)
    co_return cov::unexpected(ImageBuildError::invalid_input(fmt::format(
        "the Dockerfile references {} registered images ({}) but a build may pin at most {}",
        parents.size(), fmt::join(pinned, ", "), 3)));
  co_return parents;
}

// The result of one read: `err` is an errno value, or 0 when `bytes` holds the full amount asked
// for.
struct Piece {
  int err = 0;
  std::string bytes;
};

// Owns its own descriptor: the upload may end, and the archive's file be
// closed, while a read is still on the blocking pool.
rt::Task<void> produce_upload(std::shared_ptr<fs::Fd> own, http::BodyWriter w, std::uint64_t size) {
  const int fd = own->get();
  std::uint64_t sent = 0;
  while (sent < size) {
    // Reads at most 64 KiB at a time: an archive of 150000 bytes goes out as 65536, 65536 and
    // 18928 bytes.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, size - sent));
    // Capturing `own` keeps the descriptor open until the read returns, even if this task is
    // cancelled meanwhile.
    auto read = [own, fd, want, sent] {
      Piece p;
      p.bytes.resize(want);
      std::size_t have = 0;
      while (have < want) {
        // pread takes its own offset. A duplicated descriptor shares its file position with the
        // original, which was moved by writing the archive.
        ssize_t n =
            ::pread(fd, p.bytes.data() + have, want - have, static_cast<off_t>(sent + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Zero bytes before `want` is reached means the file is shorter than the size announced,
          // which is reported as EIO.
          p.err = n < 0 ? errno : EIO;
          break;
        }
        have += static_cast<std::size_t>(n);
      }
      p.bytes.resize(have);
      return p;
    };
    Piece p = co_await rt::Runtime::get().blocking(std::move(read));
    if (p.err) {
      // Marks the body as failed, so the request does not pass off a partial archive as complete.
      w.fail("reading the context archive failed");
      co_return;
    }
    sent += p.bytes.size();
    // False means that no more data is wanted. The task ends quietly, and upload_context learns
    // the outcome from its own send.
    if (!co_await w.write(std::move(p.bytes))) co_return;
  }
  // Reached only after exactly `size` bytes were handed over.
  co_await w.finish();
}

// `method`: any valid method token, as the service wrote it.
rt::Task<BuildResult<void>> upload_context(std::string method, std::string url,
                                           const TempFile& file, std::uint64_t size) {
  // A fresh client: none of this system's headers go to the upload target.
  auto client = http::Client::build(http::ClientOptions{});
  if (!client) co_return cov::unexpected(ImageBuildError::http(client.error()));
  http::Request req;
  if (auto known = method_of(method)) {
    req.method = *known;
  } else {
    req.method = http::Method::Post;  // how its body goes; its own name on the wire
    req.method_token = std::move(method);
  }
  req.url = std::move(url);
  req.sensitive_query = true;  // a signed URL: never show its query
  // The producer gets a descriptor of its own, closed when the last holder of the pointer lets go.
  // CLOEXEC keeps it out of programs this process starts.
  auto own = std::make_shared<fs::Fd>(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (own->get() < 0)
    co_return cov::unexpected(ImageBuildError::failed("reading the context archive failed"));
  auto [writer, body] = http::BodyWriter::create(size);
  req.streamed_body = std::move(body);
  // The producer runs beside the request, because the body is consumed while it is being written.
  // Awaiting it before send() could block for ever once the writer has no room.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        produce_upload(std::move(own), std::move(writer), size),
                        boost::asio::detached);
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return cov::unexpected(ImageBuildError::http(resp.error()));
  std::uint16_t status = resp->status();
  // The body is read before the status is judged, since the error message quotes it.
  std::string text = co_await read_text_body(std::move(*resp));
  if (!is_2xx(status))
    co_return cov::unexpected(ImageBuildError::failed(
        fmt::format("context upload failed (HTTP {}): {}", status_text(status), text)));
  co_return BuildResult<void>{};
}

// Keeps the temporary file together with the size and digest computed while writing it, so the
// file lives as long as they are needed.
struct WrittenContext {
  TempFile file;
  ImageContextArchive archive;
};

// The context as a plain tar in a temporary file, written on the blocking
// pool; its left-out links become warnings.
rt::Task<BuildResult<WrittenContext>> write_service_context(const ServiceBuildRequest& req,
                                                            const DockerfileLocation& located) {
  req.sink(BuildEvent::status("Creating build context archive..."));
  auto file = TempFile::create("covalmeric-image-context-", ".tar");
  if (!file) co_return cov::unexpected(std::move(file.error()));
  // The job owns copies and its own descriptor: an aborted build may end (and
  // close the temporary file) before the job does.
  const int job_fd = ::dup(file->fd());
  // Past this point the job owns `job_fd` and closes it itself.
  if (job_fd < 0)
    co_return cov::unexpected(
        ImageBuildError::failed("could not duplicate the archive descriptor"));
  auto job = [dir = req.plan.context_dir, inject = located.inject, job_fd] {
    // Runs on the blocking pool because it walks directories and writes a file, which would hold
    // up other tasks.
    auto r = write_image_context_archive(dir, inject, job_fd);
    ::close(job_fd);
    return r;
  };
  auto archive = co_await rt::Runtime::get().blocking(std::move(job));
  if (!archive) co_return cov::unexpected(std::move(archive.error()));
  for (auto& w : archive->left_out_links) req.sink(BuildEvent::warning(std::move(w)));
  co_return WrittenContext{std::move(*file), std::move(*archive)};
}

struct UploadTarget {
  std::string method;
  std::string url;
};

// Where the capability lets an archive of `size` bytes go.
BuildResult<UploadTarget> upload_target(const json::Value& capability, std::uint64_t size) {
  // A missing limit, or one that is not an unsigned integer, means no limit here. An archive of
  // exactly `max` bytes is accepted.
  if (const json::Value* max = capability.find("max_bytes");
      max && max->is_u64() && max->as_u64() < size)
    return cov::unexpected(ImageBuildError::invalid_input(fmt::format(
        "build context is {} bytes, above the Image Service cap of {}", size, max->as_u64())));
  auto url = string_at(capability, "url");
  if (!url)
    return cov::unexpected(ImageBuildError::failed("context upload capability carries no url"));
  std::string method = string_at(capability, "method").value_or("PUT");
  // The method comes from the service and can go into the request as written, so it is checked
  // before use.
  if (!valid_method_token(method))
    return cov::unexpected(ImageBuildError::failed("context upload capability method is invalid"));
  return UploadTarget{std::move(method), std::move(*url)};
}

// Sends the archive's digest once the upload has succeeded. The response is read unchecked so that
// the error can quote the service's text.
rt::Task<BuildResult<void>> seal_context(const ServiceBuildRequest& req, const std::string& id,
                                         const std::string& digest) {
  req.sink(BuildEvent::status("Sealing build context..."));
  auto seg = encoded_path("build id", id);
  if (!seg) co_return cov::unexpected(std::move(seg.error()));
  auto seal =
      sdk::build_request(req.client, http::Method::Post, "/builds/" + *seg + "/context/seal");
  seal.json(json::write(json::Value(json::Object{{"digest", digest}})));
  auto sealed = co_await send_unchecked(req.client, std::move(seal));
  if (!sealed) co_return cov::unexpected(std::move(sealed.error()));
  std::uint16_t status = sealed->status();
  std::string text = co_await read_text_body(std::move(*sealed));
  if (!is_2xx(status))
    co_return cov::unexpected(ImageBuildError::failed(
        fmt::format("context seal failed (HTTP {}): {}", status_text(status), text)));
  co_return BuildResult<void>{};
}

// Created with its pinned parents, then the context written, uploaded
// through the capability the answer carries and sealed.
rt::Task<BuildResult<json::Value>> submit_dockerfile_build(
    const ServiceBuildRequest& req,
    const std::vector<std::pair<std::string, std::string>>& build_args,
    const std::optional<std::string>& dockerfile_path) {
  // The parents come first because their ids are part of the request that creates the build.
  auto parents = co_await pin_parent_images(req);
  if (!parents) co_return cov::unexpected(std::move(parents.error()));
  auto located = locate_dockerfile_in_context(req.plan, dockerfile_path);
  json::Object args;
  for (const auto& [k, v] : build_args) args.set(k, v);
  json::Object body{{"kind", "dockerfile"},
                    {"dockerfile_path", located.path},
                    {"parents", std::move(*parents)},
                    {"build_args", std::move(args)},
                    {"name", req.plan.image_name}};
  auto answer = co_await create_image_service_build(req, std::move(body));
  if (!answer) co_return cov::unexpected(std::move(answer.error()));
  auto id = image_service_build_id(*answer);
  if (!id) co_return cov::unexpected(std::move(id.error()));
  // Points into `answer`, which therefore has to stay in place until upload_target has read it.
  const json::Value* capability = answer->find("context_upload");
  if (!capability)
    co_return cov::unexpected(ImageBuildError::failed(
        "Image Service build creation returned no context upload capability"));
  // Written after the service has accepted the build, so a rejected one costs no archive.
  auto written = co_await write_service_context(req, located);
  if (!written) co_return cov::unexpected(std::move(written.error()));
  const std::uint64_t size = written->archive.size;
  // The size limit can be tested only now, when the archive exists and its size is known.
  auto target = upload_target(*capability, size);
  if (!target) co_return cov::unexpected(std::move(target.error()));
  req.sink(BuildEvent::status(fmt::format("Uploading build context ({} bytes)...", size)));
  if (auto up =
          co_await upload_context(std::move(target->method), target->url, written->file, size);
      !up)
    co_return cov::unexpected(std::move(up.error()));
  // Uses the digest computed while the archive was written, so the file is not read again for it.
  if (auto sealed = co_await seal_context(req, *id, written->archive.sha256); !sealed)
    co_return cov::unexpected(std::move(sealed.error()));
  { auto done = std::move(written->file); }  // removed once sealed
  co_return co_await wait_for_image_service_build(req.client, req.options, *answer,
                                                  req.plan.image_name, req.sink);
}

}  // namespace

rt::Task<BuildResult<json::Value>> submit_image_service_build(
    const CommonOptions& options, const DockerfilePlan& plan,
    const std::vector<std::pair<std::string, std::string>>& build_args,
    const std::optional<std::string>& dockerfile_path, const BuildEventSink& sink) {
  // The request object stays in this frame while the stages use it by reference, so they are
  // awaited here and their tasks are not passed on.
  auto req = co_await prepare_service_build(options, plan, sink);
  if (!req) co_return cov::unexpected(std::move(req.error()));
  // An import ignores `build_args` and `dockerfile_path`, which its caller passes empty.
  if (plan.import_image_reference) co_return co_await submit_import(*req);
  co_return co_await submit_dockerfile_build(*req, build_args, dockerfile_path);
}

}  // namespace cov::sdk::images
