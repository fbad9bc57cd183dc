/*
 * Starts a Node child process, learns its port from the child's standard output, then drives it
 * with HTTP calls through libcurl. The constructor blocks until the port (and the CA file, with
 * TLS) has been read, so control calls have an address to go to. Scripts go out as JSON and
 * recordings come back as lines of text, with bodies in base64 both ways so that arbitrary bytes
 * survive.
 */
#include "http/testing/fake_server.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef COV_SOURCE_DIR
#define COV_SOURCE_DIR "."
#endif

namespace cov::http::testing {
namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, and a tail of one or two bytes is padded with "=". "Ma"
// skips the loop, gives v = 0x4D6100 and comes out as "TWE=".
std::string b64encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Gathers six bits per character and emits a byte once eight are there, so "TWE=" yields "Ma" and
// the two bits left over are dropped. Characters outside the alphabet are skipped.
std::string b64decode(std::string_view in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // strchr also matches the string's terminator, so a NUL byte needs its own test or it would
    // count as digit 64.
    if (c == '=' || !p || !c) continue;
    v = v << 6 | unsigned(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((v >> bits) & 255);
    }
  }
  return out;
}

// Bytes from 0x20 up, other than quotes and backslashes, pass through unchanged, so non-ASCII text
// must already be UTF-8 for the result to be valid JSON.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

}  // namespace

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < n.size(); ++i)
      eq &= std::tolower((unsigned char)n[i]) == std::tolower((unsigned char)name[i]);
    if (eq) out.push_back(v);
  }
  return out;
}

FakeServer::FakeServer(bool tls) : tls_(tls) {
  const char* dir = std::getenv("COV_SOURCE_DIR");
  std::string cli = std::string(dir && *dir ? dir : COV_SOURCE_DIR) + "/test/fakes/cli.js";
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (tls)
      execlp("node", "node", cli.c_str(), "--tls", (char*)nullptr);
    else
      execlp("node", "node", cli.c_str(), (char*)nullptr);
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  close(in[0]);
  // The parent must drop its copy of the write end, or read() would not report end-of-file if the
  // child died early.
  close(out[1]);
  stdin_fd_ = in[1];
  // Read "PORT n" and, for TLS, "CA path".
  std::string text;
  char buf[512];
  // A value counts only once its newline has arrived, since a read may stop in the middle: "PORT
  // 80" could still grow into "PORT 8080".
  auto complete = [&] {
    return text.find("PORT ") != text.npos && text.find('\n', text.find("PORT ")) != text.npos &&
           (!tls ||
            (text.find("CA ") != text.npos && text.find('\n', text.find("CA ")) != text.npos));
  };
  while (!complete()) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(out[0]);
  std::istringstream lines(text);
  std::string word;
  while (lines >> word) {
    if (word == "PORT") lines >> port_;
    if (word == "CA") lines >> ca_file_;
  }
  if (port_ == 0) {
    // The destructor does not run when a constructor throws, so the child is ended here.
    stop();
    throw std::runtime_error("fake server did not start: " + text);
  }
}

FakeServer::~FakeServer() { stop(); }

// Closing the pipe gives the child end-of-file on its standard input; it then has about two
// seconds (200 waits of 10 ms) to exit before SIGKILL. Resetting the descriptor and pid makes a
// second call do nothing.
void FakeServer::stop() {
  if (stdin_fd_ >= 0) close(std::exchange(stdin_fd_, -1));
  if (pid_ > 0) {
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string FakeServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Blocks until the transfer ends and throws unless it succeeded with status 200. Methods other
// than POST go out as GET, without the body.
std::string FakeServer::control(const std::string& method, const std::string& path,
                                const std::string& body) {
  CURL* e = curl_easy_init();
  std::string out;
  std::string u = url() + path;
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  // "*" bypasses proxies for every host, so proxy settings in the environment cannot divert the
  // loopback call.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
  if (method == "POST") {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes; without it curl
    // would measure with strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK || status != 200)
    throw std::runtime_error("fake control " + path + " failed: " + curl_easy_strerror(rc) + " " +
                             out);
  return out;
}

void FakeServer::script(const std::string& method, const std::string& path,
                        const std::vector<FakeResponse>& responses) {
  std::string j = "{\"routes\":[{\"method\":" + json_string(method) +
                  ",\"path\":" + json_string(path) + ",\"responses\":[";
  for (size_t i = 0; i < responses.size(); ++i) {
    const auto& r = responses[i];
    if (i) j += ",";
    j += "{\"status\":" + std::to_string(r.status) +
         ",\"bodyBase64\":" + json_string(b64encode(r.body));
    j += ",\"headers\":{";
    for (size_t k = 0; k < r.headers.size(); ++k)
      j +=
          (k ? "," : "") + json_string(r.headers[k].first) + ":" + json_string(r.headers[k].second);
    j += "}";
    if (r.delay_ms) j += ",\"delayMs\":" + std::to_string(r.delay_ms);
    // Presence is tested, not the value, so a limit of 0 bytes is still sent, whereas a zero
    // delay_ms is left out.
    if (r.stall_after_bytes) j += ",\"stallAfterBytes\":" + std::to_string(*r.stall_after_bytes);
    if (r.reset_after_bytes) j += ",\"resetAfterBytes\":" + std::to_string(*r.reset_after_bytes);
    if (r.reset) j += ",\"reset\":true";
    if (r.chunks) {
      j += ",\"chunks\":[";
      for (size_t k = 0; k < r.chunks->size(); ++k)
        j += std::string(k ? "," : "") +
             "{\"dataBase64\":" + json_string(b64encode((*r.chunks)[k].data)) +
             ",\"delayMs\":" + std::to_string((*r.chunks)[k].delay_ms) + "}";
      j += "]";
    }
    j += "}";
  }
  j += "]}]}";
  control("POST", "/__fake/script", j);
}

// HEADER and BODY lines belong to the latest REQUEST line and are skipped if none came before.
// Base64 has no spaces, so splitting on whitespace keeps fields intact, and an empty value simply
// leaves its string empty.
std::vector<RecordedRequest> FakeServer::requests() {
  std::istringstream in(control("GET", "/__fake/requests?format=text", ""));
  std::vector<RecordedRequest> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "REQUEST") {
      RecordedRequest r;
      std::string target;
      f >> r.method >> target >> r.socket >> r.http_version;
      r.target = b64decode(target);
      out.push_back(std::move(r));
    } else if (kind == "HEADER" && !out.empty()) {
      std::string n, v;
      f >> n >> v;
      out.back().headers.emplace_back(b64decode(n), b64decode(v));
    } else if (kind == "BODY" && !out.empty()) {
      std::string b;
      f >> b;
      out.back().body = b64decode(b);
    }
  }
  return out;
}

void FakeServer::reset() { control("POST", "/__fake/reset", ""); }

}  // namespace cov::http::testing
