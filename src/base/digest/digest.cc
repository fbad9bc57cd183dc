/*
 * Computes BLAKE3 and SHA-256 digests, either in one call or piece by piece through objects that
 * hide the library state. Blake3Tree hashes a long input by units: hash_unit stores the chaining
 * values of each unit in its own slot, and finish joins the slots in input order and adds the
 * tail. Every unit must have been hashed before finish, which cannot tell an unfilled slot.
 */
#include "base/digest/digest.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "base/hex.h"

#include "blake3_subtree.h"

namespace cov::digest {

struct Blake3::State {
  blake3_hasher h;
};

Blake3::Blake3() : s_(std::make_unique<State>()) { blake3_hasher_init(&s_->h); }
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(std::string_view bytes) {
  blake3_hasher_update(&s_->h, bytes.data(), bytes.size());
}

// Finalizing leaves the hasher unchanged, so more input may follow and finish may be called again.
Digest32 Blake3::finish() const {
  Digest32 out;
  blake3_hasher_finalize(&s_->h, out.data(), out.size());
  return out;
}

// One slot per whole unit; the remainder, possibly empty, is the tail that finish takes.
Blake3Tree::Blake3Tree(std::uint64_t input_len)
    : len_(input_len), pairs_(static_cast<std::size_t>(input_len / kUnit)) {}

// Calls for different units write different slots, so they may come in any order and from several
// threads.
void Blake3Tree::hash_unit(std::size_t i, std::string_view unit) {
  if (i >= pairs_.size() || unit.size() != kUnit) throw std::invalid_argument("BLAKE3 unit");
  cov_blake3_subtree_pair(reinterpret_cast<const std::uint8_t*>(unit.data()), kUnit,
                          static_cast<std::uint64_t>(i) * (kUnit / BLAKE3_CHUNK_LEN),
                          pairs_[i].data());
}

Digest32 Blake3Tree::finish(std::string_view tail) const {
  if (tail.size() != len_ - pairs_.size() * std::uint64_t{kUnit}) {
    throw std::invalid_argument("BLAKE3 tail");
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  // Slot order matters, because the hasher takes each subtree's position from its own chunk
  // counter.
  for (const auto& pair : pairs_)
    cov_blake3_hasher_push_subtree(&h, pair.data(), kUnit / BLAKE3_CHUNK_LEN);
  blake3_hasher_update(&h, tail.data(), tail.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

// If this throws, s_ is already built and its State frees the context.
Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  // Only allocation can fail here.
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size());
}

Digest32 Sha256::finish() {
  Digest32 out;
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, out.data(), &n);
  // Finalizing uses the context up; starting it anew lets the same object hash another message.
  EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
  return out;
}

Digest32 blake3(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Digest32 sha256(std::string_view bytes) {
  Digest32 out;
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string hex(const Digest32& d) { return hex_lower(d); }
std::string blake3_hex(std::string_view bytes) { return hex(blake3(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

}  // namespace cov::digest
