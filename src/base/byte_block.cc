#include "base/byte_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace cov {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a block comes from malloc: a mapping of its own would cost more
// than the pages it saves.
constexpr std::size_t kMapAtLeast = std::size_t{4} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

ByteBlock::ByteBlock(std::vector<unsigned char>&& bytes) : vec_(std::move(bytes)) {
  p_ = vec_.data();
  n_ = vec_.size();
}

ByteBlock::ByteBlock(ByteBlock&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      n_(std::exchange(o.n_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      malloced_(std::exchange(o.malloced_, false)),
      vec_(std::move(o.vec_)) {
  // A moved vector keeps its buffer, so p_ still points into it.
}

ByteBlock& ByteBlock::operator=(ByteBlock&& o) noexcept {
  if (this != &o) {
    release();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
    malloced_ = std::exchange(o.malloced_, false);
    vec_ = std::move(o.vec_);
  }
  return *this;
}

ByteBlock::~ByteBlock() { release(); }

void ByteBlock::release() {
  if (mapped_ != 0) {
    ::munmap(p_, mapped_);
  } else if (malloced_) {
    std::free(p_);
  }
  p_ = nullptr;
  n_ = 0;
  mapped_ = 0;
  malloced_ = false;
  vec_ = {};
}

std::optional<ByteBlock> ByteBlock::allocate(std::size_t n) {
  ByteBlock b;
  if (n == 0) return b;
  if (n < kMapAtLeast) {
    b.p_ = static_cast<unsigned char*>(std::malloc(n));
    if (b.p_ == nullptr) return std::nullopt;
    b.n_ = n;
    b.malloced_ = true;
    return b;
  }
  if (n > SIZE_MAX - 2 * kHugePage) return std::nullopt;
  // Mapped with room to align the start, then the slack on either side is
  // given back.
  const std::size_t length = round_up(n, kHugePage);
  const std::size_t reserve = length + kHugePage;
  void* raw = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return std::nullopt;
  auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = round_up(at, kHugePage);
  if (start > at) ::munmap(raw, start - at);
  if (const std::uintptr_t tail = at + reserve - (start + length); tail > 0) {
    ::munmap(reinterpret_cast<void*>(start + length), tail);
  }
  b.p_ = reinterpret_cast<unsigned char*>(start);
  b.n_ = n;
  b.mapped_ = length;
  // Advice only: without huge pages the block still works, in small pages.
  ::madvise(b.p_, length, MADV_HUGEPAGE);
  return b;
}

}  // namespace cov
