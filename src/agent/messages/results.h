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
COV_JSON_RECORD(AgentCallSuccess)
    .defaulted("output_base64", &AgentCallSuccess::output_base64)
    .omit_empty()
    .optional("blob", &AgentCallSuccess::blob)
    .omit_absent()
    .optional("read", &AgentCallSuccess::read)
    .omit_absent()
    .defaulted("metadata_base64", &AgentCallSuccess::metadata_base64)
    .defaulted("content_type", &AgentCallSuccess::content_type, kDefaultContentType) COV_JSON_END

struct AgentCallFailure {
  FailureReason reason = FailureReason::kInternalError;
  friend bool operator==(const AgentCallFailure&, const AgentCallFailure&) = default;
};
COV_JSON_RECORD(AgentCallFailure).required("reason", &AgentCallFailure::reason) COV_JSON_END

struct AgentCallTimedOut {
  friend bool operator==(const AgentCallTimedOut&, const AgentCallTimedOut&) = default;
};

using AgentFunctionCallResultPayload =
    std::variant<AgentCallSuccess, AgentCallFailure, AgentCallTimedOut>;
COV_JSON_VARIANT(AgentFunctionCallResultPayload)
    .tag("outcome")
    .alt<AgentCallSuccess>("success", "Success")
    .alt<AgentCallFailure>("failure", "Failure")
    .unit<AgentCallTimedOut>("timed_out", "TimedOut") COV_JSON_END

struct AgentFunctionCallResult {
  std::string watcher_id;
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentFunctionCallResultPayload payload;
  friend bool operator==(const AgentFunctionCallResult&, const AgentFunctionCallResult&) = default;
};
// The payload's members sit beside the record's own: objects only.
COV_JSON_RECORD(AgentFunctionCallResult)
    .required("watcher_id", &AgentFunctionCallResult::watcher_id)
    .required("attempt_id", &AgentFunctionCallResult::attempt_id)
    .required("fence_token", &AgentFunctionCallResult::fence_token)
    .flatten(&AgentFunctionCallResult::payload) COV_JSON_END

// ---- FunctionCallResult (history form, tag "outcome") -----------------------

struct FunctionCallSuccess {
  json::Bytes output;  // always written, "" when empty
  std::optional<BlobReference> blob;
  json::Bytes metadata;
  std::string content_type{kDefaultContentType};
  friend bool operator==(const FunctionCallSuccess&, const FunctionCallSuccess&) = default;
};
COV_JSON_RECORD(FunctionCallSuccess)
    .required("output", &FunctionCallSuccess::output)
    .optional("blob", &FunctionCallSuccess::blob)
    .omit_absent()
    .defaulted("metadata", &FunctionCallSuccess::metadata)
    .omit_empty()
    .defaulted("content_type", &FunctionCallSuccess::content_type, kDefaultContentType)
    .omit_default() COV_JSON_END

struct FunctionCallFailure {
  FailureReason reason = FailureReason::kInternalError;
  friend bool operator==(const FunctionCallFailure&, const FunctionCallFailure&) = default;
};
COV_JSON_RECORD(FunctionCallFailure).required("reason", &FunctionCallFailure::reason) COV_JSON_END

struct FunctionCallTimedOut {
  friend bool operator==(const FunctionCallTimedOut&, const FunctionCallTimedOut&) = default;
};

using FunctionCallResult =
    std::variant<FunctionCallSuccess, FunctionCallFailure, FunctionCallTimedOut>;
COV_JSON_VARIANT(FunctionCallResult)
    .tag("outcome")
    .alt<FunctionCallSuccess>("success", "Success")
    .alt<FunctionCallFailure>("failure", "Failure")
    .unit<FunctionCallTimedOut>("timed_out", "TimedOut") COV_JSON_END

}  // namespace cov::agent
