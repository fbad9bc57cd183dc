#include "agent/messages/runner_input.h"

namespace cov::agent {

std::string write_sdk_input(const SdkInput& input) { return json::write(input); }

}  // namespace cov::agent
