// src/base/digest: BLAKE3 (default hash mode, 32-byte output) and SHA-256,
// one shot or streamed, as bytes or lowercase hexadecimal text.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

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
