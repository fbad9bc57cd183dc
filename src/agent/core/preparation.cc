// Assignment preparation: secret resolution, then the downloads an assignment needs.
#include "agent/core/loop.h"

#include <limits>
#include <set>

#include "base/base64.h"
#include "base/text.h"

namespace cov::agent::detail {
namespace {

// Turns an assignment into one that can run, or into a failure with a reason, and reports either
// through the work pipe. Secrets come first: one task asks the Secret Service while another runs a
// timer, and both write to a shared step that the preparation waits on. The answer is accepted
// only if it matches the references one by one. Downloads follow in sequence and are stored in the
// assignment as base64. Grants and read plans are moved out of the assignment as they are used, so
// they do not travel on with it.
constexpr std::size_t kSecretBodyLimit = 8388608;

// Variables that steer the dynamic loader, Node.js or Python at start-up, which a secret may not
// set.
constexpr const char* kReservedTargets[] = {
    "NODE_PATH",    "LD_PRELOAD",      "PYTHONHOME",         "PYTHONPATH",
    "NODE_OPTIONS", "LD_LIBRARY_PATH", "PYTHONFAULTHANDLER", "DYLD_INSERT_LIBRARIES"};

// Accepts 1 to 256 ASCII letters, digits and underscores, not starting with a digit. API_KEY2
// passes, while 2KEY fails on its first character and COVALMERIC_X on its prefix.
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

// For credentials that could not be obtained, as after a timeout or a 5xx status; rejected() is
// for a grant that is refused or values that do not match.
PreparationFailure unavailable(std::string m) {
  return {FailureReason::kCredentialUnavailable, std::move(m)};
}
PreparationFailure rejected(std::string m) {
  return {FailureReason::kCredentialRejected, std::move(m)};
}

struct SecretStep {
  std::mutex mu;
  // The outer optional is empty while the request runs. Once set, an empty inner one means
  // success, and env then holds the values. mu guards both, along with timed_out.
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
  // The signature covers this timestamp, so the header below has to carry the same ts and not a
  // fresh reading of the clock.
  std::string signature =
      sign_secret_resolve_request(*svc->credential, ts, attempt_id, grant.bearer_token.view());
  http::Request req;
  req.method = http::Method::Post;
  req.url = svc->resolve_url;
  std::string auth = "Bearer ";
  auth += grant.bearer_token.view();
  req.headers.set("Authorization", auth);
  // The string holds the bearer token in plain text and is not needed once the header is set.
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
  // The test comes before the send, so the token never leaves over a URL with another scheme.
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
    // These statuses describe a passing condition and not a verdict on the grant: 429 and 503
    // count as unavailable, while 302 and 403 count as rejected.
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
  // The value must be exactly no-store; "no-store, private" is refused as well. Only the first
  // Cache-Control header is looked at.
  if (!cc || *cc != "no-store")
    co_return unavailable("Secret Service credential response did not prohibit caching");
  // An early refusal based on the announced length. A missing length, or one with a character that
  // is not a digit, is passed over here, since the read loop counts the bytes that really arrive.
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
    // Tested before appending, so buf never grows past the limit. The chunk and the buffer may
    // both hold secret text, and both are wiped on this path.
    if (buf.size() + (*c)->size() > kSecretBodyLimit) {
      wipe_string(**c);
      wipe_string(buf);
      co_return unavailable("Secret Service credential response exceeded its size limit");
    }
    buf += **c;
    wipe_string(**c);
  }
  auto answer = read_resolve_response(buf);
  // Wiped before the answer is examined, so the raw text is cleared whether or not it could be
  // read.
  wipe_string(buf);
  if (!answer) co_return unavailable("Secret Service returned an invalid credential response");
  auto failure = match_resolved_values(refs, grant.grant_id, *answer, out);
  co_return failure;
}

rt::Task<void> secret_step_task(std::shared_ptr<SecretStep> step,
                                std::shared_ptr<const SecretServiceClient> svc,
                                std::string attempt_id, AgentCredentialGrant grant,
                                std::vector<FunctionSecretReference> refs) {
  // Lives in this coroutine's frame because resolve_request fills it by reference across its
  // awaits.
  std::vector<ResolvedEnvironmentVariable> env;
  auto f = co_await resolve_request(std::move(svc), std::move(attempt_id), std::move(grant),
                                    std::move(refs), env);
  {
    std::lock_guard l(step->mu);
    step->result.emplace(std::move(f));
    // Stored under the same lock as the result, so a waiter that sees success also finds the
    // values.
    if (!*step->result) step->env = std::move(env);
  }
  step->wake->poke();
}

// Only raises a flag and wakes the waiter; it does not stop the request itself.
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
    // A grant with nothing to resolve is treated as a mismatch and not ignored.
    if (a.credential_grant)
      co_return rejected("credential grant was supplied without secret references");
    co_return std::nullopt;
  }
  // Checked before any request is made, so a grant meant for another agent is never sent.
  if (a.credential_transport_identity != svc->credential->identity()) {
    co_return rejected("credential grant is bound to another Function Agent");
  }
  if (!a.credential_grant)
    co_return unavailable("secret-bearing assignment has no credential grant");
  AgentCredentialGrant grant = std::move(*a.credential_grant);
  // Moving from an optional leaves it engaged, so the reset is what takes the grant out of the
  // assignment.
  a.credential_grant.reset();
  // Held by shared pointer so that a request or timer still running after this coroutine returns
  // has somewhere valid to write.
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
    // Released at the end of each pass, so the lock is not held while waiting.
    std::lock_guard l(step->mu);
    // Looked at before timed_out: a result that is in by the time the waiter runs wins over a
    // timer that fired as well.
    if (step->result) {
      if (*step->result) co_return std::move(**step->result);
      a.resolved_environment = std::move(*step->env);
      co_return std::nullopt;
    }
    if (step->timed_out) co_return unavailable("Secret Service credential resolution timed out");
  }
}

}  // namespace

