#include "agent/messages/writes.h"

#include "agent/messages/wire.h"

namespace cov::agent {

std::string write_prepare_write_request(const PrepareWriteRequest& request) {
  return json::write(request);
}

std::string write_commit_write_request(const CommitWriteRequest& request) {
  return json::write(request);
}

cov::expected<PrepareWriteResponse, std::string> read_prepare_write_response(
    std::string_view body) {
  return detail::read_whole<PrepareWriteResponse>(body);
}

}  // namespace cov::agent
