/*
 * Keeps the state of each running attempt between the agent and the language runner, and
 * translates messages both ways. Runner outputs enter through apply_sdk_output, which drops those
 * of finished attempts and hands the rest to a handler; agent inputs enter through
 * apply_runtime_input, where an empty optional means there is nothing to tell the runner. Watches
 * and request-state operations share one cursor per attempt and are compared with the recorded
 * history in the order issued. A broken protocol rule comes back as an error, while a replay
 * mismatch comes back as a Failure output that ends just that attempt. An attempt that ends
 * normally, by cancel or by mismatch moves from attempts_ to the bounded completed_ memory.
 */
#include "agent/embedded/function_runtime.h"

#include <fmt/format.h>

#include <limits>

#include "agent/embedded/lifecycle.h"
#include "base/base64.h"

namespace cov::agent {
namespace {

constexpr std::size_t kMaxOperationId = 512;
constexpr std::size_t kMaxStateKey = 1024;
// Applies to the decoded bytes, not to the base64 text, which is about a third longer.
constexpr std::size_t kMaxStateValue = 1048576;

// ---- Debug-style rendering ----------------------------------------------------

void render_str(std::string& out, std::string_view s) {
  out += '"';
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range tested below; as
  // signed values they would be negative and count as less than 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          // Bytes of multi-byte UTF-8 characters pass through one by one, which leaves the
          // character whole in the output.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void render_bytes(std::string& out, const json::Bytes& b) {
  out += '[';
  for (std::size_t i = 0; i < b.value.size(); ++i) {
    if (i) out += ", ";
    // The cast gives 0 to 255 even where char is signed. The two bytes of "hi" render as [104,
    // 105].
    out += std::to_string(static_cast<unsigned char>(b.value[i]));
  }
  out += ']';
}

void render_opt_str(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  render_str(out, *s);
  out += ')';
}

void render_args(std::string& out, const std::vector<FunctionArgument>& args) {
  out += '[';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    if (auto* r = std::get_if<FunctionRunOutput>(&args[i])) {
      out += "FunctionRunOutput { function_call_id: ";
      render_str(out, r->function_call_id);
      out += " }";
    } else {
      const auto& d = std::get<DataArgument>(args[i]);
      out += "Data { data: ";
      render_bytes(out, d.data);
      out += ", metadata: ";
      render_bytes(out, d.metadata);
      out += ", content_type: ";
      render_str(out, d.content_type);
      out += " }";
    }
  }
  out += ']';
}

void render_updates(std::string& out, const GraphUpdates& u) {
  out += "GraphUpdates { operations: [";
  // Operations appear in stored order, which is the order in which the runner defined them.
  for (std::size_t i = 0; i < u.operations.size(); ++i) {
    if (i) out += ", ";
    if (auto* f = std::get_if<ComputeFunctionCall>(&u.operations[i])) {
      const FunctionCall& c = f->call;
      out += "FunctionCall { call: FunctionCall { function_call_id: ";
      render_str(out, c.function_call_id);
      out += ", inputs: ";
      render_args(out, c.inputs);
      out += ", function_name: ";
      render_str(out, c.function_name);
      out += ", call_metadata: ";
      render_bytes(out, c.call_metadata);
      out += ", parent_function_call_id: ";
      render_opt_str(out, c.parent_function_call_id);
      out += " } }";
    } else {
      const ReduceOperation& r = std::get<ComputeReduce>(u.operations[i]).operation;
      out += "Reduce { operation: ReduceOperation { function_call_id: ";
      render_str(out, r.function_call_id);
      out += ", collection: ";
      render_args(out, r.collection);
      out += ", function_name: ";
      render_str(out, r.function_name);
      out += ", call_metadata: ";
      render_bytes(out, r.call_metadata);
      out += " } }";
    }
  }
  out += "], output_function_call_id: ";
  render_str(out, u.output_function_call_id);
  out += " }";
}

// A text is empty when only Unicode white space is left of it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
// Decodes UTF-8 by hand and stops at the first character that isn't white space. Empty input
// counts as blank. Three-byte sequences are enough, because the highest space in the list is
// U+3000.
bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    char32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      // For example, C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space.
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), n = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
    } else {
      // A four-byte lead, a stray continuation byte or a sequence cut short can't be a listed
      // space, so the text counts as not blank.
      return false;
    }
    if (!is_unicode_space(cp)) return false;
    i += n;
  }
  return true;
}

