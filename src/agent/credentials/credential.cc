/*
 * Creates P-256 keys, checks public keys and signs requests with ECDSA through libgcrypt. Random
 * and given scalars both pass through from_secure_scalar, which checks the range, derives the
 * public point and fills in the text forms and identity. The credential keeps its own copy of the
 * scalar in secure memory until its destructor wipes it. Signing a resolve request builds the
 * canonical text, hashes and signs it, then encodes r and s as base64url. The library must be set
 * up before use, so entry points call init_gcrypt; from_secure_scalar relies on its callers for
 * that.
 */
#include "agent/credentials/credential.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>

#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"

namespace cov::agent {
namespace {

constexpr const char* kCurve = "NIST P-256";

// The secret scalar, and what libgcrypt derives from it while signing,
// live in its secure memory: locked where the system allows it, never
// swapped, wiped on release. The pool grows past its first size rather
// than failing an allocation, and stays quiet where memory cannot be
// locked: standard error carries only the agent's JSON lines.
void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // If other code in the process has finished the setup already, its settings stay. Otherwise
    // the order matters: the version check comes first, the warning is turned off before the pool
    // is created, and the finished mark comes last.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
      gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
      gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, 32768, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

void wipe(void* p, std::size_t n) noexcept {
  // Volatile writes must be carried out; a plain memset just before a free could be dropped as
  // having no effect.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// This and the next three wrappers each own one libgcrypt object, so early returns release it.
// Releasing null is allowed, which covers a wrapper that was not filled. They must not be copied,
// or the object would be released twice.
struct Mpi {
  gcry_mpi_t m = nullptr;
  ~Mpi() { gcry_mpi_release(m); }
};
struct Point {
  gcry_mpi_point_t p = nullptr;
  ~Point() { gcry_mpi_point_release(p); }
};
struct Ctx {
  gcry_ctx_t c = nullptr;
  ~Ctx() { gcry_ctx_release(c); }
};
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

// 32 bytes of libgcrypt's secure memory, or nullptr.
unsigned char* secure_scalar() { return static_cast<unsigned char*>(gcry_malloc_secure(32)); }
// Null is accepted because a failed allocation ends here too, through ScalarBuf or the
// credential's destructor. The wipe has to come before the free.
void free_scalar(unsigned char* p) {
  if (!p) return;
  wipe(p, 32);
  gcry_free(p);
}
struct ScalarBuf {
  unsigned char* p = secure_scalar();
  ~ScalarBuf() { free_scalar(p); }
};

// Big-endian, left-padded to 32 bytes.
bool mpi_to_32(gcry_mpi_t m, unsigned char* out) {
  // The print drops leading zeros, so a 31-byte value is copied to out + 1 behind one zero byte.
  // Without the padding, fixed offsets in the public point and in r || s would be wrong.
  unsigned char buf[33];
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, m) != 0 || n > 32) return false;
  std::memset(out, 0, 32);
  std::memcpy(out + (32 - n), buf, n);
  wipe(buf, sizeof buf);
  return true;
}

// Checks 0x04 || X || Y: coordinates below p and the point on the curve.
bool point_valid(std::string_view point) {
  // Reads 65 bytes without checking the length, so the caller must do that first.
  init_gcrypt();
  Ctx ctx;
  if (gcry_mpi_ec_new(&ctx.c, nullptr, kCurve) != 0) return false;
  Mpi p, x, y, z;
  p.m = gcry_mpi_ec_get_mpi("p", ctx.c, 1);
  if (!p.m) return false;
  auto data = reinterpret_cast<const unsigned char*>(point.data());
  if (gcry_mpi_scan(&x.m, GCRYMPI_FMT_USG, data + 1, 32, nullptr) != 0) return false;
  if (gcry_mpi_scan(&y.m, GCRYMPI_FMT_USG, data + 33, 32, nullptr) != 0) return false;
  // The curve equation works modulo p, so x + p would satisfy it just as x does. Refusing values
  // from p upwards leaves one encoding for each point.
  if (gcry_mpi_cmp(x.m, p.m) >= 0 || gcry_mpi_cmp(y.m, p.m) >= 0) return false;
  z.m = gcry_mpi_set_ui(nullptr, 1);
  Point q;
  q.p = gcry_mpi_point_set(nullptr, x.m, y.m, z.m);
  return gcry_mpi_ec_curve_point(q.p, ctx.c) != 0;
}

}  // namespace

