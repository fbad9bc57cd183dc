// Splits a command line into words the way a POSIX shell quotes them, with
// no expansion of any kind. Used for builder command lines and FROM lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cov::sdk::images {

// nullopt when the text ends inside quotes or with a lone backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace cov::sdk::images
