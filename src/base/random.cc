#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/hex.h"

namespace cov {
namespace {

// A per-thread buffer of OS randomness: one getrandom() call serves many
// trace ids, so the hot path of every request makes no system call.
struct Pool {
  std::array<unsigned char, 4096> buf;
  std::size_t pos = buf.size();

  void refill() {
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("getrandom failed");
      }
      got += static_cast<std::size_t>(n);
    }
    pos = 0;
  }
};

thread_local Pool pool;

}  // namespace

void random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pool.pos == pool.buf.size()) pool.refill();
    std::size_t n = std::min(out.size() - done, pool.buf.size() - pool.pos);
    std::memcpy(out.data() + done, pool.buf.data() + pool.pos, n);
    // Bytes handed out are wiped so they never serve twice.
    std::memset(pool.buf.data() + pool.pos, 0, n);
    pool.pos += n;
    done += n;
  }
}

std::string random_hex(std::size_t n) {
  unsigned char tmp[64];
  std::string out;
  out.reserve(2 * n);
  while (n > 0) {
    std::size_t k = std::min(n, sizeof tmp);
    random_bytes({tmp, k});
    append_hex_lower(out, {tmp, k});
    n -= k;
  }
  return out;
}

}  // namespace cov
