// Results of the calls an attempt waited on: the live record the heartbeat
// answer hands over (base64 kept as text, maybe a stored payload with its
// read plan) and the record the execution history keeps (decoded bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/messages/blobs.h"
#include "agent/messages/call_graph.h"
#include "agent/messages/failure.h"
#include "base/json/json.h"

namespace cov::agent {

// ---- AgentFunctionCallResultPayload (tag "outcome") -------------------------
// Also the outcome merged into the runner's call_result input, whose writer
// rules these tables carry.

struct AgentCallSuccess {
  std::string output_base64;  // text, not decoded here
  std::optional<BlobReference> blob;
  std::optional<AgentReadPlan> read;
  std::string metadata_base64;
  std::string content_type{kDefaultContentType};
  friend bool operator==(const AgentCallSuccess&, const AgentCallSuccess&) = default;
};
COV_JSON_DECLARE_RECORD(AgentCallSuccess);

struct AgentCallFailure {
  FailureReason reason = FailureReason::kInternalError;
  friend bool operator==(const AgentCallFailure&, const AgentCallFailure&) = default;
};
COV_JSON_DECLARE_RECORD(AgentCallFailure);

struct AgentCallTimedOut {
  friend bool operator==(const AgentCallTimedOut&, const AgentCallTimedOut&) = default;
};

using AgentFunctionCallResultPayload =
    std::variant<AgentCallSuccess, AgentCallFailure, AgentCallTimedOut>;
COV_JSON_DECLARE_VARIANT(AgentFunctionCallResultPayload);

struct AgentFunctionCallResult {
  std::string watcher_id;
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentFunctionCallResultPayload payload;
  friend bool operator==(const AgentFunctionCallResult&, const AgentFunctionCallResult&) = default;
};
// The payload's members sit beside the record's own: objects only.
COV_JSON_DECLARE_RECORD(AgentFunctionCallResult);

// ---- FunctionCallResult (history form, tag "outcome") -----------------------

struct FunctionCallSuccess {
  json::Bytes output;  // always written, "" when empty
  std::optional<BlobReference> blob;
  json::Bytes metadata;
  std::string content_type{kDefaultContentType};
  friend bool operator==(const FunctionCallSuccess&, const FunctionCallSuccess&) = default;
};
COV_JSON_DECLARE_RECORD(FunctionCallSuccess);

struct FunctionCallFailure {
  FailureReason reason = FailureReason::kInternalError;
  friend bool operator==(const FunctionCallFailure&, const FunctionCallFailure&) = default;
};
COV_JSON_DECLARE_RECORD(FunctionCallFailure);

struct FunctionCallTimedOut {
  friend bool operator==(const FunctionCallTimedOut&, const FunctionCallTimedOut&) = default;
};

using FunctionCallResult =
    std::variant<FunctionCallSuccess, FunctionCallFailure, FunctionCallTimedOut>;
COV_JSON_DECLARE_VARIANT(FunctionCallResult);

}  // namespace cov::agent
