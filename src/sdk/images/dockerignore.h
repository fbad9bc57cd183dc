// The ".dockerignore" rule set of a build context, on the shared ignore
// engine: gitignore syntax rooted at the context directory, case-sensitive,
// the last matching pattern deciding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/fs/gitignore.h"
#include "sdk/images/context.h"

namespace cov::sdk::images {

class DockerIgnoreRules final : public ContextRules {
 public:
  // The rules of one file's text, or the problem ("line 3 is not valid UTF-8").
  static cov::expected<DockerIgnoreRules, std::string> parse(std::string_view text);
  bool ignored(std::string_view rel, bool is_dir) const override;

 private:
  fs::GitIgnoreFile file_;
};

}  // namespace cov::sdk::images
