#include "base/json/json.h"

namespace cov::json {

cov::expected<Value, Error> parse(std::string_view text, const ReadOptions& options) {
  return read<Value>(text, options);
}

Value to_value_from_text(std::string_view text) {
  // Written text nests values that were themselves read under the limit;
  // records add a few levels on top.
  auto v = parse(text, ReadOptions{.ignore_trailing = false, .max_depth = 1024});
  return v ? std::move(*v) : Value();
}

}  // namespace cov::json
