// Result records that asynchronous methods hand to JavaScript. They are
// filled on worker threads and converted on the JavaScript thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/byte_block.h"

namespace cov::binding {

struct JsonResult {
  std::string trace_id;
  std::string json;
};

struct FileReadResult {
  std::string trace_id;
  ByteBlock data;
  std::optional<std::string> content_id;
  std::optional<double> full_size;
};

}  // namespace cov::binding
