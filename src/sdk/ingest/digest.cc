/*
 * Computes SHA-1 and SHA-256 digests incrementally over one reusable OpenSSL context. A Hasher
 * takes its algorithm from a process-wide lookup, gathers bytes through update and is ready for
 * new content after finish. The one-shot sha256 relies on that reset to keep a single Hasher per
 * thread.
 */
#include "sdk/ingest/digest.h"

#include <new>

namespace cov::sdk::ingest {
namespace {

const EVP_MD* fetched(Hasher::Algo a) {
  // Fetched once: a lookup per init costs more than hashing a small chunk.
  static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return a == Hasher::Algo::Sha1 ? sha1 : sha256;
}

}  // namespace

Hasher::Hasher(Algo a) : ctx_(EVP_MD_CTX_new()), md_(fetched(a)) {
  if (ctx_ == nullptr || md_ == nullptr || EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }

void Hasher::finish(std::uint8_t* out) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out, &len);
  EVP_DigestInit_ex(ctx_, md_, nullptr);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // One per thread, so calls need no lock and allocate no new context; finish below leaves it
  // ready for the next call.
  thread_local Hasher h(Hasher::Algo::Sha256);
  Sha256Digest d;
  h.update(data.data(), data.size());
  h.finish(d.data());
  return d;
}

std::string git_blob_header(std::uint64_t length) {
  std::string h = "blob " + std::to_string(length);
  // Appended as a character because a NUL inside a string literal would end the text there. A
  // length of 5 gives 7 bytes.
  h.push_back('\0');
  return h;
}

}  // namespace cov::sdk::ingest
