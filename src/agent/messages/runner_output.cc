#include "agent/messages/runner_output.h"

#include "agent/messages/wire.h"

namespace cov::agent {

cov::expected<SdkOutput, std::string> read_sdk_output(std::string_view text) {
  return detail::read_whole<SdkOutput>(text);
}

std::string write_sdk_output(const SdkOutput& output) { return json::write(output); }

}  // namespace cov::agent
