#include "agent/core/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>

#include "agent/log.h"
#include "agent/runtime/function_runtime.h"
#include "base/base64.h"
#include "base/text.h"

namespace cov::agent {
namespace {

constexpr std::size_t kHeartbeatBodyLimit = 2097152;
// A report that can never fit a heartbeat body would stop every heartbeat
// after it: an event written alone must leave kFixedPartReserve bytes of the
// body for the heartbeat's own members, and a larger one fails its attempt
// instead. Texts are never cut.
constexpr std::size_t kFixedPartReserve = 262144;
constexpr std::size_t kEventLimit = kHeartbeatBodyLimit - kFixedPartReserve;
constexpr std::size_t kSecretBodyLimit = 8388608;
// Answers decoded as JSON are read at most this far.
constexpr std::size_t kAnswerCap = 64u << 20;
constexpr std::uint32_t kProtocolVersion = 3;
constexpr ms kPollStep{5};
// A blocking job that threw (out of memory for a file's bytes) instead of
// returning its outcome.
constexpr const char* kBackgroundTaskFailed = "background task failed";

Instant now() { return rt::clock()->now(); }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

unsigned random_below(unsigned n) {
  thread_local std::minstd_rand g{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, n - 1)(g);
}

// Reads the whole body, failing past `cap` bytes.
rt::Task<cov::expected<std::string, std::string>> read_capped(http::Response& r, std::size_t cap) {
  std::string out;
  for (;;) {
    auto c = co_await r.next_chunk();
    if (!c) co_return cov::unexpected(c.error().text());
    if (!*c) co_return out;
    if (out.size() + (*c)->size() > cap) {
      co_return cov::unexpected(fmt::format("answer body exceeds {} bytes", cap));
    }
    out += **c;
  }
}

// ---- Function Service requests ------------------------------------------------

rt::Task<AResult<std::string>> function_service_post(http::Client client,
                                                     const FunctionAgentConfig& config,
                                                     std::string path, std::string body) {
  auto url = http::parse_url(path, &config.function_service_url);
  if (!url)
    co_return fail(
        AgentError::msg(url.error().message).context("join Function Service agent path"));
  http::Request req;
  req.method = http::Method::Post;
  req.url = url->href();
  req.headers.set("Authorization", "Bearer " + config.registration_token);
  req.headers.set("content-type", "application/json");
  req.body = std::move(body);
  auto resp = co_await client.send(std::move(req));
  if (!resp)
    co_return fail(
        AgentError::msg(resp.error().text()).context("send request to Function Service"));
  const std::uint16_t status = resp->status();
  if (status >= 200 && status <= 299) {
    auto text = co_await read_capped(*resp, kAnswerCap);
    if (!text)
      co_return fail(
          AgentError::msg(text.error()).context("decode Function Service agent response"));
    co_return std::move(*text);
  }
  std::string shown = (co_await http::error_body_text(std::move(*resp))).value_or(std::string());
  if (status == 410) {
    co_return fail(AgentError::fence(fmt::format("{}: {}", heartbeat_status_text(status), shown)));
  }
  co_return fail(
      fmt::format("Function Service returned {}: {}", heartbeat_status_text(status), shown));
}

template <class T, class F>
AResult<T> decode_answer(const std::string& body, F reader) {
  auto r = reader(body);
  if (!r) return fail(AgentError::msg(r.error()).context("decode Function Service agent response"));
  return std::move(*r);
}

// One path segment; "", "." and ".." would change which resource is meant.
AResult<std::string> segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") {
    return fail(fmt::format("path segment `{}` is not allowed", s));
  }
  return http::percent_encode_segment(s);
}

// ---- Outbox ---------------------------------------------------------------------

void push_outbox_event(FunctionAgent& a, AgentEvent e) {
  if (a.outbox.size() >= a.config.max_outbox_events) {
    a.invariant_broken = true;
    return;
  }
  const std::uint64_t seq = a.next_event_sequence;
  if (a.next_event_sequence != std::numeric_limits<std::uint64_t>::max()) ++a.next_event_sequence;
  a.outbox.push_back(OutboxEntry{seq, std::move(e)});
}

// The written size of an event, or nullopt when it is within kEventLimit.
std::optional<std::size_t> oversized(AgentEvent& e) {
  OutboxEntry probe{0, std::move(e)};
  const std::size_t n = serialize_outbox_entry(probe).size();
  e = std::move(probe.event);
  if (n <= kEventLimit) return std::nullopt;
  return n;
}

std::string oversized_text(std::size_t n) {
  return fmt::format("function-agent event of {} bytes exceeds the {}-byte event limit", n,
                     kEventLimit);
}

// A failure whose message cannot fit any heartbeat goes out with the
// oversize text in its place.
void push_failure(FunctionAgent& a, const std::string& attempt_id, std::uint64_t fence,
                  FailureReason reason, std::optional<std::string> message) {
  AgentEvent e = ResultEvent{AttemptFailure{attempt_id, fence, reason, std::move(message)}};
  if (auto n = oversized(e)) {
    e = ResultEvent{AttemptFailure{attempt_id, fence, reason, oversized_text(*n)}};
  }
  push_outbox_event(a, std::move(e));
}

// An attempt that ends takes its running transfers with it: they are
// cancelled, and its downloads no longer count as pending (a cancelled one
// never reports).
void cancel_attempt_tasks(FunctionAgent& a, const std::string& attempt_id) {
  a.io_tasks.abort(attempt_id);
  std::erase_if(a.pending_call_results, [&](const auto& p) { return p.first == attempt_id; });
}

void erase_attempt(FunctionAgent& a, std::map<std::string, AgentAttempt>::iterator it) {
  cancel_attempt_tasks(a, it->first);
  a.attempts.erase(it);
}

std::uint64_t work_load(FunctionAgent& a) {
  return sat_add(sat_add(sat_add(a.outbox.size(), a.attempts.size()), a.preparing_attempts.size()),
                 a.pending_call_results.size());
}

// ---- Runtime hand-over ----------------------------------------------------------

rt::Task<AResult<void>> deliver_runtime_input(RuntimeHandle& h, RuntimeInput in, ms timeout) {
  const Instant deadline = now() + timeout;
  for (;;) {
    SendResult r = h.input ? h.input.try_send(in) : SendResult::Closed;
    if (r == SendResult::Sent) co_return AResult<void>{};
    if (r == SendResult::Closed) co_return fail("embedded runtime stopped");
    const Instant t = now();
    if (t >= deadline) co_return fail("embedded runtime input delivery timed out");
    co_await rt::sleep_for(std::min<Instant>(deadline - t, kPollStep));
  }
}

void abort_runtime(RuntimeTask& t) {
  t.aborted = true;
  t.self->poke();
  t.scope->abort();
}

// Tells the runtime an attempt is over; `warning` is logged when it cannot.
rt::Task<void> cancel_in_runtime(FunctionAgent& a, const std::string& id,
                                 std::string_view warning) {
  if (!a.runtime) co_return;
  RuntimeInput in = input::Cancel{id};
  auto d = co_await deliver_runtime_input(*a.runtime, std::move(in), a.config.request_timeout);
  if (!d) {
    log_event(
        Level::Warn, kAgentTarget, warning,
        {{"error", std::string_view(d.error().display())}, {"attempt_id", std::string_view(id)}});
  }
}

rt::Task<void> shutdown_embedded_runtime(RuntimeHandle h, ms timeout) {
  const Instant deadline = now() + timeout;
  bool delivered = false;
  for (;;) {
    RuntimeInput in = input::Shutdown{};
    SendResult r = h.input ? h.input.try_send(in) : SendResult::Closed;
    if (r == SendResult::Sent) {
      delivered = true;
      break;
    }
    if (r == SendResult::Closed) {
      log_event(Level::Warn, kAgentTarget,
                "could not deliver graceful shutdown to embedded function runtime",
                {{"error", std::string_view("channel closed")}});
      break;
    }
    const Instant t = now();
    if (t >= deadline) {
      log_event(Level::Warn, kAgentTarget,
                "embedded function runtime input queue did not drain before shutdown deadline");
      break;
    }
    co_await rt::sleep_for(std::min<Instant>(deadline - t, kPollStep));
  }
  h.input.reset();
  if (!delivered) abort_runtime(*h.task);
  while (!h.task->finished) {
    const Instant t = now();
    if (t >= deadline) {
      abort_runtime(*h.task);
      log_event(Level::Warn, kAgentTarget,
                "embedded function runtime did not stop before shutdown deadline");
      break;
    }
    co_await rt::sleep_for(std::min<Instant>(deadline - t, kPollStep));
  }
  // An aborted runtime ends at its next wait; until it has, an input it was
  // handing to the runner could still get through after the agent stopped.
  // Its end pokes the agent's notifier, which nothing else waits on here.
  while (!h.task->finished) co_await h.task->agent->wait();
}

