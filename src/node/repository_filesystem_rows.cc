// NativeRepositoryClient's filesystems: creation and deletion, metadata and
// status, forks and snapshots, and the file reads and pushes of
// repository_filesystem.cc. Each row resolves the object's storage project
// first, as every method of the class does.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/result_records.h"
#include "binding/result_text.h"
#include "node/frame.h"
#include "node/repository_client.h"
#include "node/repository_rows.h"
#include "sdk/client/method_policy.h"
#include "sdk/storage/storage.h"

namespace cov::node {
namespace {

using namespace repository_rows;

// ---- Filesystems ---------------------------------------------------------------

// A failure after which the server may still have carried the request out:
// a 5xx, a timeout, or a connection that broke after the request went out.
bool leaves_open_whether_applied(const sdk::SdkError& e) {
  // A 503 counts as open, whereas a 4xx such as 409 is a definite refusal and does not.
  if (e.kind() == sdk::SdkErrorKind::ServerError) return e.status() >= 500 && e.status() <= 599;
  return e.is_http_timeout() || e.is_http_connection_lost();
}

// The kind is tested as well, so that a status is compared only on an error that is a server's
// answer.
bool is_status(const sdk::SdkError& e, std::uint16_t status) {
  return e.kind() == sdk::SdkErrorKind::ServerError && e.status() == status;
}

// This answer follows a try that may have been applied: an earlier attempt
// that left it open, or an earlier copy of this same request that the HTTP
// layer sent before its connection died.
bool after_a_possible_apply(const sdk::SdkError& e, bool possibly_applied) {
  // The flag covers earlier attempts of the retry loop, and request_sent_again() covers a repeat
  // within this one attempt, which the loop cannot see.
  return possibly_applied || e.request_sent_again();
}

// One attempt to create the repo with kind "filesystem" and branch "main". `possibly_applied`
// belongs to create_filesystem and carries knowledge between attempts. If the first try ends in a
// 503 the flag is set, and a 409 on the second leads to the metadata check. A 409 on a first try
// that was not sent twice is returned as the error it is.
st::Task<std::string> create_filesystem_attempt(const Client& c, const std::string& project,
                                                const std::string& name, bool& possibly_applied) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  std::optional<std::string> branch = "main", kind = "filesystem";
  auto trace = co_await st::create_repo(c, project, name, branch, kind, *cred);
  if (trace) co_return json::write(st::CreatedFilesystem{"main", std::move(*trace)});
  if (is_status(trace.error(), 409) && after_a_possible_apply(trace.error(), possibly_applied)) {
    // An earlier attempt may have created it: accept it when it is a filesystem.
    auto meta = co_await st::get_repo_meta(c, project, name, *cred);
    if (!meta) co_return cov::unexpected(std::move(meta.error()));
    // The name alone does not show that the earlier try made this repo, so its kind must match as
    // well. A repo of another kind turns into a client error.
    if (meta->value.kind == "filesystem") {
      // The branch is taken from the metadata, not assumed to be "main", because the existing repo
      // is what the caller will work with.
      co_return json::write(st::CreatedFilesystem{std::move(meta->value.default_branch), ""});
    }
    co_return cov::unexpected(sdk::SdkError::client_error(
        fmt::format("a non-filesystem repo named {} already exists", name)));
  }
  // Once set, the flag is not cleared: a later definite failure does not undo what an earlier
  // request may have done.
  if (leaves_open_whether_applied(trace.error())) possibly_applied = true;
  co_return cov::unexpected(std::move(trace.error()));
}

// Creates a filesystem under the retry, with the project resolved once beforehand.
AsyncText create_filesystem(const RepositoryClient& self, std::string name) {
  Client c = self.storage;
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(binding::to_js_error(project.error()));
  // Must live outside the lambda. Declared inside it, the flag would start as false on each
  // attempt, and a 409 caused by the call's own earlier request would be reported as a failure.
  bool possibly_applied = false;
  co_return trace_text(co_await sdk::retry_sdk_call(
      [&] { return create_filesystem_attempt(c, *project, name, possibly_applied); }));
}

// One attempt to delete, the mirror of create_filesystem_attempt. After a 502 on the first try, a
// 404 on the second counts as success; a 404 with no possible earlier deletion is returned as an
// error, so deleting an unknown name fails.
st::Task<std::string> delete_filesystem_attempt(const Client& c, const std::string& project,
                                                const std::string& name, bool& possibly_applied) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto trace = co_await st::delete_repo(c, project, name, *cred);
  if (trace) co_return std::move(*trace);
  // Gone after an attempt that may have deleted it: done.
  if (is_status(trace.error(), 404) && after_a_possible_apply(trace.error(), possibly_applied))
    co_return std::string();
  // Read by the next attempt, should the retry make one.
  if (leaves_open_whether_applied(trace.error())) possibly_applied = true;
  co_return cov::unexpected(std::move(trace.error()));
}