// The context says which field was being decoded; the base64 error alone wouldn't tell the fields
// of one message apart.
AResult<std::string> decode(std::string_view text, std::string context) {
  auto d = base64_decode(text);
  if (!d) return fail(AgentError::msg(d.error()).context(std::move(context)));
  return std::move(*d);
}

bool operations_equal(const RequestStateOperation& a, const RequestStateOperation& b) {
  return a == b;
}

bool commands_equal(const ExecutionHistoryCommand& a, const ExecutionHistoryCommand& b) {
  // Must come first: std::get below throws when the two commands hold different alternatives.
  if (a.index() != b.index()) return false;
  if (auto* fa = std::get_if<FunctionCallCommand>(&a)) {
    const auto& fb = std::get<FunctionCallCommand>(b);
    // The timeout is part of the identity: the same graph recorded without a timeout and now
    // watched with 5000 ms is a mismatch.
    return fa->updates == fb.updates && fa->timeout_ms == fb.timeout_ms;
  }
  return operations_equal(std::get<RequestStateCommand>(a).operation,
                          std::get<RequestStateCommand>(b).operation);
}

std::uint64_t saturating_inc(std::uint64_t v) {
  // Stays at the maximum instead of wrapping to 0, since the cursor is 1-based and its readers
  // subtract 1 from it.
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

}  // namespace

// Both sides of a replay mismatch text come from here, so a change in spacing or field order
// changes the messages that callers see.
std::string render_command(const ExecutionHistoryCommand& c) {
  std::string out;
  if (auto* f = std::get_if<FunctionCallCommand>(&c)) {
    out += "FunctionCall { updates: ";
    render_updates(out, f->updates);
    out += ", timeout_ms: ";
    // The explicit std::string gives both branches of the conditional one type.
    out += f->timeout_ms ? "Some(" + std::to_string(*f->timeout_ms) + ")" : std::string("None");
    out += " }";
  } else {
    const auto& op = std::get<RequestStateCommand>(c).operation;
    out += "RequestState { operation: ";
    if (auto* g = std::get_if<RequestStateGet>(&op)) {
      out += "Get { key: ";
      render_str(out, g->key);
      out += " }";
    } else {
      const auto& s = std::get<RequestStateSet>(op);
      out += "Set { key: ";
      render_str(out, s.key);
      out += ", value_base64: ";
      render_str(out, s.value_base64);
      out += " }";
    }
    out += " }";
  }
  return out;
}

// The pointer refers to the map's own element. Inserting other attempts leaves it valid, but
// erasing this one does not, so callers must stop using it once the attempt has been failed or
// extracted.
AResult<FunctionRuntime::AttemptState*> FunctionRuntime::lookup(const std::string& attempt_id) {
  auto it = attempts_.find(attempt_id);
  if (it == attempts_.end()) {
    return fail(fmt::format("language runner referenced unknown attempt {}", attempt_id));
  }
  return &it->second;
}

// Returns the 1-based position given to the command. With two recorded entries, commands 1 and 2
// are compared with history[0] and history[1], and the third is new and gets position 3. A
// mismatch leaves the cursor where it was.
cov::expected<std::uint64_t, std::string> FunctionRuntime::check_replay(
    AttemptState& a, const ExecutionHistoryCommand& observed) {
  const std::uint64_t c = a.cursor;
  const auto& history = a.assignment.execution_history;
  // Past the recorded history there is nothing to compare, so the command is accepted as new work.
  if (c - 1 >= history.size()) {
    a.cursor = saturating_inc(c);
    return c;
  }
  const auto& recorded = history[c - 1].command;
  if (commands_equal(recorded, observed)) {
    a.cursor = saturating_inc(c);
    return c;
  }
  return cov::unexpected(
      fmt::format("deterministic replay mismatch at execution-history sequence {}: expected {}, "
                  "observed {}",
                  c, render_command(recorded), render_command(observed)));
}

// completed_ answers lookups and completed_order_ remembers age; both must hold the same ids. Once
// an id is pushed out, an output for it is reported as an unknown attempt and an assignment for it
// starts afresh.
void FunctionRuntime::remember_completed_attempt(const std::string& attempt_id) {
  // A repeated id returns before the push. Queued twice, it would be erased from the set when its
  // older entry came up, while the newer one was still waiting.
  if (!completed_.insert(attempt_id).second) return;
  completed_order_.push_back(attempt_id);
  while (completed_order_.size() > kCompletedMemory) {
    // The set entry goes first, while front() still refers to the id.
    completed_.erase(completed_order_.front());
    completed_order_.pop_front();
  }
}

