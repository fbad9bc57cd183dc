// What the agent core and the embedded runtime say to each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/messages/messages.h"

namespace cov::agent {

namespace input {
// First alternative of RuntimeInput, so a default-constructed input holds this with empty ids and
// a zero fence token.
struct Assignment {
  AgentAssignment assignment;
};
struct FunctionCallResult {
  AgentFunctionCallResult result;
};
struct RequestStateResult {
  AgentRequestStateResult result;
};
// Has the same shape as Suspend and Resume; the type alone tells a receiver which one it holds.
struct Cancel {
  std::string attempt_id;
};
struct Shutdown {};
}  // namespace input
using RuntimeInput = std::variant<input::Assignment, input::FunctionCallResult,
                                  input::RequestStateResult, input::Cancel, input::Shutdown>;

namespace output {
// First alternative of RuntimeOutput, and therefore what a default-constructed output holds.
struct Initialized {};
struct Suspend {
  std::string attempt_id;
};
struct Resume {
  std::string attempt_id;
};
struct Progress {
  std::string attempt_id;
  std::string message;
};
struct Watch {
  std::string attempt_id;
  std::string watcher_id;
  GraphUpdates updates;
  // Empty is distinct from zero: a reader must test for a value before using it.
  std::optional<std::uint64_t> timeout_ms;
  std::uint64_t history_sequence = 0;
};
struct RequestState {
  std::string attempt_id;
  std::string operation_id;
  RequestStateOperation operation;
  std::uint64_t history_sequence = 0;
};
struct Success {
  std::string attempt_id;
  AgentSuccessResult result;
};
struct Failure {
  std::string attempt_id;
  // A sender that sets no reason reports an internal error.
  FailureReason reason = FailureReason::kInternalError;
  // Empty when there is no text, which a reader can tell apart from an empty string.
  std::optional<std::string> message;
};
}  // namespace output
using RuntimeOutput =
    std::variant<output::Initialized, output::Suspend, output::Resume, output::Progress,
                 output::Watch, output::RequestState, output::Success, output::Failure>;

}  // namespace cov::agent
