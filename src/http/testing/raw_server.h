// Test helper: a loopback HTTP/1.1 server written on bare sockets, for
// faults a well-behaved server never makes (unasked answers, answers sent
// before they are asked, connections closed under a request). Each
// connection runs the test's handler on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cov::http::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers
  std::string body;  // by its Content-Length
};

class RawConnection {
 public:
  RawConnection(int fd, int index) : fd_(fd), index_(index) {}
  int index() const { return index_; }  // 0 for the first connection accepted
  // The next request; nullopt once the peer closed or the server stops.
  std::optional<RawRequest> read_request();
  bool write(std::string_view bytes);
  // "HTTP/1.1 <status> X", a Content-Length and `body`.
  bool answer(int status, std::string_view body, std::string_view extra_headers = {});
  // true when the peer closed its side (reads 0) within `ms`.
  bool peer_closed_within(int ms);
  int fd() const { return fd_; }

 private:
  int fd_;
  int index_;
  std::string buffered_;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConnection&)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop();
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace cov::http::testing