// Ends the attempt and builds its Failure output. attempt_id is read after the erase, so it must
// not refer to a string inside the attempt's state.
RuntimeOutput FunctionRuntime::fail_attempt_on_replay_mismatch(const std::string& attempt_id,
                                                               std::string message) {
  auto it = attempts_.find(attempt_id);
  if (it != attempts_.end()) {
    // Comes before the erase because the event is built from the stored assignment.
    emit_lifecycle_event(it->second.assignment, kAllocationsFinished, "Allocations completed");
    attempts_.erase(it);
  }
  remember_completed_attempt(attempt_id);
  return output::Failure{attempt_id, FailureReason::kReplayEventHistoryMismatch,
                         std::move(message)};
}

// Called before an attempt may finish: the runner must have issued at least as many commands as
// the history records. On a shortfall the attempt is already gone when this returns, and the
// reference passed in no longer refers to anything.
std::optional<RuntimeOutput> FunctionRuntime::incomplete_replay(AttemptState& a) {
  // The cursor names the next position, so one less is the number of commands accepted. A fresh
  // cursor of 1 with two recorded entries reports 0 against 2.
  const std::uint64_t issued = a.cursor - 1;
  const std::uint64_t recorded = a.assignment.execution_history.size();
  if (issued >= recorded) return std::nullopt;
  // Copied because the callee erases the attempt that owns this string and uses the id afterwards.
  std::string id = a.assignment.attempt_id;
  return fail_attempt_on_replay_mismatch(
      id, fmt::format("deterministic replay ended after {} commands but durable history "
                      "contains {}",
                      issued, recorded));
}

// ---- Runner outputs -------------------------------------------------------------

AResult<std::vector<RuntimeOutput>> FunctionRuntime::apply_sdk_output(SdkOutput out) {
  using Outs = std::vector<RuntimeOutput>;
  if (std::holds_alternative<SdkInitialized>(out)) {
    // Initialization must come first and exactly once; a repeat is an error rather than a no-op.
    if (initialized_) return fail("language runner emitted initialized more than once");
    initialized_ = true;
    return Outs{output::Initialized{}};
  }
  if (!initialized_) return fail("language runner emitted execution output before initialization");
  // Finds the id without naming each message type: an alternative with an attempt_id member yields
  // it, another yields an empty string. The reference points into out, which lives until this
  // method returns.
  const std::string& attempt_id = std::visit(
      [](auto& o) -> const std::string& {
        if constexpr (requires { o.attempt_id; }) {
          return o.attempt_id;
        } else {
          // Static, because the lambda returns a reference that has to outlive its call.
          static const std::string none;
          return none;
        }
      },
      out);
  // Output can still arrive after a cancel or failure. It is dropped before any handler checks its
  // content, so even a malformed late batch causes no error.
  if (completed_.contains(attempt_id)) return Outs{};

  return std::visit(
      [&](auto& o) -> AResult<Outs> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, SdkSuspend> || std::is_same_v<T, SdkResume>) {
          // The lookup serves as an existence check; its state isn't needed for these messages.
          auto a = lookup(o.attempt_id);
          if (!a) return fail(std::move(a.error()));
          if constexpr (std::is_same_v<T, SdkSuspend>) {
            return Outs{output::Suspend{o.attempt_id}};
          } else {
            return Outs{output::Resume{o.attempt_id}};
          }
        } else if constexpr (std::is_same_v<T, SdkProgress>) {
          auto a = lookup(o.attempt_id);
          if (!a) return fail(std::move(a.error()));
          return Outs{output::Progress{o.attempt_id, std::move(o.message)}};
        } else if constexpr (std::is_same_v<T, SdkCallBatch>) {
          return call_batch(o);
        } else if constexpr (std::is_same_v<T, SdkWatch>) {
          return watch(o);
        } else if constexpr (std::is_same_v<T, SdkRequestState>) {
          return request_state(o);
        } else if constexpr (std::is_same_v<T, SdkSuccess>) {
          return success(o);
        } else if constexpr (std::is_same_v<T, SdkFailure>) {
          return failure(o);
        } else {
          // Initialized has already returned above, but std::visit still needs a result for that
          // alternative.
          return Outs{};
        }
      },
      out);
}