rt::Task<void> shutdown_runtime_and_fail_attempts(FunctionAgent& a, std::string message,
                                                  FailureReason reason) {
  if (a.runtime) {
    RuntimeHandle h = std::move(*a.runtime);
    a.runtime.reset();
    co_await shutdown_embedded_runtime(std::move(h), a.config.shutdown_timeout);
  }
  auto attempts = std::move(a.attempts);
  a.attempts.clear();
  for (auto& [id, at] : attempts) {
    cancel_attempt_tasks(a, id);
    push_failure(a, id, at.assignment.fence_token, reason, message);
  }
}

rt::Task<void> stop_active_attempts(FunctionAgent& a) {
  if (!a.attempts.empty()) {
    log_event(Level::Info, kAgentTarget, "stopping active function executions",
              {{"count", static_cast<std::uint64_t>(a.attempts.size())}});
  }
  a.attempts.clear();
  if (a.runtime) {
    RuntimeHandle h = std::move(*a.runtime);
    a.runtime.reset();
    co_await shutdown_embedded_runtime(std::move(h), a.config.shutdown_timeout);
  }
}

// ---- Embedded runtime loop --------------------------------------------------------

rt::Task<void> run_embedded_runtime(PipeReceiver<RuntimeInput> inputs,
                                    PipeReceiver<SdkOutput> outputs, PipeSender<SdkInput> to_runner,
                                    PipeSender<AgentWork> work, std::shared_ptr<RuntimeTask> task) {
  FunctionRuntime runtime;
  inputs.watch(task->self);
  outputs.watch(task->self);
  std::optional<std::string> fatal;
  bool quiet = false;
  while (!task->aborted) {
    const bool in_ready = inputs.ready();
    const bool out_ready = outputs.ready();
    if (!in_ready && !out_ready) {
      co_await task->self->wait();
      continue;
    }
    const bool take_input = in_ready && (!out_ready || random_below(2) == 0);
    bool closed = false;
    if (take_input) {
      auto in = inputs.try_receive(closed);
      if (closed) {
        quiet = true;
        break;
      }
      if (!in) continue;
      auto r = runtime.apply_runtime_input(std::move(*in));
      if (!r) {
        fatal = std::move(r.error()).context("apply embedded agent input").full();
        break;
      }
      bool sent = true;
      if (*r) {
        SdkInput next = std::move(**r);
        sent = co_await to_runner.send(std::move(next));
      }
      if (!sent) {
        fatal = "language runner dropped its SDK input channel";
        break;
      }
    } else {
      auto out = outputs.try_receive(closed);
      if (closed) {
        quiet = true;
        break;
      }
      if (!out) continue;
      auto r = runtime.apply_sdk_output(std::move(*out));
      if (!r) {
        fatal = std::move(r.error()).context("apply embedded SDK output").full();
        break;
      }
      bool gone = false;
      for (auto& o : *r) {
        AgentWork item = work::RuntimeOutputItem{std::move(o)};
        if (!co_await work.send(std::move(item))) {
          gone = true;
          break;
        }
      }
      if (gone) {
        quiet = true;
        break;
      }
    }
  }
  (void)quiet;
  if (fatal && !task->aborted) {
    AgentWork item = work::RuntimeFailed{std::move(*fatal)};
    co_await work.send(std::move(item));
  }
  inputs.close();
  outputs.close();
  to_runner.reset();
  work.reset();
  task->finished = true;
  if (task->agent) task->agent->poke();
}

// ---- Transfers ----------------------------------------------------------------------

// file://[localhost]/p%20q → /p q; nullopt for another host.
cov::expected<std::optional<std::string>, std::string> local_path(std::string_view url) {
  std::string_view rest = url.substr(7);
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  const auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.find_first_of(" \t\n\\") != std::string_view::npos) {
    return cov::unexpected(std::string("invalid file URL host"));
  }
  if (!lower.empty() && lower != "localhost") return std::optional<std::string>{};
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() &&
        std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return std::optional<std::string>{std::move(out)};
}

cov::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return cov::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return cov::unexpected(std::string("read failed"));
  return ss.str();
}

rt::Task<AResult<void>> check_blob(const std::string& bytes, const BlobReference& blob) {
  if (bytes.size() != blob.size_bytes)
    co_return fail("downloaded blob size does not match durable reference");
  std::string digest = co_await rt::Runtime::get().blocking([&bytes] { return sha256_hex(bytes); });
  if (digest != blob.sha256)
    co_return fail("downloaded blob digest does not match durable reference");
  co_return AResult<void>{};
}

// ---- Secret resolution ---------------------------------------------------------------

constexpr const char* kReservedTargets[] = {
    "NODE_PATH",    "LD_PRELOAD",      "PYTHONHOME",         "PYTHONPATH",
    "NODE_OPTIONS", "LD_LIBRARY_PATH", "PYTHONFAULTHANDLER", "DYLD_INSERT_LIBRARIES"};

bool valid_target(std::string_view t) {
  if (t.empty() || t.size() > 256) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(t[0])) return false;
  for (char c : t) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  for (const char* r : kReservedTargets) {
    if (t == r) return false;
  }
  return t.rfind("COVALMERIC_", 0) != 0;
}

PreparationFailure unavailable(std::string m) {
  return {FailureReason::kCredentialUnavailable, std::move(m)};
}
PreparationFailure rejected(std::string m) {
  return {FailureReason::kCredentialRejected, std::move(m)};
}

struct SecretStep {
  std::mutex mu;
  std::optional<std::optional<PreparationFailure>> result;
  std::optional<std::vector<ResolvedEnvironmentVariable>> env;
  bool timed_out = false;
  std::shared_ptr<Notifier> wake = std::make_shared<Notifier>();
};

rt::Task<std::optional<PreparationFailure>> resolve_request(
    std::shared_ptr<const SecretServiceClient> svc, std::string attempt_id,
    AgentCredentialGrant grant, std::vector<FunctionSecretReference> refs,
    std::vector<ResolvedEnvironmentVariable>& out) {
  using namespace std::chrono;
  const auto wall = system_clock::now().time_since_epoch();
  if (wall.count() < 0) {
    co_return unavailable("read credential proof clock: system clock is before Unix epoch");
  }
  const std::int64_t ts = duration_cast<milliseconds>(wall).count();
  std::string signature =
      sign_secret_resolve_request(*svc->credential, ts, attempt_id, grant.bearer_token.view());
  http::Request req;
  req.method = http::Method::Post;
  req.url = svc->resolve_url;
  std::string auth = "Bearer ";
  auth += grant.bearer_token.view();
  req.headers.set("Authorization", auth);
  wipe_string(auth);
  req.headers.set("x-covalmeric-workload-kind", "function-agent");
  req.headers.set("x-covalmeric-workload-public-key", svc->credential->public_key());
  req.headers.set("x-covalmeric-workload-timestamp", std::to_string(ts));
  req.headers.set("x-covalmeric-workload-signature", signature);
  req.headers.set("Content-Type", "application/json");
  std::string body = "{\"consumer_id\":";
  json::write_string(body, attempt_id);
  body += '}';
  req.body = std::move(body);
  if (svc->resolve_url.rfind("https://", 0) != 0)
    co_return unavailable("Secret Service credential resolution request failed");
  http::Client client = svc->client;
  auto resp = co_await client.send(std::move(req));
  // The client's own timeout equals the resolution's, so either may fire first.
  if (!resp && resp.error().timeout)
    co_return unavailable("Secret Service credential resolution timed out");
  if (!resp) co_return unavailable("Secret Service credential resolution request failed");
  const auto status = resp->status();
  if (status < 200 || status > 299) {
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      co_return unavailable("Secret Service credential resolution is temporarily unavailable");
    }
    co_return rejected("Secret Service rejected the credential grant");
  }
  std::optional<std::string_view> cc;
  for (const auto& h : resp->headers()) {
    if (http::iequals(h.name, "cache-control")) {
      cc = h.value;
      break;
    }
  }
  if (!cc || *cc != "no-store")
    co_return unavailable("Secret Service credential response did not prohibit caching");
  if (auto len = resp->headers().get("content-length")) {
    std::uint64_t n = 0;
    bool digits = !len->empty();
    for (char c : *len) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      n = sat_add(n * 10 > n || n == 0 ? n * 10 : std::numeric_limits<std::uint64_t>::max(),
                  c - '0');
    }
    if (digits && n > kSecretBodyLimit) {
      co_return unavailable("Secret Service credential response exceeded its size limit");
    }
  }
  std::string buf;
  for (;;) {
    auto c = co_await resp->next_chunk();
    if (!c) {
      wipe_string(buf);
      co_return unavailable("Secret Service credential response body failed");
    }
    if (!*c) break;
    if (buf.size() + (*c)->size() > kSecretBodyLimit) {
      wipe_string(**c);
      wipe_string(buf);
      co_return unavailable("Secret Service credential response exceeded its size limit");
    }
    buf += **c;
    wipe_string(**c);
  }
  auto answer = read_resolve_response(buf);
  wipe_string(buf);
  if (!answer) co_return unavailable("Secret Service returned an invalid credential response");
  auto failure = match_resolved_values(refs, grant.grant_id, *answer, out);
  co_return failure;
}

