#include "http/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace cov::http::detail {

namespace {

std::atomic<X509_STORE*> g_roots{nullptr};
std::once_flag g_roots_once;

const char* setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void add_pem_certificates(X509_STORE* store, const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return;
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, c);  // a certificate seen before is kept once
    X509_free(c);
  }
  std::fclose(f);
}

// OpenSSL looks a CA folder up by subject hash: "<8 hex digits>.<n>". Only
// those names would be read at a handshake, so only those are read here.
bool hashed_certificate_name(std::string_view n) {
  if (n.size() < 10 || n[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    const char c = n[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (size_t i = 9; i < n.size(); ++i)
    if (n[i] < '0' || n[i] > '9') return false;
  return true;
}

void add_folder(X509_STORE* store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (hashed_certificate_name(e->d_name)) add_pem_certificates(store, dir + "/" + e->d_name);
  }
  ::closedir(d);
}

CURLcode hand_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = g_roots.load(std::memory_order_acquire);
  if (!roots) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

}  // namespace

void load_trust_roots() {
  std::call_once(g_roots_once, [] {
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    X509_STORE* store = X509_STORE_new();
    if (const char* file = setting("SSL_CERT_FILE", curl->cainfo))
      X509_STORE_load_file(store, file);
    if (const char* dir = setting("SSL_CERT_DIR", curl->capath)) add_folder(store, dir);
    // Trusted on top of the system's, as Node does.
    if (const char* extra = setting("NODE_EXTRA_CA_CERTS", nullptr))
      add_pem_certificates(store, extra);
    // What curl sets on the store it builds: the shortest chain to a trusted
    // certificate wins, and an intermediate kept as a root anchors a chain.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    // A missing file and each file's end leave errors behind that a later
    // TLS call on this thread would take as its own.
    ERR_clear_error();
    g_roots.store(store, std::memory_order_release);
  });
}

bool trust_roots_loaded() { return g_roots.load(std::memory_order_acquire) != nullptr; }

void use_trust_roots(CURL* e) {
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, hand_roots);
}

}  // namespace cov::http::detail
