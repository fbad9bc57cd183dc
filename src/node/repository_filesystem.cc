// NativeRepositoryClient's file methods: readFilesystemFile (read plan,
// signed parts, proxy) and the two pushes (direct publication).
#include <cmath>
#include <limits>

#include "base/json/json.h"
#include "base/random.h"
#include "base/uuid.h"
#include "node/repository_client.h"
#include "sdk/client/method_policy.h"
#include "sdk/storage/native_files.h"

namespace cov::node {

namespace {

namespace st = sdk::storage;
using binding::JsResult;

// The answer of a successful push. publish() writes it as JSON text, so the member names given in
// the record below are what the JavaScript side reads.
struct PushResult {
  std::optional<std::string> previous_version_id;  // written as null when absent
  std::string version_id;
};
COV_JSON_RECORD(PushResult)
    .optional("previous_version_id", &PushResult::previous_version_id)
    .required("version_id", &PushResult::version_id) COV_JSON_END

binding::JsError usage(std::string_view message) {
  // For arguments refused on this side, under the code sdk_usage. Failures of the storage calls go
  // through to_js_error instead.
  return binding::make_js_error("sdk_usage", std::nullopt, message);
}

// A whole number in [0, 2^64] (the top saturates to 2^64-1); `positive`
// refuses 0 as well.
std::optional<std::uint64_t> range_number(double v, bool positive) {
  // NaN and the infinities fail the first test and fractions the second: 3.0 passes, 1.5 does not.
  // Negative zero is not below 0, so it counts as 0 and is refused only when `positive` is set.
  if (!std::isfinite(v) || v != std::floor(v) || v < 0 || (positive && v == 0)) return std::nullopt;
  constexpr double kTop = 18446744073709551616.0;  // 2^64
  if (v > kTop) return std::nullopt;
  // Converting 2^64 itself to a 64-bit integer is undefined in C++, so the top is answered before
  // the cast. The next lower double is 2^64-2048, which fits.
  if (v == kTop) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Makes "sdk-" plus a random version 4 UUID, for a push whose caller gave no operation id.
std::string default_operation_id() {
  Uuid id;
  random_bytes(id.bytes);
  // The high four bits hold the UUID version, the low four stay random: 0xab becomes 0x4b.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  // The top two bits hold the variant, binary 10, and six bits stay random: 0xff becomes 0xbf.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return "sdk-" + id.to_string();
}

// One attempt of a read, started again by read_filesystem_file on a retry. It borrows its
// arguments from that caller's frame, so it must leave them unchanged for the next attempt. The
// bytes come either straight from the storage read or, when that answers NeedsProxy, through the
// proxy.
st::Task<FilesystemFileRead> read_file_try(const st::ArtifactStorageClient& c,
                                           const std::string& project, const std::string& name,
                                           const std::string& path, const std::string& snapshot,
                                           const std::optional<st::ByteRange>& range) {
  // The last byte, offset + length - 1, must fit in 64 bits. The test is arranged so that neither
  // side wraps, which needs a length of at least 1, as range_number ensures. At offset 2^64-1,
  // length 1 passes (0 > 0 is false) and length 2 is refused (1 > 0).
  if (range && range->length - 1 > std::numeric_limits<std::uint64_t>::max() - range->offset) {
    co_return cov::unexpected(sdk::SdkError::client_error("filesystem read range overflow"));
  }
  // Snapshot and path are checked before the credential is asked for, so a malformed argument
  // fails without it. The parsed selector may hold no id, and is then passed on empty.
  auto snapshot_id = st::parse_snapshot_selector(snapshot);
  if (!snapshot_id) co_return cov::unexpected(std::move(snapshot_id.error()));
  if (auto ok = st::check_native_path(path); !ok) co_return cov::unexpected(std::move(ok.error()));
  const std::string encoded = st::encode_native_path(path);
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto read =
      co_await st::read_filesystem_file(c, *cred, project, name, encoded, *snapshot_id, range);
  if (!read) co_return cov::unexpected(std::move(read.error()));
  if (auto* m = std::get_if<st::Materialized>(&*read)) {
    co_return FilesystemFileRead{std::move(m->trace_id), std::move(m->data),
                                 std::move(m->content_id), m->logical_len};
  }
  // Refers into `read`, which must therefore stay whole until the proxy read has ended and the
  // content id has been copied out below.
  const auto& identity = std::get<st::NeedsProxy>(*read).identity;
  auto proxied = co_await st::proxy_read_filesystem_file(c, *cred, project, name, encoded,
                                                         *snapshot_id, range, identity);
  if (!proxied) co_return cov::unexpected(std::move(proxied.error()));
  // The content id comes from the first answer, while the trace id, the data and the full size
  // come from the proxy's.
  co_return FilesystemFileRead{std::move(proxied->trace_id), std::move(proxied->data),
                               identity.content_id, proxied->total};
}

// The common end of both pushes. It takes the client by reference, so the caller has to keep its
// copy alive until the task is done; everything else is owned by this frame. Unlike the read, it
// is not wrapped in retry_sdk_call here.
rt::Task<JsResult<binding::JsonResult>> publish(
    const st::ArtifactStorageClient& c, std::string name, std::vector<st::MemoryWrite> memory,
    std::vector<st::FileWrite> files, std::vector<std::string> deletes,
    std::vector<st::PathTransfer> moves, std::vector<st::PathTransfer> copies, std::string message,
    std::string ref, std::optional<std::string> operation_id) {
  // Tested before anything is awaited. push_filesystem_paths relies on this check, having none of
  // its own.
  if (!st::names_main_head(ref)) {
    co_return cov::unexpected(usage("native filesystem writes must target the main head"));
  }
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(binding::to_js_error(project.error()));
  // A given id is used as it is, even an empty one: only an absent id gets a default.
  std::string op = operation_id ? std::move(*operation_id) : default_operation_id();
  auto cred = co_await st::repo_credential(c, *project, name);
  if (!cred) co_return cov::unexpected(binding::to_js_error(cred.error()));
  // Project and name are moved out only now, because the credential call above still needed them.
  // The changes are filled by position: memory writes, file writes, deletes, moves, copies.
  st::FilesystemPublication publication{
      .project = std::move(*project),
      .name = std::move(name),
      .git_username = std::move(cred->gitUsername),
      .token = std::move(cred->token),
      .changes = {std::move(memory), std::move(files), std::move(deletes), std::move(moves),
                  std::move(copies)},
      .message = std::move(message),
      .operation_id = std::move(op)};
  auto answer = co_await st::publish_filesystem(c, std::move(publication));
  if (!answer) co_return cov::unexpected(binding::to_js_error(answer.error()));
  co_return binding::JsonResult{std::move(answer->trace_id),
                                json::write(PushResult{std::move(answer->value.previous_version_id),
                                                       std::move(answer->value.version_id)})};
}

// Turns the binding's pairs into the storage layer's, keeping their order and emptying the input
// strings.
std::vector<st::PathTransfer> transfers(std::vector<FilesystemPathTransfer> in) {
  std::vector<st::PathTransfer> out;
  out.reserve(in.size());
  for (auto& t : in) out.push_back({std::move(t.from), std::move(t.to)});
  return out;
}

}  // namespace

// Members are set in the order the record promises, since JavaScript lists string keys in the
// order they were added. The first failing step ends the conversion.
Result<napi_value> ToJs<FilesystemFileRead>::convert(napi_env env, FilesystemFileRead&& r) {
  napi_value obj = nullptr;
  napi_status st = napi_create_object(env, &obj);
  if (st != napi_ok) return fail(st, "Failed to create napi Object");
  auto data = make_buffer(env, std::move(r.data));
  if (!data) return fail(std::move(data.error()));
  if (auto s = set_named(env, obj, "data", *data); !s) return fail(std::move(s.error()));
  napi_value size = nullptr;
  // A JavaScript number holds whole numbers exactly up to 2^53; a larger size is rounded to the
  // nearest double.
  st = napi_create_double(env, static_cast<double>(r.full_size), &size);
  if (st != napi_ok) return fail(st, "Failed to create napi number");
  if (auto s = set_named(env, obj, "fullSize", size); !s) return fail(std::move(s.error()));
  // Pointers avoid copying the two strings. The first pair spells out the element type for both.
  for (auto [name, text] : {std::pair<const char*, const std::string*>{"traceId", &r.trace_id},
                            {"contentId", &r.content_id}}) {
    auto v = make_string(env, *text);
    if (!v) return fail(std::move(v.error()));
    if (auto s = set_named(env, obj, name, *v); !s) return fail(std::move(s.error()));
  }
  return obj;
}

rt::Task<JsResult<FilesystemFileRead>> read_filesystem_file(const RepositoryClient& self,
                                                            std::string name, std::string path,
                                                            std::string snapshot,
                                                            std::optional<double> offset,
                                                            std::optional<double> length) {
  // Copied before the first await, so that nothing later depends on the object behind `self`.
  st::ArtifactStorageClient c = self.storage;
  std::optional<st::ByteRange> range;
  // Offset and length go together: giving one without the other leaves `o` or `l` empty and is a
  // usage error. With neither, the range stays empty. Offset 0 with length 10 gives {0, 10};
  // length 0 is refused.
  if (offset || length) {
    auto o = offset ? range_number(*offset, false) : std::nullopt;
    auto l = length ? range_number(*length, true) : std::nullopt;
    if (!o || !l) {
      co_return cov::unexpected(usage(
          "filesystem range requires a non-negative integer offset and positive integer length"));
    }
    range = st::ByteRange{*o, *l};
  }
  // Resolved once, outside the retry, so a failure here ends the call.
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(binding::to_js_error(project.error()));
  // The lambda borrows this frame's locals, which live on because the call is awaited here.
  // Nothing may be moved out of them, as a later attempt reads them again.
  auto read = co_await sdk::retry_sdk_call(
      [&] { return read_file_try(c, *project, name, path, snapshot, range); });
  if (!read) co_return cov::unexpected(binding::to_js_error(read.error()));
  co_return std::move(*read);
}

rt::Task<JsResult<binding::JsonResult>> push_filesystem_files(
    const RepositoryClient& self, std::string name, std::vector<FilesystemFileWrite> writes,
    std::vector<std::string> deletes, std::vector<FilesystemPathTransfer> moves,
    std::vector<FilesystemPathTransfer> copies, std::string message, std::string ref,
    std::optional<std::string> operation_id) {
  st::ArtifactStorageClient c = self.storage;
  // publish() tests the ref too; doing it here refuses a wrong one before the writes are repacked.
  if (!st::names_main_head(ref)) {
    co_return cov::unexpected(usage("native filesystem writes must target the main head"));
  }
  std::vector<st::MemoryWrite> memory;
  memory.reserve(writes.size());
  // The bytes copied from the Buffer at the call are taken over as they are.
  for (auto& w : writes) memory.push_back({std::move(w.path), std::move(w.content)});
  // Every argument named (g++ 12: see rt::Task).
  auto task = publish(c, std::move(name), std::move(memory), {}, std::move(deletes),
                      transfers(std::move(moves)), transfers(std::move(copies)), std::move(message),
                      std::move(ref), std::move(operation_id));
  // publish() holds a reference to `c`, so the task has to finish inside this frame rather than be
  // returned to the caller.
  co_return co_await std::move(task);
}

// Only path names are handed on here; the local files are not opened in this function. The empty
// braces stand for the memory writes, deletes, moves and copies that this kind of push does not
// have.
rt::Task<JsResult<binding::JsonResult>> push_filesystem_paths(
    const RepositoryClient& self, std::string name, std::vector<FilesystemFilePathWrite> writes,
    std::string message, std::string ref, std::optional<std::string> operation_id) {
  st::ArtifactStorageClient c = self.storage;
  std::vector<st::FileWrite> files;
  files.reserve(writes.size());
  for (auto& w : writes) files.push_back({std::move(w.path), std::move(w.localPath)});
  auto task = publish(c, std::move(name), {}, std::move(files), {}, {}, {}, std::move(message),
                      std::move(ref), std::move(operation_id));
  co_return co_await std::move(task);
}

}  // namespace cov::node