rt::Task<void> secret_step_task(std::shared_ptr<SecretStep> step,
                                std::shared_ptr<const SecretServiceClient> svc,
                                std::string attempt_id, AgentCredentialGrant grant,
                                std::vector<FunctionSecretReference> refs) {
  std::vector<ResolvedEnvironmentVariable> env;
  auto f = co_await resolve_request(std::move(svc), std::move(attempt_id), std::move(grant),
                                    std::move(refs), env);
  {
    std::lock_guard l(step->mu);
    step->result.emplace(std::move(f));
    if (!*step->result) step->env = std::move(env);
  }
  step->wake->poke();
}

rt::Task<void> secret_timer(std::shared_ptr<SecretStep> step, ms timeout) {
  co_await rt::sleep_for(timeout);
  {
    std::lock_guard l(step->mu);
    step->timed_out = true;
  }
  step->wake->poke();
}

rt::Task<std::optional<PreparationFailure>> resolve_assignment_secrets(
    AgentAssignment& a, std::shared_ptr<const SecretServiceClient> svc,
    std::shared_ptr<rt::Scope> scope) {
  if (a.secret_references.empty()) {
    if (a.credential_grant)
      co_return rejected("credential grant was supplied without secret references");
    co_return std::nullopt;
  }
  if (a.credential_transport_identity != svc->credential->identity()) {
    co_return rejected("credential grant is bound to another Function Agent");
  }
  if (!a.credential_grant)
    co_return unavailable("secret-bearing assignment has no credential grant");
  AgentCredentialGrant grant = std::move(*a.credential_grant);
  a.credential_grant.reset();
  auto step = std::make_shared<SecretStep>();
  auto& runtime = rt::Runtime::get();
  // In the preparation's scope: cancelling the preparation ends them too.
  runtime.spawn(
      secret_step_task(step, svc, a.attempt_id, std::move(grant), a.secret_references),
      [](std::exception_ptr) {}, scope);
  runtime.spawn(
      secret_timer(step, svc->timeout), [](std::exception_ptr) {}, scope);
  for (;;) {
    co_await step->wake->wait();
    std::lock_guard l(step->mu);
    if (step->result) {
      if (*step->result) co_return std::move(**step->result);
      a.resolved_environment = std::move(*step->env);
      co_return std::nullopt;
    }
    if (step->timed_out) co_return unavailable("Secret Service credential resolution timed out");
  }
}

// ---- I/O tasks ------------------------------------------------------------------------

rt::Task<void> send_work(PipeSender<AgentWork> sender, std::shared_ptr<std::atomic<bool>> aborted,
                         AgentWork item) {
  if (*aborted) co_return;
  co_await sender.send(std::move(item));
}

rt::Task<void> prepare_assignment(AgentAssignment a, http::Client transfer,
                                  PipeSender<AgentWork> sender,
                                  std::shared_ptr<const SecretServiceClient> svc,
                                  std::shared_ptr<std::atomic<bool>> aborted,
                                  std::shared_ptr<rt::Scope> scope) {
  const std::string attempt_id = a.attempt_id;
  const std::uint64_t fence = a.fence_token;
  auto finish = [&](PreparationFailure f) {
    AgentWork item = work::AssignmentPrepared{attempt_id, fence, cov::unexpected(std::move(f))};
    return send_work(sender, aborted, std::move(item));
  };
  if (!svc) {
    if (!a.secret_references.empty()) {
      co_await finish(unavailable("Function Agent has no Secret Service workload client"));
      co_return;
    }
    if (a.credential_grant) {
      co_await finish(rejected("credential grant was supplied without secret references"));
      co_return;
    }
  } else if (auto f = co_await resolve_assignment_secrets(a, svc, scope)) {
    co_await finish(std::move(*f));
    co_return;
  }
  auto downloads = [&]() -> rt::Task<AResult<void>> {
    if (a.application_code_blob) {
      if (a.application_code_sha256 != a.application_code_blob->sha256) {
        co_return fail("application code digest does not match its durable blob reference");
      }
      if (!a.application_code_read) co_return fail("application code blob has no read capability");
      AgentReadPlan plan = std::move(*a.application_code_read);
      a.application_code_read.reset();
      auto bytes =
          co_await download_function_input(transfer, *a.application_code_blob, std::move(plan));
      if (!bytes) co_return fail(std::move(bytes.error()));
      a.application_code_base64 = base64_encode(*bytes);
    }
    for (auto& in : a.inputs) {
      std::optional<AgentReadPlan> plan = std::move(in.read);
      in.read.reset();
      if (in.blob && plan) {
        auto bytes = co_await download_function_input(transfer, *in.blob, std::move(*plan));
        if (!bytes) co_return fail(std::move(bytes.error()));
        in.data_base64 = base64_encode(*bytes);
      }
    }
    co_return AResult<void>{};
  };
  auto d = co_await downloads();
  if (!d) {
    PreparationFailure f{FailureReason::kRuntimeLost,
                         "download function inputs: " + d.error().full()};
    co_await finish(std::move(f));
    co_return;
  }
  AgentWork item = work::AssignmentPrepared{attempt_id, fence, std::move(a)};
  co_await send_work(sender, aborted, std::move(item));
}

rt::Task<void> materialize_call_result(AgentFunctionCallResult r, http::Client transfer,
                                       PipeSender<AgentWork> sender,
                                       std::shared_ptr<std::atomic<bool>> aborted) {
  const std::string attempt_id = r.attempt_id, watcher_id = r.watcher_id;
  if (auto* s = std::get_if<AgentCallSuccess>(&r.payload); s && s->blob) {
    std::optional<AgentReadPlan> plan = std::move(s->read);
    s->read.reset();
    AResult<std::string> bytes = fail("blob function-call result has no read capability");
    if (plan) bytes = co_await download_function_input(transfer, *s->blob, std::move(*plan));
    if (!bytes) {
      AgentWork item = work::CallResultReady{
          attempt_id, watcher_id,
          cov::unexpected("download function-call result: " + bytes.error().full())};
      co_await send_work(sender, aborted, std::move(item));
      co_return;
    }
    s->output_base64 = base64_encode(*bytes);
  }
  AgentWork item = work::CallResultReady{attempt_id, watcher_id, std::move(r)};
  co_await send_work(sender, aborted, std::move(item));
}

rt::Task<AResult<void>> put_object(http::Client& client, std::string url,
                                   const std::map<std::string, std::string>* headers,
                                   std::string body, std::string send_ctx, std::string status_fmt,
                                   std::optional<std::string>* etag) {
  http::Request req;
  req.method = http::Method::Put;
  req.url = std::move(url);
  req.sensitive_query = true;
  if (headers) {
    for (const auto& [n, v] : *headers) req.headers.add(n, v);
  }
  req.body = std::move(body);
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return fail(AgentError::msg(resp.error().text()).context(std::move(send_ctx)));
  if (resp->status() < 200 || resp->status() > 299) {
    co_return fail(fmt::format(fmt::runtime(status_fmt), heartbeat_status_text(resp->status())));
  }
  if (etag) {
    auto e = resp->headers().get("etag");
    if (e) *etag = std::string(*e);
  }
  co_return AResult<void>{};
}