void wipe_string(std::string& s) noexcept {
  // Growing to the present capacity does not reallocate, so the wipe hits the original buffer,
  // including leftovers beyond the current length.
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

std::string sha256_hex(std::string_view bytes) {
  init_gcrypt();
  unsigned char d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, bytes.data(), bytes.size());
  return hex_lower(d);
}

cov::expected<std::shared_ptr<const WorkloadCredential>, std::string>
WorkloadCredential::from_scalar(const std::array<unsigned char, 32>& d) {
  init_gcrypt();
  // A temporary secure copy: from_secure_scalar makes its own, and this one is wiped on return.
  ScalarBuf buf;
  if (!buf.p) return cov::unexpected(std::string("allocate secure memory for P-256 secret scalar"));
  std::memcpy(buf.p, d.data(), 32);
  return from_secure_scalar(buf.p);
}

// `d` is 32 bytes in secure memory; the credential takes a copy of its own
// there. Read from secure memory, the scalar's MPI is a secure one too.
cov::expected<std::shared_ptr<const WorkloadCredential>, std::string>
WorkloadCredential::from_secure_scalar(const unsigned char* d) {
  Ctx ctx;
  if (gcry_mpi_ec_new(&ctx.c, nullptr, kCurve) != 0) {
    return cov::unexpected(std::string("P-256 is not available"));
  }
  Mpi n, dm;
  n.m = gcry_mpi_ec_get_mpi("n", ctx.c, 1);
  if (gcry_mpi_scan(&dm.m, GCRYMPI_FMT_USG, d, 32, nullptr) != 0 || !n.m) {
    return cov::unexpected(std::string("read P-256 secret scalar"));
  }
  // Valid scalars run from 1 to n - 1. Zero gives no usable public point, and n or more would
  // repeat the key of a smaller scalar.
  if (gcry_mpi_cmp_ui(dm.m, 0) == 0 || gcry_mpi_cmp(dm.m, n.m) >= 0) {
    return cov::unexpected(std::string("P-256 secret scalar is out of range"));
  }
  Point g, q;
  g.p = gcry_mpi_ec_get_point("g", ctx.c, 1);
  q.p = gcry_mpi_point_new(0);
  // The public point is the scalar times the generator. It is then converted to affine x and y,
  // which the encoding needs.
  gcry_mpi_ec_mul(q.p, dm.m, g.p, ctx.c);
  Mpi x, y;
  x.m = gcry_mpi_new(0);
  y.m = gcry_mpi_new(0);
  if (gcry_mpi_ec_get_affine(x.m, y.m, q.p, ctx.c) != 0) {
    return cov::unexpected(std::string("compute P-256 public point"));
  }
  // One tag byte, then x at offset 1 and y at offset 33: 1 + 32 + 32 = 65.
  unsigned char point[65];
  point[0] = 0x04;
  if (!mpi_to_32(x.m, point + 1) || !mpi_to_32(y.m, point + 33)) {
    return cov::unexpected(std::string("encode P-256 public point"));
  }
  // The constructor is private, so make_shared cannot be used. From here the object owns the
  // scalar copy, and a later error return wipes it through the destructor.
  std::shared_ptr<WorkloadCredential> c(new WorkloadCredential());
  c->d_ = secure_scalar();
  if (!c->d_) return cov::unexpected(std::string("allocate secure memory for P-256 secret scalar"));
  std::memcpy(c->d_, d, 32);
  c->point_.assign(reinterpret_cast<const char*>(point), sizeof point);
  c->public_key_ = base64url_encode(c->point_);
  // The new key goes through the same check as a key given as text, so the identity is formed in
  // one place.
  auto id = validate_credential_public_key(c->public_key_);
  if (!id) return cov::unexpected("generated P-256 public key is valid: " + id.error());
  c->identity_ = std::move(*id);
  return std::shared_ptr<const WorkloadCredential>(std::move(c));
}

