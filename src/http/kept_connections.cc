/*
 * Keeps two maps in step so that a kept connection can be found by its socket or by the ports and
 * addresses curl reports. An entry is added once a finished transfer's socket is still held, and
 * removed from both maps by socket number. Asking about a connection finds it by its ports,
 * confirms the addresses and peeks at its socket without taking a byte.
 */
#include "http/kept_connections.h"

#include <sys/socket.h>

#include <cerrno>

namespace cov::http::detail {

namespace {
// The remote port fills the upper 16 bits and the local port the lower: 443 and 50000 give
// 29082448.
std::uint32_t ports_of(long remote_port, long local_port) {
  return static_cast<std::uint32_t>(remote_port & 0xffff) << 16 |
         static_cast<std::uint32_t>(local_port & 0xffff);
}
}  // namespace

void KeptConnections::learn(CURL* e) {
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return;
  curl_socket_t s = CURL_SOCKET_BAD;
  // A socket only while curl keeps the connection for reuse.
  if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) return;
  forget(s);  // a socket of that number is this connection now
  char* remote_ip = nullptr;
  char* local_ip = nullptr;
  long remote_port = 0, local_port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &remote_ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &remote_port);
  curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &local_ip);
  curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &local_port);
  const std::uint32_t ports = ports_of(remote_port, local_port);
  // Copies the addresses, since curl's pointers belong to the transfer handle.
  by_ports_.emplace(ports, Connection{s, remote_ip ? remote_ip : "", local_ip ? local_ip : ""});
  ports_of_socket_.emplace(s, ports);
}

void KeptConnections::forget(curl_socket_t s) {
  auto it = ports_of_socket_.find(s);
  if (it == ports_of_socket_.end()) return;
  // Connections to different addresses can share both ports, so the socket picks the one to erase.
  auto [from, to] = by_ports_.equal_range(it->second);
  for (; from != to; ++from) {
    if (from->second.fd == s) {
      by_ports_.erase(from);
      break;
    }
  }
  ports_of_socket_.erase(it);
}

bool KeptConnections::clean(const char* remote_ip, const char* local_ip, int remote_port,
                            int local_port) const {
  auto [from, to] = by_ports_.equal_range(ports_of(remote_port, local_port));
  while (from != to && (from->second.remote_ip != remote_ip || from->second.local_ip != local_ip))
    ++from;
  if (from == to) return true;
  char byte;
  ssize_t n;
  do {
    n = ::recv(from->second.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Input, the peer's close or a failed socket: none of them is an answer.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace cov::http::detail