rt::Task<AResult<UploadedValueResult>> upload_function_output(FunctionAgentConfig config,
                                                              std::string attempt_id,
                                                              std::uint64_t fence,
                                                              ValueResult value, http::Client fs,
                                                              http::Client transfer) {
  auto bytes = base64_decode(value.output_base64);
  if (!bytes)
    co_return fail(AgentError::msg(bytes.error()).context("decode runtime function output"));
  const std::uint64_t size = bytes->size();
  std::string sha = co_await rt::Runtime::get().blocking([&] { return sha256_hex(*bytes); });
  auto agent_seg = segment(config.agent_id);
  if (!agent_seg) co_return fail(std::move(agent_seg.error()));
  auto attempt_seg = segment(attempt_id);
  if (!attempt_seg) co_return fail(std::move(attempt_seg.error()));
  const std::string base =
      fmt::format("internal/v1/agents/{}/attempts/{}/io/writes", *agent_seg, *attempt_seg);
  std::string prep_text = write_prepare_write_request({config.incarnation, fence, size, sha});
  auto prep_body = co_await function_service_post(fs, config, base, std::move(prep_text));
  if (!prep_body) co_return fail(std::move(prep_body.error()));
  auto prep = decode_answer<PrepareWriteResponse>(*prep_body, read_prepare_write_response);
  if (!prep) co_return fail(std::move(prep.error()));
  std::vector<std::string> etags;
  if (auto* single = std::get_if<SinglePutUpload>(&prep->upload)) {
    if (single->method != "PUT") {
      co_return fail(fmt::format("Function Service returned unsupported single upload method {}",
                                 single->method));
    }
    if (single->url.rfind("file://", 0) == 0) {
      auto path = local_path(single->url);
      if (!path)
        co_return fail(AgentError::msg(path.error()).context("parse local function output URL"));
      if (!*path) co_return fail("local function output URL is not a file path");
      std::string p = **path;
      // Named, not a temporary: g++ 12 destroys a temporary inside co_await twice.
      auto job = [p, &bytes]() -> AResult<void> {
        std::error_code ec;
        const auto parent = std::filesystem::path(p).parent_path();
        if (!parent.empty()) {
          std::filesystem::create_directories(parent, ec);
          if (ec)
            return fail(
                AgentError::msg(ec.message()).context("create local function output directory"));
        }
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        if (!f || !f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()))) {
          return fail(AgentError::msg(std::error_code(errno, std::generic_category()).message())
                          .context("write local function output"));
        }
        return {};
      };
      std::optional<AResult<void>> w;
      try {
        auto got = co_await rt::Runtime::get().blocking(std::move(job));
        w.emplace(std::move(got));
      } catch (const std::exception&) {
        w.emplace(fail(kBackgroundTaskFailed));
      }
      if (!*w) co_return fail(std::move(w->error()));
    } else {
      auto r = co_await put_object(transfer, single->url, &single->headers, std::move(*bytes),
                                   "upload function output",
                                   "object store rejected function output with {}", nullptr);
      if (!r) co_return fail(std::move(r.error()));
    }
  } else if (auto* multi = std::get_if<MultipartUpload>(&prep->upload)) {
    if (multi->part_size_bytes == 0 || multi->parts.empty()) {
      co_return fail("Function Service returned an empty multipart upload plan");
    }
    std::uint64_t expected =
        size / multi->part_size_bytes + (size % multi->part_size_bytes ? 1 : 0);
    if (expected == 0) expected = 1;
    if (multi->parts.size() != expected) {
      co_return fail(fmt::format("Function Service returned {} upload parts; output requires {}",
                                 multi->parts.size(), expected));
    }
    for (std::size_t i = 0; i < multi->parts.size(); ++i) {
      const auto& part = multi->parts[i];
      if (part.part_number != i + 1)
        co_return fail("Function Service returned non-contiguous multipart part numbers");
      const std::uint64_t start = std::min<std::uint64_t>(
          i > std::numeric_limits<std::uint64_t>::max() / multi->part_size_bytes
              ? size
              : i * multi->part_size_bytes,
          size);
      const std::uint64_t end =
          std::min<std::uint64_t>(sat_add(start, multi->part_size_bytes), size);
      std::optional<std::string> etag;
      auto r = co_await put_object(
          transfer, part.url, nullptr, bytes->substr(start, end - start),
          fmt::format("upload function output part {}", i + 1),
          fmt::format("object store rejected function output part {} with {{}}", i + 1), &etag);
      if (!r) co_return fail(std::move(r.error()));
      bool ok = etag && !etag->empty();
      if (ok) {
        for (unsigned char c : *etag) {
          if (c != '\t' && (c < 0x20 || c > 0x7E)) ok = false;
        }
      }
      if (!ok) co_return fail("object store omitted multipart ETag");
      etags.push_back(std::move(*etag));
    }
  }
  auto write_seg = segment(prep->write_id);
  if (!write_seg) co_return fail(std::move(write_seg.error()));
  std::string commit_path = base + "/" + *write_seg + "/commit";
  std::string commit_text =
      write_commit_write_request({config.incarnation, fence, std::move(etags)});
  auto commit_body =
      co_await function_service_post(fs, config, std::move(commit_path), std::move(commit_text));
  if (!commit_body) co_return fail(std::move(commit_body.error()));
  auto blob = decode_answer<BlobReference>(*commit_body, read_blob_reference);
  if (!blob) co_return fail(std::move(blob.error()));
  if (blob->sha256 != sha || blob->size_bytes != size) {
    co_return fail("Function Service committed a different function output blob");
  }
  co_return UploadedValueResult{prep->write_id, std::move(value.metadata_base64),
                                std::move(value.content_type)};
}

rt::Task<void> persist_function_output(FunctionAgentConfig config, std::string attempt_id,
                                       std::uint64_t fence, ValueResult value, http::Client fs,
                                       http::Client transfer, PipeSender<AgentWork> sender,
                                       std::shared_ptr<std::atomic<bool>> aborted) {
  auto r = co_await upload_function_output(std::move(config), attempt_id, fence, std::move(value),
                                           std::move(fs), std::move(transfer));
  if (!r) {
    AgentWork item = work::OutputPersisted{
        attempt_id, cov::unexpected("persist function output: " + r.error().full())};
    co_await send_work(sender, aborted, std::move(item));
    co_return;
  }
  AgentWork item = work::OutputPersisted{attempt_id, std::move(*r)};
  co_await send_work(sender, aborted, std::move(item));
}

// ---- Attempt work handling ------------------------------------------------------------

void arm(FunctionAgent& a, AgentAttempt& at) { at.deadline = now() + ms(at.assignment.timeout_ms); }

rt::Task<void> handle_runtime_output(FunctionAgent& a, RuntimeOutput out) {
  if (std::holds_alternative<output::Initialized>(out)) {
    if (!a.runtime) co_return;
    if (a.runtime->initialized) {
      log_event(Level::Warn, kAgentTarget, "function runtime repeated its initialized message");
      co_return;
    }
    a.runtime->initialized = true;
    a.runtime->init_deadline.reset();
    for (auto& [id, at] : a.attempts) {
      if (!at.suspended) arm(a, at);
    }
    log_event(Level::Info, kAgentTarget, "persistent function runtime initialized");
    co_return;
  }
  if (!a.runtime || !a.runtime->initialized) {
    co_await shutdown_runtime_and_fail_attempts(
        a, "function runtime emitted output before initialization completed",
        FailureReason::kRuntimeLost);
    co_return;
  }
  const std::string id = std::visit(
      [](auto& o) -> std::string {
        if constexpr (requires { o.attempt_id; }) {
          return o.attempt_id;
        } else {
          return {};
        }
      },
      out);
  auto it = a.attempts.find(id);
  if (it == a.attempts.end()) co_return;
  AgentAttempt& at = it->second;
  const std::uint64_t fence = at.assignment.fence_token;
  // A report too large for any heartbeat ends the attempt, in the runtime
  // too, like an expired one.
  auto push_or_fail = [&](AgentEvent e) -> rt::Task<void> {
    auto n = oversized(e);
    if (!n) {
      push_outbox_event(a, std::move(e));
      co_return;
    }
    co_await cancel_in_runtime(a, id, "cancel oversized function execution");
    auto again = a.attempts.find(id);
    if (again != a.attempts.end()) erase_attempt(a, again);
    push_failure(a, id, fence, FailureReason::kInternalError, oversized_text(*n));
  };
  if (std::holds_alternative<output::Suspend>(out)) {
    at.suspended = true;
    at.deadline.reset();
  } else if (std::holds_alternative<output::Resume>(out)) {
    at.suspended = false;
    arm(a, at);
  } else if (auto* p = std::get_if<output::Progress>(&out)) {
    if (!at.suspended) arm(a, at);
    AgentEvent e = ProgressEvent{id, fence, std::move(p->message)};
    co_await push_or_fail(std::move(e));
  } else if (auto* w = std::get_if<output::Watch>(&out)) {
    AgentEvent e = FunctionCallEvent{
        id,           fence, w->history_sequence, std::move(w->watcher_id), std::move(w->updates),
        w->timeout_ms};
    co_await push_or_fail(std::move(e));
  } else if (auto* r = std::get_if<output::RequestState>(&out)) {
    AgentEvent e = RequestStateEvent{id, fence, r->history_sequence, std::move(r->operation_id),
                                     std::move(r->operation)};
    co_await push_or_fail(std::move(e));
  } else if (auto* s = std::get_if<output::Success>(&out)) {
    if (auto* v = std::get_if<ValueResult>(&s->result)) {
      if (at.completed) {
        log_event(Level::Warn, kAgentTarget, "function runtime repeated a completed value",
                  {{"attempt_id", std::string_view(id)}});
        co_return;
      }
      at.suspended = true;
      at.completed = true;
      at.deadline.reset();
      a.io_tasks.spawn(
          persist_function_output(a.config, id, fence, std::move(*v), a.function_service_client,
                                  a.transfer_client, a.work_sender, a.io_tasks.s->aborted),
          std::make_shared<rt::Scope>(), id);
    } else if (auto* g = std::get_if<CallGraphResult>(&s->result)) {
      erase_attempt(a, it);
      AgentEvent e = ResultEvent{AttemptSuccess{id, fence, std::move(*g)}};
      if (auto n = oversized(e)) {
        push_failure(a, id, fence, FailureReason::kInternalError, oversized_text(*n));
      } else {
        push_outbox_event(a, std::move(e));
      }
    } else {
      erase_attempt(a, it);
      push_failure(a, id, fence, FailureReason::kRuntimeLost,
                   "function runtime emitted a service-only uploaded value");
    }
  } else if (auto* f = std::get_if<output::Failure>(&out)) {
    erase_attempt(a, it);
    push_failure(a, id, fence, f->reason, std::move(f->message));
  }
}

