// The embedded function runtime's state: what the language runner has been
// told and has said, per attempt. Checks every runner output, replays the
// durable execution history command by command, and turns agent inputs into
// runner inputs. Owned by the embedded runtime loop alone.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/embedded/runtime_messages.h"
#include "agent/error.h"
#include "agent/messages/messages.h"

namespace cov::agent {

inline constexpr std::size_t kCompletedMemory = 4096;

// Debug-style rendering used in replay mismatch texts.
std::string render_command(const ExecutionHistoryCommand& c);

class FunctionRuntime {
 public:
  AResult<std::optional<SdkInput>> apply_runtime_input(RuntimeInput in);
  AResult<std::vector<RuntimeOutput>> apply_sdk_output(SdkOutput out);

  bool initialized() const { return initialized_; }
  bool holds(const std::string& attempt_id) const { return attempts_.contains(attempt_id); }

 private:
  struct Watcher {
    std::string function_call_id;
    bool delivered = false;
  };
  struct AttemptState {
    AgentAssignment assignment;  // its execution_history is replayed
    std::vector<ComputeOperation> operations;
    std::unordered_map<std::string, std::size_t> index;
    std::uint64_t cursor = 1;
    std::uint64_t watcher_counter = 1;
    std::unordered_set<std::string> watched;
    std::unordered_map<std::string, Watcher> watchers;
    std::unordered_map<std::string, bool> request_ops;
  };

  AResult<AttemptState*> lookup(const std::string& attempt_id);
  // The position of the command, or the mismatch text.
  cov::expected<std::uint64_t, std::string> check_replay(AttemptState& a,
                                                         const ExecutionHistoryCommand& observed);
  RuntimeOutput fail_attempt_on_replay_mismatch(const std::string& attempt_id, std::string message);
  void remember_completed_attempt(const std::string& attempt_id);
  // The replay-completeness failure, when commands are missing.
  std::optional<RuntimeOutput> incomplete_replay(AttemptState& a);

  AResult<std::vector<RuntimeOutput>> call_batch(SdkCallBatch& b);
  AResult<std::vector<RuntimeOutput>> watch(SdkWatch& w);
  AResult<std::vector<RuntimeOutput>> request_state(SdkRequestState& r);
  AResult<std::vector<RuntimeOutput>> success(SdkSuccess& s);
  AResult<std::vector<RuntimeOutput>> failure(SdkFailure& f);

  bool initialized_ = false;
  std::unordered_map<std::string, AttemptState> attempts_;
  std::unordered_set<std::string> completed_;
  std::deque<std::string> completed_order_;
};

}  // namespace cov::agent