// Records calls and produces no output. They leave the runtime as part of the graph in a later
// watch or in a call-graph success, so a batch takes no history position of its own.
AResult<std::vector<RuntimeOutput>> FunctionRuntime::call_batch(SdkCallBatch& b) {
  if (b.calls.empty()) {
    return fail(
        fmt::format("language runner emitted an empty call batch for attempt {}", b.attempt_id));
  }
  auto found = lookup(b.attempt_id);
  if (!found) return fail(std::move(found.error()));
  AttemptState& a = **found;
  for (SdkFunctionCall& sc : b.calls) {
    if (sc.function_call_id.empty() || sc.function_name.empty()) {
      return fail("language runner function call identity and function name must not be empty");
    }
    FunctionCall call;
    call.function_call_id = sc.function_call_id;
    call.function_name = sc.function_name;
    // The parent comes from the assignment, not from the runner's message.
    call.parent_function_call_id = a.assignment.function_run_id;
    for (SdkFunctionArgument& arg : sc.inputs) {
      if (auto* r = std::get_if<SdkFunctionRunOutput>(&arg)) {
        if (r->function_call_id.empty()) {
          return fail("language runner emitted an empty function-call input reference");
        }
        call.inputs.emplace_back(FunctionRunOutput{r->function_call_id});
      } else {
        auto& d = std::get<SdkDataArgument>(arg);
        // A content type made up of white space is refused like an empty one.
        if (blank(d.content_type)) {
          return fail("language runner emitted an empty function-call input content type");
        }
        auto data = decode(d.data_base64, "decode language runner function-call input");
        if (!data) return fail(std::move(data.error()));
        auto meta =
            decode(d.metadata_base64, "decode language runner function-call input metadata");
        if (!meta) return fail(std::move(meta.error()));
        DataArgument da;
        // Inputs are kept decoded, so redefinition and replay checks compare bytes, and mismatch
        // texts list them as numbers.
        da.data = json::Bytes{std::move(*data)};
        da.metadata = json::Bytes{std::move(*meta)};
        da.content_type = d.content_type;
        call.inputs.emplace_back(std::move(da));
      }
    }
    auto meta = decode(sc.call_metadata_base64, "decode language runner function-call metadata");
    if (!meta) return fail(std::move(meta.error()));
    call.call_metadata = json::Bytes{std::move(*meta)};
    // Sending the same definition again is harmless and skipped. The same id with a different
    // name, inputs or metadata is an error, because earlier watches may already have sent the
    // first definition.
    auto it = a.index.find(call.function_call_id);
    if (it != a.index.end()) {
      const auto* existing = std::get_if<ComputeFunctionCall>(&a.operations[it->second]);
      if (existing && existing->call == call) continue;
      return fail(fmt::format("language runner redefined function call {}", call.function_call_id));
    }
    // The size before the append is the new element's position: the first call gets 0. The id must
    // be copied into the index before the next line moves the call away.
    a.index.emplace(call.function_call_id, a.operations.size());
    a.operations.emplace_back(ComputeFunctionCall{std::move(call)});
  }
  return std::vector<RuntimeOutput>{};
}

// Turns a watch into the next history command. The call must be known and not yet watched; after
// that the command is matched against the history, and only then is a watcher registered.
AResult<std::vector<RuntimeOutput>> FunctionRuntime::watch(SdkWatch& w) {
  auto found = lookup(w.attempt_id);
  if (!found) return fail(std::move(found.error()));
  AttemptState& a = **found;
  if (!a.index.contains(w.function_call_id)) {
    return fail(
        fmt::format("language runner watched unknown function call {}", w.function_call_id));
  }
  // The insert is also the test: false in second means that the id was there already.
  if (!a.watched.insert(w.function_call_id).second) {
    return fail(
        fmt::format("language runner watched function call {} more than once", w.function_call_id));
  }
  // Copies every operation defined so far, not just those added since the last watch, because the
  // attempt keeps its list for later watches and its final result.
  GraphUpdates updates{a.operations, w.function_call_id};
  ExecutionHistoryCommand cmd = FunctionCallCommand{updates, w.timeout_ms};
  auto pos = check_replay(a, cmd);
  if (!pos) {
    // Returned as a value, not as an error, so other attempts go on. The attempt has been erased
    // by now, and a must not be used after this call.
    return std::vector<RuntimeOutput>{
        fail_attempt_on_replay_mismatch(w.attempt_id, std::move(pos.error()))};
  }
  // The counter starts at 1 for each attempt, so the first watch of attempt "a" gets "a:1".
  // Results from the agent are matched by this id.
  std::string watcher_id = fmt::format("{}:{}", w.attempt_id, a.watcher_counter);
  a.watcher_counter = saturating_inc(a.watcher_counter);
  // Uses the id as key before the return statement moves it into the output.
  a.watchers[watcher_id] = Watcher{w.function_call_id, false};
  return std::vector<RuntimeOutput>{
      output::Watch{w.attempt_id, std::move(watcher_id), std::move(updates), w.timeout_ms, *pos}};
}