rt::Task<void> handle_agent_work(FunctionAgent& a, AgentWork item) {
  if (auto* o = std::get_if<work::RuntimeOutputItem>(&item)) {
    co_await handle_runtime_output(a, std::move(o->output));
  } else if (auto* f = std::get_if<work::RuntimeFailed>(&item)) {
    co_await shutdown_runtime_and_fail_attempts(a, std::move(f->text), FailureReason::kRuntimeLost);
  } else if (auto* p = std::get_if<work::AssignmentPrepared>(&item)) {
    a.preparing_attempts.erase(p->attempt_id);
    if (!p->result) {
      log_event(Level::Warn, kAgentTarget, "failed to prepare function assignment",
                {{"attempt_id", std::string_view(p->attempt_id)},
                 {"message", std::string_view(p->result.error().message)}});
      push_failure(a, p->attempt_id, p->fence_token, p->result.error().reason,
                   p->result.error().message);
      co_return;
    }
    AgentAssignment& asg = *p->result;
    AResult<void> delivered = fail("embedded runtime stopped");
    if (a.runtime) {
      if (!a.runtime->init_deadline && !a.runtime->initialized) {
        a.runtime->init_deadline = now() + ms(asg.initialization_timeout_ms);
      }
      ms timeout = a.config.request_timeout;
      if (!a.runtime->initialized) {
        const Instant left =
            a.runtime->init_deadline ? *a.runtime->init_deadline - now() : Instant{0};
        timeout = std::chrono::duration_cast<ms>(std::max(left, Instant{0}));
      }
      RuntimeInput in = input::Assignment{asg};
      delivered = co_await deliver_runtime_input(*a.runtime, std::move(in), timeout);
    }
    if (!delivered) {
      const std::string e = delivered.error().display();
      co_await shutdown_runtime_and_fail_attempts(
          a, "write assignment to persistent function runtime: " + e, FailureReason::kRuntimeLost);
      log_event(Level::Error, kAgentTarget, "failed to start assigned function runtime",
                {{"error", std::string_view(e)}, {"attempt_id", std::string_view(p->attempt_id)}});
      push_failure(a, p->attempt_id, p->fence_token, FailureReason::kRuntimeLost, e);
      co_return;
    }
    AgentAttempt at{std::move(asg), std::nullopt, false, false};
    if (a.runtime->initialized) arm(a, at);
    log_event(Level::Info, kAgentTarget, "accepted assignment into function runtime",
              {{"attempt_id", std::string_view(p->attempt_id)},
               {"function", std::string_view(at.assignment.function)}});
    a.attempts.insert_or_assign(p->attempt_id, std::move(at));
  } else if (auto* c = std::get_if<work::CallResultReady>(&item)) {
    a.pending_call_results.erase({c->attempt_id, c->watcher_id});
    if (!a.attempts.contains(c->attempt_id)) co_return;
    if (!c->result) {
      log_event(Level::Warn, kAgentTarget,
                "failed to materialize function-call result; result will be replayed",
                {{"attempt_id", std::string_view(c->attempt_id)},
                 {"watcher_id", std::string_view(c->watcher_id)},
                 {"message", std::string_view(c->result.error())}});
      co_return;
    }
    if (!a.runtime) {
      log_event(Level::Warn, kAgentTarget,
                "cannot deliver function-call result without a function runtime",
                {{"attempt_id", std::string_view(c->attempt_id)},
                 {"watcher_id", std::string_view(c->watcher_id)}});
      co_return;
    }
    const std::uint64_t fence = c->result->fence_token;
    RuntimeInput in = input::FunctionCallResult{std::move(*c->result)};
    auto d = co_await deliver_runtime_input(*a.runtime, std::move(in), a.config.request_timeout);
    if (!d) {
      log_event(Level::Warn, kAgentTarget,
                "failed to deliver function-call result; result will be replayed",
                {{"error", std::string_view(d.error().display())},
                 {"attempt_id", std::string_view(c->attempt_id)},
                 {"watcher_id", std::string_view(c->watcher_id)}});
      co_return;
    }
    push_outbox_event(a, FunctionCallResultAckEvent{c->attempt_id, fence, c->watcher_id});
  } else if (auto* u = std::get_if<work::OutputPersisted>(&item)) {
    auto it = a.attempts.find(u->attempt_id);
    if (it == a.attempts.end()) co_return;
    const std::uint64_t fence = it->second.assignment.fence_token;
    a.attempts.erase(it);
    if (u->result) {
      AgentEvent e = ResultEvent{AttemptSuccess{u->attempt_id, fence, std::move(*u->result)}};
      if (auto n = oversized(e)) {
        push_failure(a, u->attempt_id, fence, FailureReason::kInternalError, oversized_text(*n));
      } else {
        push_outbox_event(a, std::move(e));
      }
    } else {
      push_failure(a, u->attempt_id, fence, FailureReason::kInternalError, u->result.error());
    }
  }
}

// ---- Heartbeat ----------------------------------------------------------------------------

bool outbox_has_call_ack(FunctionAgent& a, const AgentFunctionCallResult& r) {
  for (const auto& e : a.outbox) {
    if (auto* ack = std::get_if<FunctionCallResultAckEvent>(&e.event)) {
      if (ack->attempt_id == r.attempt_id && ack->fence_token == r.fence_token &&
          ack->watcher_id == r.watcher_id)
        return true;
    }
  }
  return false;
}
bool outbox_has_state_ack(FunctionAgent& a, const AgentRequestStateResult& r) {
  for (const auto& e : a.outbox) {
    if (auto* ack = std::get_if<RequestStateResultAckEvent>(&e.event)) {
      if (ack->attempt_id == r.attempt_id && ack->fence_token == r.fence_token &&
          ack->operation_id == r.operation_id)
        return true;
    }
  }
  return false;
}

