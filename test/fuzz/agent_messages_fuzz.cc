// Reads arbitrary bytes as a runner output and as a heartbeat answer: a text
// that reads must write back to a text that reads to the same message, and a
// text that fails must fail with a description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/messages/heartbeat.h"
#include "agent/messages/runner_output.h"

namespace {

template <class T, class Read>
void round_trip(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) {
    if (first.error().empty()) std::abort();
    return;
  }
  std::string written = cov::json::write(*first);
  auto second = read(written);
  if (!second || !(*second == *first)) std::abort();
  if (cov::json::write(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<cov::agent::SdkOutput>(text, cov::agent::read_sdk_output);
  round_trip<cov::agent::AgentHeartbeatResponse>(text, cov::agent::read_agent_heartbeat_response);
  return 0;
}
