// Inside the HTTP layer: the HTTP/1 connections that curl keeps for reuse,
// known by their socket, and whether one has input waiting. Bytes that
// arrive on a kept HTTP/1 connection while no request is on it answer
// nothing we asked: read as the next request's answer, they would hand every
// later call on it the answer of the call before (curl 7.88 takes such a
// connection as alive). curl reuses an HTTP/1 connection only once nothing is
// on it. HTTP/2 frames name their stream, so its connections are left to
// curl. One per transport, used on its thread only.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace cov::http::detail {

class KeptConnections {
 public:
  // The transfer `e` ended on a connection made for it: when curl keeps that
  // connection (HTTP/1), its socket is known from now on.
  void learn(CURL* e);
  // curl closes socket `s`.
  void forget(curl_socket_t s);
  // The kept connection that curl names by these addresses has no input
  // waiting: no bytes, no close, no error. One not known here counts as
  // clean.
  bool clean(const char* remote_ip, const char* local_ip, int remote_port, int local_port) const;

 private:
  struct Connection {
    curl_socket_t fd;
    std::string remote_ip, local_ip;  // as curl writes them
  };
  // curl names a connection to a transfer by its addresses, not its socket.
  std::unordered_multimap<std::uint32_t, Connection> by_ports_;
  std::unordered_map<curl_socket_t, std::uint32_t> ports_of_socket_;
};

}  // namespace cov::http::detail
