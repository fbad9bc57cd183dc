// src/base/digest: BLAKE3 (default hash mode, 32-byte output) and SHA-256,
// one shot or streamed, as bytes or lowercase hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cov::digest {

using Digest32 = std::array<unsigned char, 32>;

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  void update(std::string_view bytes);
  Digest32 finish() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// BLAKE3 of an input of known length hashed as a tree: its whole units of
// kUnit bytes (the first at offset 0) may be hashed in any order, on any
// threads at once, and the rest is given at the end. The digest is the one
// Blake3 gives for the same bytes.
class Blake3Tree {
 public:
  static constexpr std::size_t kUnit = std::size_t{1} << 20;

  explicit Blake3Tree(std::uint64_t input_len);
  // The number of whole units.
  std::size_t units() const { return pairs_.size(); }
  // Unit i: the kUnit input bytes from offset i * kUnit. Calls for distinct
  // units may run at once.
  void hash_unit(std::size_t i, std::string_view unit);
  // After every unit: the digest, given the input past the last whole unit.
  Digest32 finish(std::string_view tail) const;

 private:
  std::uint64_t len_;
  std::vector<std::array<unsigned char, 64>> pairs_;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  Digest32 finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Digest32 blake3(std::string_view bytes);
Digest32 sha256(std::string_view bytes);
std::string hex(const Digest32& d);
std::string blake3_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace cov::digest
