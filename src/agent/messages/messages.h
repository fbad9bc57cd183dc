// src/agent/messages owns the JSON messages of the function agent: the
// Function Service's wire types (registration, heartbeat and its outbox
// events, assignments and inputs, call and request-state results, output
// writes, execution history, failure reasons), the language runner's
// protocol (SdkOutput read, SdkInput written) and the Secret Service's
// answers. Each record is declared once as a table (base/json); this folder
// holds no logic beyond reading and writing them.
//
// Entry points the agent calls:
//   write_register_agent_request / read_register_agent_response
//   serialize_heartbeat_request / serialize_outbox_entry /
//       read_agent_heartbeat_response
//   write_prepare_write_request / read_prepare_write_response /
//       write_commit_write_request / read_blob_reference (commit answer)
//   read_resolve_response (Secret Service)
//   read_sdk_output (submitOutput) / write_sdk_input (nextInput)
#pragma once

#include "agent/messages/assignment.h"
#include "agent/messages/blobs.h"
#include "agent/messages/call_graph.h"
#include "agent/messages/failure.h"
#include "agent/messages/heartbeat.h"
#include "agent/messages/history.h"
#include "agent/messages/registration.h"
#include "agent/messages/results.h"
#include "agent/messages/runner_input.h"
#include "agent/messages/runner_output.h"
#include "agent/messages/secrets.h"
#include "agent/messages/writes.h"
