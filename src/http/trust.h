// Inside the HTTP layer: the roots every TLS connection trusts, read once
// per process. libcurl would read its CA file again, and look its CA folder
// up file by file, for every handshake: tens of milliseconds on the
// transport thread, holding up every other transfer on it.
#pragma once

#include <curl/curl.h>

namespace cov::http::detail {

// Where the roots come from: SSL_CERT_FILE (else curl's CA bundle), the
// hashed certificates of SSL_CERT_DIR (else curl's CA folder), and the
// certificates of NODE_EXTRA_CA_CERTS. Read on the first call, from the
// caller's thread (a blocking job: it reads a few hundred files); later
// calls return at once.
void load_trust_roots();
bool trust_roots_loaded();

// Hands a transfer's TLS connections the shared roots instead of the files
// (load_trust_roots must have run).
void use_trust_roots(CURL* e);

}  // namespace cov::http::detail
