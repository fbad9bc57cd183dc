/*
 * Checks P-256 credentials and the request signatures made with them. A fixed scalar is compared
 * with published vectors, generated keys are compared with each other and with what the key
 * validator returns, and damaged encodings must be refused with the expected message. The request
 * tests fix the exact signed text, then rebuild a raw signature as DER so that the openssl command
 * line tool can judge it independently.
 */
#include "agent/credentials/credential.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/base64.h"
#include "base/hex.h"

namespace cov::agent {
namespace {

// Needs 64 hex digits. Shorter input makes substr or std::stoi throw, and digits past the 64th are
// ignored.
std::array<unsigned char, 32> from_hex(std::string_view h) {
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = std::stoi(std::string(h.substr(2 * i, 2)), 0, 16);
  return out;
}

std::string hex(std::string_view bytes) {
  return hex_lower({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// RFC 6979 A.2.5: P-256 with SHA-256.
constexpr std::string_view kX = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr std::string_view kUx = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr std::string_view kUy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

TEST(WorkloadCredential, MatchesRfc6979Vectors) {
  auto c = WorkloadCredential::from_scalar(from_hex(kX));
  ASSERT_TRUE(c) << c.error();
  auto point = base64url_decode((*c)->public_key());
  ASSERT_TRUE(point);
  // The key text decodes to 65 bytes: the 0x04 marker of an uncompressed point, then X and Y at 32
  // bytes each.
  EXPECT_EQ(hex(*point), "04" + std::string(kUx) + std::string(kUy));
  struct Case {
    std::string_view message, r, s;
  };
  for (const Case& v : {
           Case{"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
                "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
           Case{"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
                "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
       }) {
    // An exact comparison works because RFC 6979 derives the nonce from the key and message, so no
    // randomness enters. The signature is r followed by s, 32 bytes each, without DER framing.
    EXPECT_EQ(hex((*c)->sign(v.message)), std::string(v.r) + std::string(v.s)) << v.message;
  }
}

TEST(WorkloadCredential, GeneratedKeysAreValidAndDistinct) {
  auto a = WorkloadCredential::generate();
  auto b = WorkloadCredential::generate();
  ASSERT_TRUE(a && b);
  // 65 bytes in unpadded base64url take 87 characters: 63 bytes give 84 and the last two give 3.
  // The 20-character prefix brings the identity to 107.
  EXPECT_EQ((*a)->public_key().size(), 87u);
  EXPECT_EQ((*a)->identity().size(), 107u);
  EXPECT_EQ((*a)->identity(), "function-agent-p256:" + (*a)->public_key());
  EXPECT_TRUE((*a)->secret_in_secure_memory());
  EXPECT_NE((*a)->public_key(), (*b)->public_key());
  auto id = validate_credential_public_key((*a)->public_key());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (*a)->identity());
}

TEST(WorkloadCredential, RefusesBadPublicKeys) {
  auto c = WorkloadCredential::from_scalar(from_hex(kX));
  ASSERT_TRUE(c);
  std::string point = *base64url_decode((*c)->public_key());
  std::string off_curve = point;
  // Flips one bit in the last byte of Y. Length and marker stay right, so the curve equation is
  // what rejects the point.
  off_curve[64] ^= 1;
  std::string compressed = point.substr(0, 33);
  // 0x02 is a proper marker for a compressed point, so this key is refused for its form.
  compressed[0] = 0x02;
  std::string big_x = point;
  // An X of 32 0xff bytes is larger than the P-256 field prime, so it is out of range as a
  // coordinate.
  for (int i = 1; i <= 32; ++i) big_x[i] = '\xff';
  struct Case {
    std::string text, starts_with;
  };
  for (const Case& t : {
           Case{(*c)->public_key() + "=", "decode Function Agent credential public key: "},
           Case{base64url_encode(compressed),
                "Function Agent credential public key must use uncompressed P-256 SEC1 encoding"},
           Case{base64url_encode(off_curve), "Function Agent credential public key is invalid"},
           Case{base64url_encode(big_x), "Function Agent credential public key is invalid"},
       }) {
    auto r = validate_credential_public_key(t.text);
    ASSERT_FALSE(r) << t.text;
    // rfind from position 0 is a prefix test, which leaves room for the decoder's own detail after
    // the colon.
    EXPECT_EQ(r.error().rfind(t.starts_with, 0), 0u) << r.error();
  }
}

TEST(SecretResolveSigning, TextAndSignature) {
  // The newline inside the attempt id goes into the text unescaped, and no newline follows the
  // last field.
  EXPECT_EQ(secret_resolve_signing_text(0, "att\n1", "tok"),
            "covalmeric-secret-resolve-v1\nPOST\n/workload/v1/resolve\n0\nfunction-agent\natt\n1\n"
            "tok");
  auto c = WorkloadCredential::from_scalar(from_hex(kX));
  ASSERT_TRUE(c);
  std::string a = sign_secret_resolve_request(**c, 1700000000123, "attempt-1", "bearer");
  EXPECT_EQ(a, sign_secret_resolve_request(**c, 1700000000123, "attempt-1", "bearer"));
  // 64 signature bytes take 86 characters without padding: 63 bytes give 84 and the last one gives
  // 2.
  EXPECT_EQ(a.size(), 86u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a, sign_secret_resolve_request(**c, 1700000000124, "attempt-1", "bearer"));
}

// openssl checks the signature as a DER-encoded ECDSA signature over the text.
TEST(SecretResolveSigning, VerifiesWithOpenssl) {
  auto c = WorkloadCredential::generate();
  ASSERT_TRUE(c);
  const std::string text = secret_resolve_signing_text(42, "attempt-x", "secret-token");
  std::string raw =
      *base64url_decode(sign_secret_resolve_request(**c, 42, "attempt-x", "secret-token"));
  // DER integers are signed and minimal: leading zeros go, though one byte stays, and a zero is
  // put in front when the top bit is set. An r starting with 0xef therefore takes 33 bytes.
  auto der_int = [](std::string_view v) {
    std::size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    std::string x(v.substr(i));
    if (static_cast<unsigned char>(x[0]) & 0x80) x.insert(x.begin(), '\0');
    return std::string("\x02") + static_cast<char>(x.size()) + x;
  };
  std::string body =
      der_int(std::string_view(raw).substr(0, 32)) + der_int(std::string_view(raw).substr(32));
  // One length byte is enough: each integer takes at most 2 + 33 bytes, so the body is at most 70,
  // below the 128 where DER changes to the long form.
  std::string der = std::string("\x30") + static_cast<char>(body.size()) + body;
  // SubjectPublicKeyInfo prefix for a P-256 uncompressed point.
  static const unsigned char kSpki[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                        0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                        0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  // The explicit size keeps the final zero byte, which a plain C string conversion would take as
  // the end.
  std::string spki(reinterpret_cast<const char*>(kSpki), sizeof kSpki);
  spki += *base64url_decode((*c)->public_key());
  const std::string dir = ::testing::TempDir();
  auto put = [&](const std::string& name, const std::string& data) {
    std::FILE* f = std::fopen((dir + name).c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  };
  put("/cov_msg", text);
  put("/cov_sig", der);
  put("/cov_pub", spki);
  const std::string cmd = "openssl dgst -sha256 -verify " + dir + "/cov_pub -keyform DER " +
                          "-signature " + dir + "/cov_sig " + dir + "/cov_msg >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // The same signature over a longer message must fail, which shows that the earlier zero exit
  // status depended on the text.
  put("/cov_msg", text + "x");
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

TEST(Sha256, Hex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace cov::agent
