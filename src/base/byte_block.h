// A block of bytes that is not initialised when it is made, for results that
// several threads write in place (file reads, copies of large buffers).
// Large blocks are mapped on their own, aligned to 2 MiB with transparent
// huge pages advised: the threads that fill one fault it in 2 MiB at a time
// instead of 4 KiB, and nothing zero-fills it on one thread first.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace cov {

class ByteBlock {
 public:
  ByteBlock() = default;
  // Takes the vector's bytes over.
  ByteBlock(std::vector<unsigned char>&& bytes);  // NOLINT: implicit by design
  ByteBlock(ByteBlock&& o) noexcept;
  ByteBlock& operator=(ByteBlock&& o) noexcept;
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ~ByteBlock();

  // n bytes of unspecified content; nullopt when the memory cannot be had.
  static std::optional<ByteBlock> allocate(std::size_t n);

  unsigned char* data() { return p_; }
  const unsigned char* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(p_), n_}; }

 private:
  void release();

  unsigned char* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t mapped_ = 0;  // length of p_'s own mapping; 0 when p_ is malloc's or vec_'s
  bool malloced_ = false;
  std::vector<unsigned char> vec_;
};

}  // namespace cov
