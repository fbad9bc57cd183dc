// SHA-1 (git blob ids) and SHA-256 (chunk digests) through OpenSSL, with the
// algorithm looked up once per process.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace cov::sdk::ingest {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  enum class Algo { Sha1, Sha256 };
  explicit Hasher(Algo a);
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  void update(const void* data, std::size_t n);
  // Writes the digest (20 or 32 bytes) and starts over.
  void finish(std::uint8_t* out);

 private:
  EVP_MD_CTX* ctx_;
  const EVP_MD* md_;
};

Sha256Digest sha256(std::span<const std::uint8_t> data);

// The git blob id header: "blob <length>" and a NUL.
std::string git_blob_header(std::uint64_t length);

}  // namespace cov::sdk::ingest
