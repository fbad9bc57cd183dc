// Reading and showing the bodies of failed answers, the same way for every
// client: an error text needs only the start of a body, and a server that
// keeps sending must not keep the call from settling.
#include "base/text.h"
#include "http/http.h"
#include "http/limits.h"

namespace cov::http {

rt::Task<cov::expected<BodyPrefix, Error>> read_prefix(Response& response, std::size_t limit) {
  BodyPrefix out;
  std::string piece;
  for (;;) {
    auto more = co_await response.next_chunk(piece);
    if (!more) co_return cov::unexpected(std::move(more.error()));
    if (!*more) {
      out.whole = true;
      co_return out;
    }
    if (piece.size() > limit - out.bytes.size()) {
      out.bytes.append(piece, 0, limit - out.bytes.size());
      co_return out;
    }
    out.bytes += piece;
  }
}

std::string shown_error_body(std::string_view bytes, bool more) {
  constexpr std::size_t kShown = limits::kErrorBodyBytes;
  if (bytes.size() > kShown) {
    bytes = utf8_prefix(bytes, kShown);
    more = true;
  }
  std::string text = utf8_lossy(bytes);
  if (more) text += " \u2026 (cut: the body is longer than " + std::to_string(kShown) + " bytes)";
  return text;
}

rt::Task<std::optional<std::string>> error_body_text(Response response) {
  // The bytes after the shown ones tell where a character ends.
  auto prefix = co_await read_prefix(response, limits::kErrorBodyBytes + 4);
  if (!prefix) co_return std::nullopt;
  co_return shown_error_body(prefix->bytes, !prefix->whole);
}

}  // namespace cov::http
