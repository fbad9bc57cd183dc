// Native file reads: read-plan pages on the repository service, parts on
// signed URLs, and the checked proxy read.
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <memory>

#include "base/text.h"
#include "http/url.h"
#include "sdk/storage/header_values.h"
#include "sdk/storage/native_files.h"
#include "sdk/storage/verify.h"

namespace cov::sdk::storage {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An absent header and one decimal_u64 rejects both give nullopt, so callers treat either as a
// length that was not announced.
std::optional<std::uint64_t> declared_length(const http::Headers& h) {
  auto v = h.get("content-length");
  if (!v) return std::nullopt;
  return decimal_u64(*v);
}

// The body if it is exactly `expected` bytes long, read straight into the
// block that is handed on (read_body_limited's rules, without a second copy
// of a large file).
rt::Task<std::optional<FileBytes>> read_body_into_block(http::Response response,
                                                        std::uint64_t expected) {
  // A wrong announced length fails before memory is taken. Without an announcement the count kept
  // in the loop decides alone.
  if (auto announced = declared_length(response.headers()); announced && *announced != expected) {
    co_return std::nullopt;
  }
  std::optional<FileBytes> out;
  // Above 2^47 bytes the allocation is not even tried; out stays empty and ends in the same
  // nullopt as a failed allocation.
  if (expected <= (std::uint64_t{1} << 47)) out = FileBytes::allocate(expected);
  if (!out) co_return std::nullopt;
  std::uint64_t got = 0;
  std::string piece;
  for (;;) {
    auto more = co_await response.next_chunk(piece);
    if (!more) co_return std::nullopt;
    if (!*more) break;
    // got never exceeds expected, so the subtraction cannot wrap, and the test must come before
    // the memcpy. With expected 10 and got 8, a piece of 3 bytes fails (3 > 2) instead of writing
    // past the block.
    if (piece.size() > expected - got) co_return std::nullopt;
    std::memcpy(out->data() + got, piece.data(), piece.size());
    got += piece.size();
  }
  // A body that ended early would leave the tail of the block unwritten.
  if (got != expected) co_return std::nullopt;
  co_return out;
}

}  // namespace

// Encodes the stretches between slashes one by one, so that each '/' stays a separator in the URL;
// empty stretches, as in "a//b", keep their slashes.
std::string encode_native_path(std::string_view path) {
  std::string out;
  for (std::size_t at = 0;;) {
    auto slash = path.find('/', at);
    // On the last stretch slash is npos, and npos - at still covers all that remains, so substr
    // takes the rest. After a trailing slash, at equals the path's size, which substr accepts as
    // an empty stretch.
    out += http::percent_encode_segment(path.substr(at, slash - at));
    if (slash == std::string_view::npos) break;
    out += '/';
    at = slash + 1;
  }
  return out;
}

// The returned callable holds its own client. It reports a failed send as nullopt, but passes the
// status of an answer on unjudged, with the body still unread behind read_exact.
PartGet signed_part_get(http::Client http) {
  return [http](std::string url, std::string range) -> rt::Task<std::optional<PartAnswer>> {
    http::Request r;
    r.method = http::Method::Get;
    r.url = std::move(url);
    r.sensitive_query = true;
    r.long_body = true;  // parts run to megabytes: fewer, larger reads
    r.headers.set("range", std::move(range));
    // Captures live in the closure, not in the coroutine's frame; this copy is in the frame and so
    // lasts across the await.
    http::Client client = http;
    auto sent = co_await client.send(std::move(r));
    if (!sent) co_return std::nullopt;
    auto response = std::make_shared<http::Response>(std::move(*sent));
    PartAnswer a;
    a.status = response->status();
    a.declared_len = declared_length(response->headers());
    // The closure shares ownership of the response, which thus outlives this coroutine. Reading
    // moves the response out, so read_exact is good for one call.
    a.read_exact = [response](std::uint64_t n) -> rt::Task<std::optional<std::string>> {
      co_return co_await read_body_limited(std::move(*response), n);
    };
    co_return a;
  };
}

