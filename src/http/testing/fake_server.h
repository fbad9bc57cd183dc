// Test helper: runs the loopback fake of test/fakes/cli.js as a child
// process, scripts its routes and fetches what it recorded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cov::http::testing {

struct FakeChunk {
  std::string data;
  int delay_ms = 0;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delay_ms = 0;                              // before the head
  std::optional<size_t> stall_after_bytes;       // send that much of the body, then nothing
  std::optional<size_t> reset_after_bytes;       // send that much, then destroy the socket
  std::optional<std::vector<FakeChunk>> chunks;  // body in pieces (chunked encoding)
  bool reset = false;                            // destroy the socket instead of answering
};

struct RecordedRequest {
  std::string method;
  std::string target;                                        // raw request target as received
  std::vector<std::pair<std::string, std::string>> headers;  // raw, in order
  std::string body;
  int socket = 0;  // which connection carried it
  std::string http_version;
  std::vector<std::string> header_values(std::string_view name) const;
};

class FakeServer {
 public:
  // Throws std::runtime_error when the fake cannot be started.
  explicit FakeServer(bool tls = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or https.
  std::string url() const;
  const std::string& ca_file() const { return ca_file_; }

  // Answers (method, path) with `responses` in order; the last one repeats.
  void script(const std::string& method, const std::string& path,
              const std::vector<FakeResponse>& responses);
  std::vector<RecordedRequest> requests();
  void reset();

 private:
  void stop();
  std::string control(const std::string& method, const std::string& path, const std::string& body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::string ca_file_;
};

}  // namespace cov::http::testing