rt::Task<AResult<void>> send_heartbeat(FunctionAgent& a) {
  AgentHeartbeatRequest req;
  req.incarnation = a.config.incarnation;
  for (const auto& [id, at] : a.attempts)
    req.active_attempts.push_back({id, at.assignment.fence_token});
  for (const auto& [id, fence] : a.preparing_attempts) req.active_attempts.push_back({id, fence});
  const std::uint64_t active = req.active_attempts.size();
  const std::uint64_t concurrency_room =
      active > std::numeric_limits<std::uint32_t>::max() ? 0 : sat_sub(a.max_concurrency, active);
  const std::uint64_t outbox_room = sat_sub(sat_sub(a.config.max_outbox_events, a.outbox.size()),
                                            a.config.max_events_per_heartbeat);
  req.available_slots =
      static_cast<std::uint32_t>(outbox_room > std::numeric_limits<std::uint32_t>::max()
                                     ? concurrency_room
                                     : std::min(concurrency_room, outbox_room));
  const std::string fixed = serialize_heartbeat_request(req);
  if (fixed.size() > kHeartbeatBodyLimit) {
    co_return fail(
        fmt::format("function-agent heartbeat metadata contains {} bytes; maximum body size is {}",
                    fixed.size(), kHeartbeatBodyLimit));
  }
  std::size_t size = fixed.size();
  for (const auto& e : a.outbox) {
    if (req.events.size() >= a.config.max_events_per_heartbeat) break;
    const std::size_t len = serialize_outbox_entry(e).size();
    const std::size_t candidate = size + (req.events.empty() ? 0 : 1) + len;
    if (candidate > kHeartbeatBodyLimit) break;
    req.events.push_back(e);
    size = candidate;
  }
  if (!a.outbox.empty() && req.events.empty()) {
    co_return fail(
        fmt::format("oldest function-agent event cannot fit in the {}-byte heartbeat body limit",
                    kHeartbeatBodyLimit));
  }
  auto agent_seg = segment(a.config.agent_id);
  if (!agent_seg) co_return fail(std::move(agent_seg.error()));
  auto body = co_await function_service_post(
      a.function_service_client, a.config,
      fmt::format("internal/v1/agents/{}/heartbeat", *agent_seg), serialize_heartbeat_request(req));
  if (!body) co_return fail(std::move(body.error()));
  auto answer = decode_answer<AgentHeartbeatResponse>(*body, read_agent_heartbeat_response);
  if (!answer) co_return fail(std::move(answer.error()));
  while (!a.outbox.empty() && a.outbox.front().sequence <= answer->acknowledged_event_sequence) {
    a.outbox.pop_front();
  }
  for (const auto& r : answer->rejected_events) {
    log_event(Level::Warn, kAgentTarget, "Function Service rejected function-agent event",
              {{"sequence", r.sequence}, {"reason", std::string_view(r.reason)}});
  }
  // With a full outbox a result is left unacknowledged: the service sends
  // it again.
  const auto outbox_full = [&a] { return a.outbox.size() >= a.config.max_outbox_events; };
  for (auto& r : answer->function_call_results) {
    if (outbox_has_call_ack(a, r)) continue;
    if (outbox_full()) continue;
    if (!a.attempts.contains(r.attempt_id)) {
      log_event(Level::Warn, kAgentTarget,
                "cannot deliver function-call result without an active attempt",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"watcher_id", std::string_view(r.watcher_id)}});
      continue;
    }
    // A stale fence token: handed to the runtime it would end every
    // attempt, and left unacknowledged it would come back for ever. Its
    // acknowledgement waiting in the outbox keeps resent copies quiet.
    if (r.fence_token != a.attempts.at(r.attempt_id).assignment.fence_token) {
      log_event(Level::Warn, kAgentTarget, "dropped function-call result with a stale fence token",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"watcher_id", std::string_view(r.watcher_id)}});
      push_outbox_event(a, FunctionCallResultAckEvent{r.attempt_id, r.fence_token, r.watcher_id});
      continue;
    }
    if (!a.pending_call_results.insert({r.attempt_id, r.watcher_id}).second) continue;
    std::string attempt_id = r.attempt_id;
    a.io_tasks.spawn(materialize_call_result(std::move(r), a.transfer_client, a.work_sender,
                                             a.io_tasks.s->aborted),
                     std::make_shared<rt::Scope>(), std::move(attempt_id));
  }
  for (auto& r : answer->request_state_results) {
    if (outbox_has_state_ack(a, r)) continue;
    if (outbox_full()) continue;
    if (!a.attempts.contains(r.attempt_id)) {
      log_event(Level::Warn, kAgentTarget,
                "cannot deliver request-state result without an active attempt",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"operation_id", std::string_view(r.operation_id)}});
      continue;
    }
    if (r.fence_token != a.attempts.at(r.attempt_id).assignment.fence_token) {
      log_event(Level::Warn, kAgentTarget, "dropped request-state result with a stale fence token",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"operation_id", std::string_view(r.operation_id)}});
      push_outbox_event(a, RequestStateResultAckEvent{r.attempt_id, r.fence_token, r.operation_id});
      continue;
    }
    if (!a.runtime) {
      log_event(Level::Warn, kAgentTarget,
                "cannot deliver request-state result without a function runtime",
                {{"attempt_id", std::string_view(r.attempt_id)},
                 {"operation_id", std::string_view(r.operation_id)}});
      continue;
    }
    RequestStateResultAckEvent ack{r.attempt_id, r.fence_token, r.operation_id};
    RuntimeInput in = input::RequestStateResult{r};
    auto d = co_await deliver_runtime_input(*a.runtime, std::move(in), a.config.request_timeout);
    if (!d) {
      log_event(Level::Warn, kAgentTarget,
                "failed to deliver request-state result; result will be replayed",
                {{"error", std::string_view(d.error().display())},
                 {"attempt_id", std::string_view(ack.attempt_id)},
                 {"operation_id", std::string_view(ack.operation_id)}});
      continue;
    }
    push_outbox_event(a, std::move(ack));
  }
  for (auto& asg : answer->assignments) {
    if (a.attempts.contains(asg.attempt_id) || a.preparing_attempts.contains(asg.attempt_id))
      continue;
    a.preparing_attempts.emplace(asg.attempt_id, asg.fence_token);
    // Not tied to the attempt: it ends only by reporting its AssignmentPrepared.
    auto scope = std::make_shared<rt::Scope>();
    a.io_tasks.spawn(prepare_assignment(std::move(asg), a.transfer_client, a.work_sender,
                                        a.secret_service, a.io_tasks.s->aborted, scope),
                     scope);
  }
  co_return AResult<void>{};
}

// ---- Registration -----------------------------------------------------------------------

rt::Task<AResult<RegisterAgentResponse>> register_agent(FunctionAgent& a) {
  const std::string body =
      write_register_agent_request({a.config.agent_id, a.config.incarnation,
                                    a.config.registration_token, a.credential->public_key()});
  std::optional<AgentError> last;
  for (std::uint64_t attempt = 1; attempt <= a.config.registration_attempts; ++attempt) {
    auto r = co_await function_service_post(a.function_service_client, a.config,
                                            "internal/v1/agents/register", body);
    if (r) {
      auto decoded = decode_answer<RegisterAgentResponse>(*r, read_register_agent_response);
      co_return decoded;
    }
    if (r.error().fenced || r.error().display() == "decode Function Service agent response") {
      co_return fail(std::move(r.error()));
    }
    log_event(Level::Warn, kAgentTarget, "function-agent registration attempt failed",
              {{"error", std::string_view(r.error().display())},
               {"attempt", attempt},
               {"max_attempts", a.config.registration_attempts}});
    last = std::move(r.error());
    if (attempt < a.config.registration_attempts)
      co_await rt::sleep_for(a.config.registration_retry_delay);
  }
  if (last) co_return fail(std::move(*last));
  co_return fail("function-agent registration failed");
}

// ---- Main loop ------------------------------------------------------------------------------

struct Ticker {
  std::atomic<bool> due{false};
  std::atomic<bool> stop{false};
  Notifier ack;
  std::shared_ptr<Notifier> wake;
};

// Ticks on the multiples of the interval from the start. A tick that came
// due while the loop was busy (a slow heartbeat) fires late, as soon as the
// loop is free; the ones it missed are skipped, and the next falls on the
// next multiple after it.
rt::Task<void> run_ticker(std::shared_ptr<Ticker> t, ms interval) {
  const Instant start = now();
  const Instant period = interval;
  Instant deadline = start;
  for (;;) {
    if (const Instant n = now(); n < deadline) {
      co_await rt::sleep_for(deadline - n);
      if (t->stop) co_return;
    }
    const Instant fired = now();
    deadline =
        fired > deadline ? start + ((fired - start) / period + 1) * period : deadline + period;
    t->due = true;
    t->wake->poke();
    co_await t->ack.wait();
    if (t->stop) co_return;
  }
}