// Checks sizes first, then the attempt, then the replay, so an oversized request takes no history
// position.
AResult<std::vector<RuntimeOutput>> FunctionRuntime::request_state(SdkRequestState& r) {
  if (r.operation_id.empty() || r.operation_id.size() > kMaxOperationId) {
    return fail(fmt::format("language runner request-state operation id must contain 1 to {} bytes",
                            kMaxOperationId));
  }
  const std::string& key =
      std::visit([](auto& o) -> const std::string& { return o.key; }, r.operation);
  if (key.size() > kMaxStateKey) {
    return fail(fmt::format("language runner request-state key contains {} bytes; maximum is {}",
                            key.size(), kMaxStateKey));
  }
  if (auto* s = std::get_if<RequestStateSet>(&r.operation)) {
    // Decoded to check validity and size; the original base64 text is what goes on to the agent.
    auto v = decode(s->value_base64, "decode language runner request-state value");
    if (!v) return fail(std::move(v.error()));
    if (v->size() > kMaxStateValue) {
      return fail(
          fmt::format("language runner request-state value contains {} bytes; maximum is {}",
                      v->size(), kMaxStateValue));
    }
  }
  auto found = lookup(r.attempt_id);
  if (!found) return fail(std::move(found.error()));
  AttemptState& a = **found;
  // Compares just the operation. The runner's operation_id isn't in the history and may differ
  // between runs.
  auto pos = check_replay(a, RequestStateCommand{r.operation});
  if (!pos) {
    return std::vector<RuntimeOutput>{
        fail_attempt_on_replay_mismatch(r.attempt_id, std::move(pos.error()))};
  }
  // The false value means that no result has been delivered yet. Ids stay in the map after
  // delivery, so one can't be used twice within an attempt.
  if (!a.request_ops.emplace(r.operation_id, false).second) {
    return fail(
        fmt::format("language runner reused request-state operation id {}", r.operation_id));
  }
  return std::vector<RuntimeOutput>{
      output::RequestState{r.attempt_id, r.operation_id, std::move(r.operation), *pos}};
}

AResult<std::vector<RuntimeOutput>> FunctionRuntime::success(SdkSuccess& s) {
  auto found = lookup(s.attempt_id);
  if (!found) return fail(std::move(found.error()));
  // Has to run while the attempt is still in the map, since a shortfall ends it through the
  // mismatch path.
  if (auto f = incomplete_replay(**found)) return std::vector<RuntimeOutput>{std::move(*f)};
  // Takes the attempt out of the map while node keeps its state alive until return. Its operations
  // can then be moved out and its assignment is still there for the event.
  auto node = attempts_.extract(s.attempt_id);
  AttemptState& a = node.mapped();
  AgentSuccessResult result;
  if (auto* v = std::get_if<SdkValueResult>(&s.result)) {
    // The decoded output and metadata serve as a validity check and are dropped; the result
    // carries the runner's base64 text.
    auto o = decode(v->output_base64, "decode language runner function output");
    if (!o) return fail(std::move(o.error()));
    auto m = decode(v->metadata_base64, "decode language runner function output metadata");
    if (!m) return fail(std::move(m.error()));
    if (blank(v->content_type)) {
      return fail("language runner emitted an empty function output content type");
    }
    result = ValueResult{std::move(v->output_base64), std::move(v->metadata_base64),
                         std::move(v->content_type)};
  } else {
    auto& g = std::get<SdkCallGraphResult>(s.result);
    // A tail call must have been defined by an earlier batch of this attempt.
    if (!a.index.contains(g.output_function_call_id)) {
      return fail(
          fmt::format("language runner returned unknown tail call {}", g.output_function_call_id));
    }
    // The whole graph goes out, including calls that were never watched. Moving it is fine because
    // the attempt is ending.
    result = CallGraphResult{GraphUpdates{std::move(a.operations), g.output_function_call_id}};
  }
  emit_lifecycle_event(a.assignment, kAllocationsFinished, "Allocations completed");
  remember_completed_attempt(s.attempt_id);
  return std::vector<RuntimeOutput>{output::Success{s.attempt_id, std::move(result)}};
}