// Collects the read plan page by page, then takes one of three ways: hands NeedsProxy back,
// returns bytes the plan carried inline, or fetches the selected parts from their signed URLs.
// encoded_path goes into the URL as it stands, so the caller must have encoded it.
Task<FilesystemReadOutcome> read_filesystem_file(
    const ArtifactStorageClient& c, const GitCredential& cred, const std::string& project,
    const std::string& name, const std::string& encoded_path,
    const std::optional<std::string>& snapshot, std::optional<ByteRange> range) {
  // Captures by reference, which holds because the plan is collected to its end inside this
  // coroutine; the caller's arguments must live until then.
  ReadPlanPageFetch page = [&](std::string query) -> Task<Traced<NativeReadPlanPage>> {
    auto req = build_repo_request(c, http::Method::Get, project, name,
                                  "fs/read-plan/" + encoded_path + "?" + query, cred.gitUsername,
                                  cred.token);
    if (!req) co_return cov::unexpected(std::move(req.error()));
    auto sent = co_await send_with_retry(c, *req);
    co_return co_await decode_storage_json<NativeReadPlanPage>(std::move(sent),
                                                               std::move(req->trace_id));
  };
  auto plan = co_await collect_read_plan(std::move(page), snapshot);
  if (!plan) co_return cov::unexpected(std::move(plan.error()));
  auto selection = select_read_parts(*plan, range);
  if (!selection) co_return cov::unexpected(std::move(selection.error()));
  if (auto* proxy = std::get_if<NeedsProxy>(&*selection)) co_return std::move(*proxy);
  if (auto* in = std::get_if<InlineBytes>(&*selection)) {
    const auto* p = reinterpret_cast<const unsigned char*>(in->bytes.data());
    // The last field is the file's logical length from the identity, not the number of bytes
    // returned.
    co_return Materialized{std::move(plan->trace_id),
                           std::vector<unsigned char>(p, p + in->bytes.size()),
                           std::move(in->identity.content_id), in->identity.logical_len};
  }
  // std::get throws on any other alternative, so a new kind of selection needs its own branch
  // above.
  auto& parts = std::get<PartRange>(*selection);
  CompleteIdentity identity = parts.identity;
  std::vector<SelectedPart> selected = std::move(parts.parts);
  // Frees the plan's part list before the download, while the plan itself stays for its trace id.
  // A SelectedPart must therefore not point into plan->parts.
  plan->parts.clear();
  plan->parts.shrink_to_fit();
  // Made before it is awaited (g++ 12: see rt::Task).
  auto fetch = materialize_read_parts(signed_part_get(c.repo_http), parts.start, parts.end,
                                      std::move(selected), identity);
  auto bytes = co_await std::move(fetch);
  if (!bytes) co_return cov::unexpected(std::move(bytes.error()));
  // Success without bytes is no error: the caller gets the identity, against which
  // proxy_read_filesystem_file can check the proxy's answer.
  if (!*bytes) co_return NeedsProxy{std::move(identity)};
  co_return Materialized{std::move(plan->trace_id), std::move(**bytes),
                         std::move(identity.content_id), identity.logical_len};
}