rt::Task<void> enforce_deadlines(FunctionAgent& a) {
  const std::uint64_t room = sat_sub(a.config.max_outbox_events, a.outbox.size());
  if (!a.runtime) co_return;
  const Instant t = now();
  std::optional<std::pair<std::string, FailureReason>> lost;
  if (!a.runtime->initialized && a.runtime->init_deadline && *a.runtime->init_deadline <= t) {
    lost.emplace("function runtime initialization timed out", FailureReason::kFunctionTimeout);
  } else if (a.runtime->task->finished) {
    lost.emplace("embedded function runtime stopped", FailureReason::kRuntimeLost);
  }
  if (lost) {
    if (room >= a.attempts.size())
      co_await shutdown_runtime_and_fail_attempts(a, lost->first, lost->second);
    co_return;
  }
  if (room < 1) co_return;
  std::vector<std::string> expired;
  for (const auto& [id, at] : a.attempts) {
    if (expired.size() >= room) break;
    if (at.deadline && *at.deadline <= t) expired.push_back(id);
  }
  for (const auto& id : expired) {
    co_await cancel_in_runtime(a, id, "cancel timed-out function execution");
    auto it = a.attempts.find(id);
    if (it == a.attempts.end()) continue;
    const std::uint64_t fence = it->second.assignment.fence_token;
    erase_attempt(a, it);
    push_failure(a, id, fence, FailureReason::kFunctionTimeout, "function execution timed out");
  }
}

}  // namespace

std::string heartbeat_status_text(std::uint16_t status) {
  std::string_view reason = http_reason_phrase(status);
  return fmt::format("{} {}", status,
                     reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::optional<PreparationFailure> match_resolved_values(
    const std::vector<FunctionSecretReference>& refs, const Uuid& grant_id, ResolveResponse& answer,
    std::vector<ResolvedEnvironmentVariable>& out) {
  if (!(answer.grant_id == grant_id) || answer.values.size() != refs.size()) {
    return rejected("Secret Service returned a mismatched credential batch");
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto& ref = refs[i];
    auto& v = answer.values[i];
    bool ok = v.secret_id == ref.secret_id && v.purpose == "env" && v.target == ref.target;
    if (ok) {
      if (auto* p = std::get_if<PinnedVersion>(&ref.version_policy)) {
        ok = v.version_id == p->version_id;
      } else {
        ok = !(v.version_id == Uuid{});
      }
    }
    ok = ok && valid_target(v.target) && seen.insert(v.target).second &&
         v.value.view().find('\0') == std::string_view::npos;
    if (!ok) {
      out.clear();
      for (auto& rest : answer.values) rest.value.wipe();
      return rejected("Secret Service returned a mismatched credential reference");
    }
    out.push_back(ResolvedEnvironmentVariable{v.target, std::move(v.value)});
  }
  return std::nullopt;
}

rt::Task<AResult<std::string>> download_function_input(http::Client client, BlobReference blob,
                                                       AgentReadPlan plan) {
  if (plan.method != "GET") {
    co_return fail(
        fmt::format("Function Service returned unsupported blob read method {}", plan.method));
  }
  std::string bytes;
  if (plan.url.rfind("file://", 0) == 0) {
    auto path = local_path(plan.url);
    if (!path)
      co_return fail(AgentError::msg(path.error()).context("parse local function input URL"));
    if (!*path) co_return fail("local function input URL is not a file path");
    // Named, not a temporary: g++ 12 destroys a temporary inside co_await twice.
    auto job = [p = **path] { return read_file(p); };
    std::optional<cov::expected<std::string, std::string>> r;
    try {
      auto got = co_await rt::Runtime::get().blocking(std::move(job));
      r.emplace(std::move(got));
    } catch (const std::exception&) {
      r.emplace(cov::unexpected(std::string(kBackgroundTaskFailed)));
    }
    if (!*r) co_return fail(AgentError::msg(r->error()).context("read local function input"));
    bytes = std::move(**r);
  } else {
    http::Request req;
    req.method = http::Method::Get;
    req.url = plan.url;
    req.sensitive_query = true;
    for (const auto& [n, v] : plan.headers) req.headers.add(n, v);
    auto resp = co_await client.send(std::move(req));
    if (!resp)
      co_return fail(AgentError::msg(resp.error().text()).context("download function input"));
    if (resp->status() < 200 || resp->status() > 299) {
      co_return fail(fmt::format("object store rejected function input download with {}",
                                 heartbeat_status_text(resp->status())));
    }
    // Reading stops past the declared size: the size check fails anyway.
    for (;;) {
      auto c = co_await resp->next_chunk();
      if (!c)
        co_return fail(AgentError::msg(c.error().text()).context("read function input response"));
      if (!*c) break;
      bytes += **c;
      if (bytes.size() > blob.size_bytes) break;
    }
  }
  auto ok = co_await check_blob(bytes, blob);
  if (!ok) co_return fail(std::move(ok.error()));
  co_return bytes;
}

// ---- Pieces shared with the binding -------------------------------------------------------

void ShutdownSignals::request() {
  ++count_;
  poke_all();
}
void ShutdownSignals::interrupt_unavailable() {
  unavailable_ = true;
  poke_all();
}
void ShutdownSignals::poke_all() {
  std::vector<std::shared_ptr<Notifier>> ws;
  {
    std::lock_guard l(mu_);
    for (const auto& w : watchers_) {
      if (auto n = w.lock()) ws.push_back(std::move(n));
    }
  }
  for (auto& w : ws) w->poke();
}
void ShutdownSignals::watch(const std::shared_ptr<Notifier>& n) {
  std::lock_guard l(mu_);
  std::erase_if(watchers_, [](const std::weak_ptr<Notifier>& w) { return w.expired(); });
  watchers_.push_back(n);
}

void IoTasks::spawn(rt::Task<void> t, std::shared_ptr<rt::Scope> scope, std::string attempt_id) {
  std::uint64_t id = 0;
  {
    std::lock_guard l(s->mu);
    ++s->running;
    id = s->next_id++;
    s->live.emplace(id, Entry{std::move(attempt_id), scope});
  }
  rt::Runtime::get().spawn(
      std::move(t),
      [sh = s, id](std::exception_ptr ep) {
        std::optional<std::string> failure;
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            failure = e.what();
          } catch (...) {
            failure = "task failed";
          }
        }
        {
          std::lock_guard l(sh->mu);
          --sh->running;
          sh->live.erase(id);
          sh->ended.push_back(std::move(failure));
        }
        if (sh->wake) sh->wake->poke();
      },
      std::move(scope));
}
void IoTasks::abort(const std::string& attempt_id) {
  std::vector<std::shared_ptr<rt::Scope>> scopes;
  {
    std::lock_guard l(s->mu);
    for (const auto& [id, e] : s->live) {
      if (!e.attempt_id.empty() && e.attempt_id == attempt_id) scopes.push_back(e.scope);
    }
  }
  for (auto& sc : scopes) sc->abort();
}
void IoTasks::abort_all() {
  *s->aborted = true;
  std::vector<std::shared_ptr<rt::Scope>> scopes;
  {
    std::lock_guard l(s->mu);
    for (const auto& [id, e] : s->live) scopes.push_back(e.scope);
  }
  for (auto& sc : scopes) sc->abort();
}
bool IoTasks::empty() {
  std::lock_guard l(s->mu);
  return s->running == 0 && s->ended.empty();
}
std::optional<std::optional<std::string>> IoTasks::take_ended() {
  std::lock_guard l(s->mu);
  if (s->ended.empty()) return std::nullopt;
  auto e = std::move(s->ended.front());
  s->ended.pop_front();
  return e;
}