cov::expected<std::shared_ptr<const WorkloadCredential>, std::string>
WorkloadCredential::generate() {
  init_gcrypt();
  ScalarBuf d;
  if (!d.p) return cov::unexpected(std::string("allocate secure memory for P-256 secret scalar"));
  for (;;) {
    random_bytes(std::span<unsigned char>(d.p, 32));
    auto c = from_secure_scalar(d.p);
    if (c) return c;
    // Only an out-of-range scalar is drawn again, which happens about once in 2^32 tries. The
    // match is by text, so this literal must stay equal to the message in from_secure_scalar.
    if (c.error() != "P-256 secret scalar is out of range") return c;
  }
}

WorkloadCredential::~WorkloadCredential() { free_scalar(d_); }

bool WorkloadCredential::secret_in_secure_memory() const { return d_ && gcry_is_secure(d_); }

// Each step runs only if the one before succeeded, and any failure returns an empty string, the
// one signal a caller gets.
std::string WorkloadCredential::sign(std::string_view message) const {
  init_gcrypt();
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, message.data(), message.size());
  Sexp key, data, sig;
  // Each %b takes an int length and a pointer from the variable arguments, so the sizes must be
  // cast to int.
  gcry_error_t err =
      gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve \"NIST P-256\") (q %b) (d %b)))",
                      static_cast<int>(point_.size()), point_.data(), 32, d_);
  if (err == 0) {
    err = gcry_sexp_build(&data.s, nullptr, "(data (flags rfc6979) (hash sha256 %b))",
                          static_cast<int>(sizeof digest), digest);
  }
  if (err == 0) err = gcry_pk_sign(&sig.s, data.s, key.s);
  std::string out;
  if (err != 0) return out;
  // r and s are each padded to 32 bytes, so the result is 64 bytes even when one has leading
  // zeros.
  for (const char* name : {"r", "s"}) {
    Sexp tok;
    tok.s = gcry_sexp_find_token(sig.s, name, 0);
    Mpi v;
    if (tok.s) v.m = gcry_sexp_nth_mpi(tok.s, 1, GCRYMPI_FMT_USG);
    unsigned char b[32];
    if (!v.m || !mpi_to_32(v.m, b)) return std::string();
    out.append(reinterpret_cast<const char*>(b), 32);
  }
  return out;
}

cov::expected<std::string, std::string> validate_credential_public_key(std::string_view text) {
  auto raw = base64url_decode(text);
  if (!raw) {
    return cov::unexpected("decode Function Agent credential public key: " + raw.error());
  }
  // Compressed keys, 33 bytes starting with 2 or 3, are refused here. This test also guarantees
  // the length that point_valid reads.
  if (raw->size() != 65 || static_cast<unsigned char>((*raw)[0]) != 0x04) {
    return cov::unexpected(
        std::string("Function Agent credential public key must use uncompressed P-256 SEC1 "
                    "encoding"));
  }
  if (!point_valid(*raw)) {
    return cov::unexpected(std::string("Function Agent credential public key is invalid"));
  }
  return "function-agent-p256:" + std::string(text);
}

std::string secret_resolve_signing_text(std::int64_t timestamp_ms, std::string_view attempt_id,
                                        std::string_view bearer_token) {
  std::string t;
  t.reserve(80 + attempt_id.size() + bearer_token.size());
  // These bytes are what gets signed, so a verifier must rebuild them exactly: newlines between
  // the fields and none after the token.
  t += "covalmeric-secret-resolve-v1\nPOST\n/workload/v1/resolve\n";
  t += std::to_string(timestamp_ms);
  t += "\nfunction-agent\n";
  t += attempt_id;
  t += '\n';
  t += bearer_token;
  return t;
}

std::string sign_secret_resolve_request(const WorkloadCredential& credential,
                                        std::int64_t timestamp_ms, std::string_view attempt_id,
                                        std::string_view bearer_token) {
  std::string text = secret_resolve_signing_text(timestamp_ms, attempt_id, bearer_token);
  std::string sig = credential.sign(text);
  // The text contains the bearer token, so it is wiped as soon as the signature exists.
  wipe_string(text);
  return base64url_encode(sig);
}

}  // namespace cov::agent