// Reads the file through the service and holds the answer to the identity from the read plan:
// content id, hash algorithm and total length are compared before the body is read. A whole file
// is then hashed as well; a range is only part of what the content id stands for, so it is checked
// by span and length.
Task<ProxyRead> proxy_read_filesystem_file(const ArtifactStorageClient& c,
                                           const GitCredential& cred, const std::string& project,
                                           const std::string& name, const std::string& encoded_path,
                                           const std::optional<std::string>& snapshot,
                                           std::optional<ByteRange> range,
                                           const CompleteIdentity& identity) {
  std::string subpath = "fs/files/" + encoded_path;
  if (snapshot) subpath += "?snapshot=" + http::percent_encode_segment(*snapshot);
  auto req = build_repo_request(c, http::Method::Get, project, name, subpath, cred.gitUsername,
                                cred.token);
  if (!req) co_return cov::unexpected(std::move(req.error()));
  if (range) {
    // The header's end is inclusive: offset 100 and length 50 ask for bytes=100-149. For a length
    // of 1 or more, comparing against kMax - offset finds an end beyond 64 bits without
    // overflowing itself.
    if (range->length - 1 > kMax - range->offset) {
      co_return cov::unexpected(SdkError::client_error("filesystem read range overflow"));
    }
    req->builder.header(
        "range", fmt::format("bytes={}-{}", range->offset, range->offset + (range->length - 1)));
  }
  auto sent = co_await send_with_retry(c, *req);
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  auto ok = co_await check_storage_response(std::move(*sent));
  if (!ok) co_return cov::unexpected(std::move(ok.error()));
  http::Response response = std::move(*ok);
  const auto& h = response.headers();

  auto id = h.get("x-covalmeric-content-id");
  if (!id || id->empty() || !visible_or_tab(*id)) {
    co_return cov::unexpected(read_response_error("filesystem proxy omitted content identity"));
  }
  // The file may have changed since the plan was collected, and the bytes would then belong to
  // other content than the plan described.
  if (*id != identity.content_id) {
    co_return cov::unexpected(
        read_response_error("filesystem proxy changed the read-plan content identity"));
  }
  auto algorithm = h.get("x-covalmeric-content-hash-algorithm");
  if (!algorithm || !visible_or_tab(*algorithm)) {
    co_return cov::unexpected(
        read_response_error("filesystem proxy omitted its content hash algorithm"));
  }
  if (*algorithm != identity.hash_algorithm) {
    co_return cov::unexpected(
        read_response_error("filesystem proxy changed the read-plan hash algorithm"));
  }
  // With a Content-Range, Content-Length counts only the span, so the total comes from behind the
  // slash: "bytes 100-149/1000" gives 1000. A malformed Content-Range does not fall back to
  // Content-Length; it leaves the total empty and fails.
  auto content_range = h.get("content-range");
  std::optional<std::uint64_t> total =
      content_range ? content_range_total(*content_range) : declared_length(h);
  if (!total) co_return cov::unexpected(read_response_error("filesystem proxy omitted total size"));
  if (*total != identity.logical_len) {
    co_return cov::unexpected(
        read_response_error("filesystem proxy changed the read-plan logical length"));
  }
  std::uint64_t expected = *total;
  if (range) {
    // The range is cut at the end of the file: with a total of 1000, offset 990 and length 50
    // expect 10 bytes, and an offset of 1000 or more expects none.
    expected = range->offset >= *total ? 0 : std::min(range->length, *total - range->offset);
    // The bytes must be the ones asked for: a proxy that answers another
    // span of the right length would hand back the wrong part of the file.
    bool same = false;
    if (content_range) {
      auto span = content_range_span(*content_range);
      same = expected == 0 ? !span
                           : span && span->first == range->offset &&
                                 span->second == range->offset + (expected - 1);
    } else {
      // Without a Content-Range the body is the whole file, which fits only a range that starts at
      // 0 and reaches the end, such as offset 0 and length 2000 on 1000 bytes.
      same = range->offset == 0 && expected == *total;
    }
    if (!same) {
      co_return cov::unexpected(
          read_response_error("filesystem proxy answered a different byte range"));
    }
  }
  // The response is given away here, so h must not be read from this point on.
  auto read_body = read_body_into_block(std::move(response), expected);
  auto body = co_await std::move(read_body);
  if (!body) {
    co_return cov::unexpected(
        read_response_error("filesystem proxy body did not match the requested logical length"));
  }
  if (!range) {
    // The job owns what it hashes: a cancelled read does not wait for it.
    auto data = std::make_shared<FileBytes>(std::move(*body));
    auto verify = [data, ident = identity] {
      return verify_content_parallel(data->view(), ident.logical_len, ident.content_id,
                                     ident.hash_algorithm);
    };
    auto verified = co_await rt::Runtime::get().blocking(std::move(verify));
    if (!verified) co_return cov::unexpected(std::move(verified.error()));
    // The block may be moved out only now that the job has ended, since the job's view reads the
    // same block.
    co_return ProxyRead{std::move(*data), *total, std::move(req->trace_id)};
  }
  co_return ProxyRead{std::move(*body), *total, std::move(req->trace_id)};
}

}  // namespace cov::sdk::storage
