/*
 * Accepts loopback connections on one thread and gives each its own thread, where the handler
 * reads requests and writes raw bytes. Received bytes collect in the connection's buffer, which
 * read_request and peer_closed_within share, so what one reads is not lost to the other.
 * Destruction stops accepting first, then unblocks and joins the handlers.
 */
#include "http/testing/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace cov::http::testing {

namespace {
// The search starts after the first CRLF, so the request line is not examined. The first matching
// header wins, and text that is not a number parses as 0.
std::optional<std::size_t> content_length(std::string_view head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
      return std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
  }
  return std::nullopt;
}
}  // namespace

// Needs end + 4 + length bytes: a 50-byte head with a 5-byte body waits for 59. Bytes beyond that
// stay buffered for the next call, so pipelined requests come out one by one.
std::optional<RawRequest> RawConnection::read_request() {
  for (;;) {
    const std::size_t end = buffered_.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t length =
          content_length(std::string_view(buffered_).substr(0, end)).value_or(0);
      if (buffered_.size() >= end + 4 + length) {
        RawRequest r;
        r.head = buffered_.substr(0, end);
        r.body = buffered_.substr(end + 4, length);
        buffered_.erase(0, end + 4 + length);
        const std::size_t sp = r.head.find(' ');
        r.method = r.head.substr(0, sp);
        r.target = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
        return r;
      }
    }
    char b[65536];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(b, static_cast<std::size_t>(n));
  }
}

bool RawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::answer(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Inserted as is, so each extra header must bring its own CRLF.
  out += extra_headers;
  out += "\r\n";
  out += body;
  return write(out);
}

bool RawConnection::peer_closed_within(int ms) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char b[4096];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return true;
    buffered_.append(b, static_cast<std::size_t>(n));
  }
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back. The accept
// thread starts last, once port_ is set.
RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("raw server: cannot listen on loopback");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Once the acceptor is joined, neither list can grow. Shutdown wakes handlers blocked in recv, and
// their descriptors are closed only after the joins, so that a number cannot be reused while a
// handler still holds it.
RawServer::~RawServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard l(mu_);
    // A connection accepted as the destructor begins is dropped without running the handler.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    const int index = accepted_++;
    threads_.emplace_back([this, fd, index] {
      RawConnection c(fd, index);
      handler_(c);
      // The handler is done with it: the peer sees the close.
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

}  // namespace cov::http::testing