AsyncText delete_filesystem(const RepositoryClient& self, std::string name) {
  Client c = self.storage;
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(binding::to_js_error(project.error()));
  // Shared by all attempts of this call, as in create_filesystem.
  bool possibly_applied = false;
  co_return trace_text(co_await sdk::retry_sdk_call(
      [&] { return delete_filesystem_attempt(c, *project, name, possibly_applied); }));
}

// A plain read, so its row can retry it without keeping track of whether an earlier try was
// applied.
st::Task<sdk::Traced<std::string>> filesystem_meta_attempt(const Client& c,
                                                           const std::string& project,
                                                           const std::string& name) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return written(co_await st::get_repo_meta(c, project, name, *cred));
}

// One attempt to read the head: its generation and snapshot id become the JSON text, and the trace
// id travels beside it. It asks for the repo's credential, where the metadata read above uses the
// project's.
st::Task<sdk::Traced<std::string>> ref_status_attempt(const Client& c, const std::string& project,
                                                      const std::string& name) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  auto head = co_await st::get_filesystem_head(c, project, name, *cred);
  if (!head) co_return cov::unexpected(std::move(head.error()));
  co_return sdk::Traced<std::string>{
      json::write(st::RefStatus{head->value.generation, std::move(head->value.snapshot_id)}),
      std::move(head->trace_id)};
}

// The ref serves only for the check below and is not passed to the attempt, which reads the
// filesystem's head by name alone. A wrong ref is thus refused before the project is resolved.
AsyncJson filesystem_ref_status(const RepositoryClient& self, std::string name, std::string ref) {
  if (!st::names_main_head(ref)) {
    co_return cov::unexpected(usage("native filesystem status must target the main head"));
  }
  Client c = self.storage;
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(binding::to_js_error(project.error()));
  // Borrowing `c`, `project` and `name` works because the retry is awaited within this frame.
  co_return json_of(
      co_await sdk::retry_sdk_call([&] { return ref_status_attempt(c, *project, name); }));
}

// Lists the snapshots in a single try: its row names `once`, not `retried`.
st::Task<sdk::Traced<std::string>> snapshots_once(const Client& c, const std::string& project,
                                                  const std::string& name) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return co_await st::list_filesystem_snapshots(c, project, name, *cred);
}

// Deletes one snapshot. Its row uses `once`, so a failure goes back to the caller with no second
// try and no reading of a 404 as success.
st::Task<std::string> delete_snapshot_once(const Client& c, const std::string& project,
                                           const std::string& name,
                                           const std::string& snapshot_id) {
  auto id = st::parse_snapshot_selector(snapshot_id);
  if (!id) co_return cov::unexpected(std::move(id.error()));
  // Parsing has three outcomes: an error, an id, or a valid selector that names no id. A read
  // accepts the last, but a deletion needs one definite snapshot.
  if (!*id) {
    co_return cov::unexpected(
        sdk::SdkError::client_error("filesystem snapshot must be a 64-character snapshot id"));
  }
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  // The first star opens the result, the second the optional; both were tested above.
  co_return co_await st::delete_filesystem_snapshot(c, project, name, *cred, **id);
}

// Retains a snapshot under the caller's message and request id. The id is passed on unchanged and
// none is made up here, so a caller repeating the call decides whether to send the same one.
st::Task<sdk::Traced<std::string>> retain_snapshot_once(const Client& c, const std::string& project,
                                                        const std::string& name,
                                                        const std::string& message,
                                                        const std::string& request_id) {
  auto cred = co_await st::repo_credential(c, project, name);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  co_return written(
      co_await st::retain_filesystem_snapshot(c, project, name, *cred, message, request_id));
}

// Forks `base` into a new filesystem called `name`, under the project's credential. The JavaScript
// arguments come in the order name, base, snapshot, while the storage call takes base after the
// credential.
st::Task<sdk::Traced<std::string>> fork_filesystem_once(
    const Client& c, const std::string& project, const std::string& name, const std::string& base,
    const std::optional<std::string>& snapshot) {
  auto cred = co_await st::project_credential(c, project);
  if (!cred) co_return cov::unexpected(std::move(cred.error()));
  std::optional<std::string> snapshot_id;
  // An absent snapshot leaves `snapshot_id` empty and the storage call gets no id. One that is
  // given must name an id: a selector without one is refused, not treated as absent.
  if (snapshot) {
    auto id = st::parse_snapshot_selector(*snapshot);
    if (!id) co_return cov::unexpected(std::move(id.error()));
    if (!*id) {
      co_return cov::unexpected(sdk::SdkError::client_error(
          "filesystem fork snapshot must be a 64-character snapshot id"));
    }
    snapshot_id = std::move(**id);
  }
  auto trace = co_await st::fork_filesystem(c, project, name, *cred, base, snapshot_id);
  if (!trace) co_return cov::unexpected(std::move(trace.error()));
  // The answer is put together from the arguments, and only the trace id comes from the server.
  // `snapshot` is the caller's own text, not the parsed id, which is why parsing leaves it
  // untouched.
  co_return sdk::Traced<std::string>{
      json::write(st::ForkedFilesystem{base, "main", name, snapshot}), std::move(*trace)};
}

