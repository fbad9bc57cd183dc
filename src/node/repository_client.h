// The native side of NativeRepositoryClient shared by the files that hold
// its methods: the object itself and the input objects of the filesystem
// writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_block.h"
#include "binding/js_error.h"
#include "binding/result_records.h"
#include "binding/result_text.h"
#include "node/to_js.h"
#include "runtime/runtime.h"
#include "sdk/storage/publish_sources.h"
#include "sdk/storage/storage.h"

namespace cov::node {

struct RepositoryClient {
  sdk::storage::ArtifactStorageClient storage;
};

struct FilesystemFileWrite {
  std::string path;
  sdk::storage::SharedBytes content;  // copied from the Buffer at the call
};
struct FilesystemFilePathWrite {
  std::string path;
  std::string localPath;
};
struct FilesystemPathTransfer {
  std::string from;
  std::string to;
};

// What readFilesystemFile resolves with: {data, fullSize, traceId,
// contentId}, every member present, in that order.
struct FilesystemFileRead {
  std::string trace_id;
  ByteBlock data;
  std::string content_id;
  std::uint64_t full_size = 0;
};
template <>
struct ToJs<FilesystemFileRead> {
  static Result<napi_value> convert(napi_env env, FilesystemFileRead&& r);
};

rt::Task<binding::JsResult<FilesystemFileRead>> read_filesystem_file(
    const RepositoryClient& self, std::string name, std::string path, std::string snapshot,
    std::optional<double> offset, std::optional<double> length);
rt::Task<binding::JsResult<binding::JsonResult>> push_filesystem_files(
    const RepositoryClient& self, std::string name, std::vector<FilesystemFileWrite> writes,
    std::vector<std::string> deletes, std::vector<FilesystemPathTransfer> moves,
    std::vector<FilesystemPathTransfer> copies, std::string message, std::string ref,
    std::optional<std::string> operation_id);
rt::Task<binding::JsResult<binding::JsonResult>> push_filesystem_paths(
    const RepositoryClient& self, std::string name, std::vector<FilesystemFilePathWrite> writes,
    std::string message, std::string ref, std::optional<std::string> operation_id);

}  // namespace cov::node