AResult<NewAgent> new_function_agent(FunctionAgentConfig config,
                                     std::shared_ptr<ShutdownSignals> signals) {
  const http::Url& u = config.function_service_url;
  if (config.function_service_url_other_scheme || (u.scheme() != "http" && u.scheme() != "https") ||
      u.host().empty()) {
    return fail("function-service URL must be an absolute HTTP origin");
  }
  if (u.path() != "/" || u.query() || u.fragment()) {
    return fail("function-service URL must not contain a path, query, or fragment");
  }
  if (config.registration_token.empty() || config.agent_id.empty() || config.incarnation.empty()) {
    return fail("agent identity and registration token must not be empty");
  }
  // The id is one path segment of every request: "." or ".." would name
  // another resource.
  if (!segment(config.agent_id)) {
    return fail(fmt::format("agent id `{}` cannot be used as a path segment", config.agent_id));
  }
  if (config.heartbeat_interval.count() == 0 || config.request_timeout.count() == 0 ||
      config.io_transfer_timeout.count() == 0 || config.registration_attempts == 0 ||
      config.registration_retry_delay.count() == 0 || config.max_events_per_heartbeat == 0 ||
      config.max_outbox_events == 0 || config.shutdown_timeout.count() == 0) {
    return fail("function-agent intervals and work bounds must be non-zero");
  }
  if (config.max_outbox_events <= config.max_events_per_heartbeat) {
    return fail("function-agent outbox must exceed one heartbeat event batch");
  }
  auto credential = WorkloadCredential::generate();
  if (!credential) return fail(credential.error());
  std::shared_ptr<const SecretServiceClient> secret;
  if (config.secret_service_workload_url_other_scheme) {
    return fail("Secret Service workload resolution requires HTTPS and a bounded timeout");
  }
  if (config.secret_service_workload_url) {
    if (config.secret_service_workload_url->href().rfind("https://", 0) != 0 ||
        config.credential_request_timeout.count() == 0) {
      return fail("Secret Service workload resolution requires HTTPS and a bounded timeout");
    }
    auto client = http::Client::build({.timeout = config.credential_request_timeout});
    if (!client)
      return fail(AgentError::msg(client.error().text())
                      .context("build Function Agent Secret Service client"));
    auto joined = http::parse_url("workload/v1/resolve", &*config.secret_service_workload_url);
    if (!joined)
      return fail(AgentError::msg(joined.error().message)
                      .context("join Secret Service workload resolve path"));
    secret = std::make_shared<const SecretServiceClient>(SecretServiceClient{
        joined->href(), config.credential_request_timeout, *client, *credential});
  }
  auto fs = http::Client::build({.timeout = config.request_timeout});
  if (!fs)
    return fail(
        AgentError::msg(fs.error().text()).context("build Function Service agent HTTP client"));
  auto transfer = http::Client::build({.timeout = config.io_transfer_timeout});
  if (!transfer) {
    return fail(AgentError::msg(transfer.error().text())
                    .context("build function-agent object transfer HTTP client"));
  }
  const std::size_t cap = config.max_outbox_events;
  auto [work_tx, work_rx] = make_pipe<AgentWork>(cap);
  auto [in_tx, in_rx] = make_pipe<RuntimeInput>(cap);
  auto [sdk_in_tx, sdk_in_rx] = make_pipe<SdkInput>(cap);
  auto [sdk_out_tx, sdk_out_rx] = make_pipe<SdkOutput>(cap);

  auto agent = std::make_unique<FunctionAgent>();
  agent->wake = std::make_shared<Notifier>();
  auto task = std::make_shared<RuntimeTask>();
  task->agent = agent->wake;
  rt::Runtime::get().spawn(
      run_embedded_runtime(std::move(in_rx), std::move(sdk_out_rx), std::move(sdk_in_tx), work_tx,
                           task),
      [task](std::exception_ptr) {
        task->finished = true;
        task->agent->poke();
      },
      task->scope);
  agent->config = std::move(config);
  agent->runtime = RuntimeHandle{std::move(in_tx), task, false, std::nullopt};
  agent->function_service_client = *fs;
  agent->transfer_client = *transfer;
  agent->work_sender = std::move(work_tx);
  agent->work_receiver = std::move(work_rx);
  agent->work_receiver.watch(agent->wake);
  agent->io_tasks.s->wake = agent->wake;
  agent->credential = *credential;
  agent->secret_service = std::move(secret);
  agent->signals = signals ? std::move(signals) : std::make_shared<ShutdownSignals>();
  agent->signals->watch(agent->wake);
  auto handle = std::make_shared<FunctionAgentHandle>();
  handle->sdk_output = std::move(sdk_out_tx);
  handle->sdk_input = std::move(sdk_in_rx);
  return NewAgent{std::move(agent), std::move(handle)};
}

rt::Task<AResult<void>> run_function_agent(std::unique_ptr<FunctionAgent> agent) {
  FunctionAgent& a = *agent;
  auto reg = co_await register_agent(a);
  if (!reg) co_return fail(std::move(reg.error()));
  if (reg->protocol_version != kProtocolVersion) {
    co_return fail(fmt::format("Function Service returned protocol version {}; agent requires {}",
                               reg->protocol_version, kProtocolVersion));
  }
  if (a.config.max_outbox_events <= reg->max_concurrency) {
    co_return fail(fmt::format("agent max_outbox_events {} must exceed function max_concurrency {}",
                               a.config.max_outbox_events, reg->max_concurrency));
  }
  a.next_event_sequence = reg->next_event_sequence;
  a.max_concurrency = reg->max_concurrency;
  log_event(Level::Info, kAgentTarget, "function agent registered",
            {{"agent_id", std::string_view(a.config.agent_id)},
             {"incarnation", std::string_view(a.config.incarnation)},
             {"sandbox_id", std::string_view(reg->sandbox_id)},
             {"namespace", std::string_view(reg->namespace_)},
             {"application", std::string_view(reg->application)},
             {"function", std::string_view(reg->function)},
             {"max_concurrency", static_cast<std::uint64_t>(reg->max_concurrency)}});
  auto ticker = std::make_shared<Ticker>();
  ticker->wake = a.wake;
  rt::Runtime::get().spawn(run_ticker(ticker, a.config.heartbeat_interval),
                           [](std::exception_ptr) {});
  struct StopTicker {
    std::shared_ptr<Ticker> t;
    ~StopTicker() {
      t->stop = true;
      t->ack.poke();
    }
  } stop_ticker{ticker};

  // Only requests made from here on count; the signal arm watches for them
  // on every pass.
  const std::uint64_t signal_mark = a.signals->count();
  for (;;) {
    if (a.invariant_broken)
      co_return fail("function-agent event outbox capacity invariant violated");
    const bool work_enabled = work_load(a) <= a.config.max_outbox_events;
    const unsigned first = random_below(4);
    int fired = -1;
    for (unsigned k = 0; k < 4 && fired < 0; ++k) {
      const unsigned arm = (first + k) % 4;
      if (arm == 0 && ticker->due) fired = 0;
      if (arm == 1 && work_enabled && a.work_receiver.ready()) fired = 1;
      if (arm == 2 && !a.io_tasks.empty()) {
        std::lock_guard l(a.io_tasks.s->mu);
        if (!a.io_tasks.s->ended.empty()) fired = 2;
      }
      if (arm == 3 && a.signals->since(signal_mark)) fired = 3;
    }
    if (fired < 0) {
      co_await a.wake->wait();
      continue;
    }
    if (fired == 0) {
      ticker->due = false;
      while (work_load(a) <= a.config.max_outbox_events) {
        bool closed = false;
        auto item = a.work_receiver.try_receive(closed);
        if (!item) break;
        AgentWork w = std::move(*item);
        co_await handle_agent_work(a, std::move(w));
      }
      co_await enforce_deadlines(a);
      auto hb = co_await send_heartbeat(a);
      if (!hb) {
        if (hb.error().fenced) {
          a.io_tasks.abort_all();
          co_await stop_active_attempts(a);
          co_return fail(std::move(hb.error()));
        }
        log_event(Level::Warn, kAgentTarget, "function-agent heartbeat failed; retaining outbox",
                  {{"error", std::string_view(hb.error().display())}});
      }
      ticker->ack.poke();
    } else if (fired == 1) {
      bool closed = false;
      auto item = a.work_receiver.try_receive(closed);
      if (item) {
        AgentWork w = std::move(*item);
        co_await handle_agent_work(a, std::move(w));
      }
    } else if (fired == 2) {
      auto ended = a.io_tasks.take_ended();
      if (ended && *ended) {
        log_event(Level::Warn, kAgentTarget, "function-agent I/O task failed",
                  {{"error", std::string_view(**ended)}});
      }
    } else {
      log_event(Level::Info, kAgentTarget, "function-agent shutdown requested");
      a.io_tasks.abort_all();
      co_await stop_active_attempts(a);
      co_return AResult<void>{};
    }
  }
}

rt::Task<cov::expected<std::string, std::string>> next_input_task(
    std::shared_ptr<FunctionAgentHandle> handle) {
  std::optional<SdkInput> in;
  {
    auto guard = co_await handle->input_mu.lock();
    in = co_await handle->sdk_input.receive();
  }
  if (!in) co_return cov::unexpected(std::string(kCoreStopped));
  co_return serialize_sdk_input(*in);
}

rt::Task<cov::expected<void, std::string>> submit_output_task(
    std::shared_ptr<FunctionAgentHandle> handle, std::string text, Turns::Turn turn) {
  co_await turn.wait();
  auto out = deserialize_sdk_output(text);
  if (!out) co_return cov::unexpected(std::move(out.error()));
  SdkOutput value = std::move(*out);
  auto placed = handle->sdk_output.enqueue(std::move(value));
  turn.end();  // placed or queued: the next call may take its place
  if (!co_await placed.wait()) co_return cov::unexpected(std::string(kCoreStopped));
  co_return cov::expected<void, std::string>{};
}

}  // namespace cov::agent