// ---- Arguments of the filesystem publication methods ---------------------------

// A Buffer's bytes copied at the call, as arg::Bytes, into memory the
// publication then shares without copying again.
struct PublishedBytes {
  using type = st::SharedBytes;
  // The copy has to be complete when this returns, because JavaScript may then change the Buffer
  // while the push is still running. A value that buffer_bytes refuses ends the conversion with
  // its error.
  static Result<type> from(napi_env env, napi_value v) {
    auto bytes = arg::buffer_bytes(env, v);
    if (!bytes) return fail(std::move(bytes.error()));
    return st::SharedBytes::copy_of(bytes->data(), bytes->size());
  }
};
// Reads one element of the `writes` array. Each field ties a struct member to its JavaScript name
// and to the converter for its value, so the names in quotes are part of the interface.
struct FileWriteArg {
  using type = FilesystemFileWrite;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<type>(env, v, "FilesystemFileWrite", field<&type::path, arg::Str>("path"),
                             field<&type::content, PublishedBytes>("content"));
  }
};
// As FileWriteArg, but the content is named by a local path and stays a string here.
struct FilePathWriteArg {
  using type = FilesystemFilePathWrite;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<type>(env, v, "FilesystemFilePathWrite",
                             field<&type::path, arg::Str>("path"),
                             field<&type::localPath, arg::Str>("localPath"));
  }
};
// Serves both the moves and the copies of a push, which have the same shape.
struct PathTransferArg {
  using type = FilesystemPathTransfer;
  static Result<type> from(napi_env env, napi_value v) {
    return read_object<type>(env, v, "FilesystemPathTransfer", field<&type::from, arg::Str>("from"),
                             field<&type::to, arg::Str>("to"));
  }
};

// Narrows the repo listing to the kind that create_filesystem_attempt gives its repos. Awaiting
// here keeps `kind` alive until the listing is done.
st::Task<sdk::Traced<std::string>> list_filesystems_attempt(const Client& c,
                                                            const std::string& project) {
  std::optional<std::string> kind = "filesystem";
  co_return co_await list_repos_attempt(c, project, kind);
}

using R = RepositoryClient;
using S = arg::Str;
using OS = arg::OptStr;

}  // namespace

// The table that ties JavaScript method names to the functions above and to those of
// repository_filesystem.cc. The converters listed in a row must match the function's parameters in
// number and order.
std::vector<PropertyRecord> repository_rows::filesystem_rows() {
  // In async_method rows the converters start after `self`, and the function resolves the project
  // itself. In project_method rows they start after the client and the project:
  // deleteFilesystemSnapshot lists two strings, for name and snapshot id. The fork and the
  // snapshot changes are listed with `once`; a switch to `retried` would repeat them without the
  // bookkeeping that create and delete have.
  return {
      async_method<R, &create_filesystem, S>("createFilesystem"),
      async_method<R, &delete_filesystem, S>("deleteFilesystem"),
      project_method<&delete_snapshot_once, once, trace_text, S, S>("deleteFilesystemSnapshot"),
      project_method<&filesystem_meta_attempt, retried, json_text, S>("filesystemMeta"),
      async_method<R, &filesystem_ref_status, S, S>("filesystemRefStatus"),
      project_method<&fork_filesystem_once, once, json_text, S, S, OS>("forkFilesystem"),
      project_method<&snapshots_once, once, json_text, S>("listFilesystemSnapshots"),
      project_method<&st::list_filesystem_tree, retried, json_text, S, S, S>("listFilesystemTree"),
      project_method<&list_filesystems_attempt, retried, json_text>("listFilesystems"),
      async_method<R, &push_filesystem_files, S, arg::ArrayOf<FileWriteArg>, arg::ArrayOf<S>,
                   arg::ArrayOf<PathTransferArg>, arg::ArrayOf<PathTransferArg>, S, S, OS>(
          "pushFilesystemFiles"),
      async_method<R, &push_filesystem_paths, S, arg::ArrayOf<FilePathWriteArg>, S, S, OS>(
          "pushFilesystemPaths"),
      async_method<R, &read_filesystem_file, S, S, S, arg::OptF64, arg::OptF64>(
          "readFilesystemFile"),
      project_method<&retain_snapshot_once, once, json_text, S, S, S>("retainFilesystemSnapshot"),
  };
}

}  // namespace cov::node