AResult<std::vector<RuntimeOutput>> FunctionRuntime::failure(SdkFailure& f) {
  auto found = lookup(f.attempt_id);
  if (!found) return fail(std::move(found.error()));
  // Missing replay commands take precedence: the runner's own reason and message are then replaced
  // by the mismatch failure.
  if (auto r = incomplete_replay(**found)) return std::vector<RuntimeOutput>{std::move(*r)};
  auto node = attempts_.extract(f.attempt_id);
  emit_lifecycle_event(node.mapped().assignment, kAllocationsFinished, "Allocations completed");
  remember_completed_attempt(f.attempt_id);
  return std::vector<RuntimeOutput>{output::Failure{f.attempt_id, f.reason, std::move(f.message)}};
}

// ---- Agent inputs ---------------------------------------------------------------

AResult<std::optional<SdkInput>> FunctionRuntime::apply_runtime_input(RuntimeInput in) {
  using Out = std::optional<SdkInput>;
  return std::visit(
      [&](auto& i) -> AResult<Out> {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, input::Assignment>) {
          // Copied up front because the assignment is moved into the result at the end.
          const std::string id = i.assignment.attempt_id;
          // A repeated assignment is ignored whether the attempt is running or remembered as
          // finished, so the runner doesn't start it twice.
          if (attempts_.contains(id) || completed_.contains(id)) return Out{};
          AttemptState st;
          // One copy stays here for the history, fence token and events; the original moves on to
          // the runner.
          st.assignment = i.assignment;
          auto [it, _] = attempts_.emplace(id, std::move(st));
          emit_request_context(it->second.assignment);
          emit_lifecycle_event(it->second.assignment, kAllocationsStarted, "Starting allocations");
          return Out{SdkAssignmentInput{std::move(i.assignment)}};
        } else if constexpr (std::is_same_v<T, input::FunctionCallResult>) {
          auto& r = i.result;
          auto it = attempts_.find(r.attempt_id);
          // The attempt may have ended while the result was on its way, so this is no error.
          if (it == attempts_.end()) return Out{};
          AttemptState& a = it->second;
          // Checked before the watcher, so a result with the wrong token is an error even if that
          // watcher already had its result.
          if (r.fence_token != a.assignment.fence_token) {
            return fail(fmt::format(
                "function-call result fence token {} does not match attempt {} fence token {}",
                r.fence_token, r.attempt_id, a.assignment.fence_token));
          }
          auto w = a.watchers.find(r.watcher_id);
          if (w == a.watchers.end()) {
            return fail(
                fmt::format("function-call result references unknown watcher {}", r.watcher_id));
          }
          if (w->second.delivered) return Out{};
          // Marked rather than erased, so that a repeated result can be told from one for an
          // unknown watcher: the first is dropped, the second is an error.
          w->second.delivered = true;
          // The runner knows calls by their function call id, so the watcher id is translated back
          // here.
          return Out{
              SdkCallResultInput{r.attempt_id, w->second.function_call_id, std::move(r.payload)}};
        } else if constexpr (std::is_same_v<T, input::RequestStateResult>) {
          auto& r = i.result;
          auto it = attempts_.find(r.attempt_id);
          if (it == attempts_.end()) return Out{};
          AttemptState& a = it->second;
          if (r.fence_token != a.assignment.fence_token) {
            return fail(fmt::format(
                "request-state result fence token {} does not match attempt {} fence token {}",
                r.fence_token, r.attempt_id, a.assignment.fence_token));
          }
          auto op = a.request_ops.find(r.operation_id);
          if (op == a.request_ops.end()) {
            return fail(fmt::format("request-state result references unknown operation {}",
                                    r.operation_id));
          }
          if (op->second) return Out{};
          // Same single-delivery rule as for watchers, with the flag held directly in the map.
          op->second = true;
          return Out{SdkRequestStateResultInput{std::move(r)}};
        } else if constexpr (std::is_same_v<T, input::Cancel>) {
          auto it = attempts_.find(i.attempt_id);
          // Cancelling an attempt that isn't running does nothing: no event, no message to the
          // runner and no entry in the completed memory.
          if (it == attempts_.end()) return Out{};
          // The event needs the assignment, so it goes out before the erase.
          emit_lifecycle_event(it->second.assignment, kAllocationsFinished,
                               "Allocations completed");
          attempts_.erase(it);
          remember_completed_attempt(i.attempt_id);
          return Out{SdkCancelInput{i.attempt_id}};
        } else {
          // Shutdown is passed on without touching the attempts still held.
          return Out{SdkShutdownInput{}};
        }
      },
      in);
}

}  // namespace cov::agent