// Each way out sends one AssignmentPrepared, holding either the assignment or the failure. The
// heartbeat has already listed the attempt as preparing and relies on that report to learn how it
// ended.
rt::Task<void> prepare_assignment(AgentAssignment a, http::Client transfer,
                                  PipeSender<AgentWork> sender,
                                  std::shared_ptr<const SecretServiceClient> svc,
                                  std::shared_ptr<std::atomic<bool>> aborted,
                                  std::shared_ptr<rt::Scope> scope) {
  // Copied up front because a is moved into the final work item, and failures need both values
  // too.
  const std::string attempt_id = a.attempt_id;
  const std::uint64_t fence = a.fence_token;
  auto finish = [&](PreparationFailure f) {
    AgentWork item = work::AssignmentPrepared{attempt_id, fence, cov::unexpected(std::move(f))};
    return send_work(sender, aborted, std::move(item));
  };
  // Without a client, an assignment passes only if it has neither secret references nor a grant.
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
  // The closure is a named local because its coroutine reaches the captures through it; it has to
  // stay alive until the await below is done.
  auto downloads = [&]() -> rt::Task<AResult<void>> {
    if (a.application_code_blob) {
      // Compares the two digests the assignment carries before anything is fetched, so a
      // contradictory one costs no transfer.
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
      // Inputs lacking a blob or a read plan are passed on with the data they came with. The first
      // failed download ends the loop.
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
    // Uses the runtime reason and not a credential one, as the secrets are already settled at this
    // point.
    PreparationFailure f{FailureReason::kRuntimeLost,
                         "download function inputs: " + d.error().full()};
    co_await finish(std::move(f));
    co_return;
  }
  AgentWork item = work::AssignmentPrepared{attempt_id, fence, std::move(a)};
  co_await send_work(sender, aborted, std::move(item));
}

}  // namespace cov::agent::detail

namespace cov::agent {

using namespace detail;

// Pairs values with references by position: references A, B answered with B, A are refused even
// though both are present. Succeeds with out holding one variable per reference, or fails with out
// emptied if a pair does not match.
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
      // A pinned reference needs exactly its version; any other policy takes whichever version
      // came back, provided that its id is not the default Uuid.
      if (auto* p = std::get_if<PinnedVersion>(&ref.version_policy)) {
        ok = v.version_id == p->version_id;
      } else {
        ok = !(v.version_id == Uuid{});
      }
    }
    // A second value for the same target fails at the insert. A NUL byte is refused because an
    // environment string ends at the first one.
    ok = ok && valid_target(v.target) && seen.insert(v.target).second &&
         v.value.view().find('\0') == std::string_view::npos;
    if (!ok) {
      // All or nothing: values accepted in earlier rounds are discarded, and those still in the
      // answer are wiped.
      out.clear();
      for (auto& rest : answer.values) rest.value.wipe();
      return rejected("Secret Service returned a mismatched credential reference");
    }
    out.push_back(ResolvedEnvironmentVariable{v.target, std::move(v.value)});
  }
  return std::nullopt;
}

}  // namespace cov::agent
