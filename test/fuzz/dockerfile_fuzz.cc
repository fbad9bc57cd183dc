// Plans arbitrary Dockerfile texts and splits arbitrary command lines: no
// crash, and a plan's invariants hold. Instructions (heredoc bodies skipped)
// come in file order and never share a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/images/dockerfile.h"
#include "sdk/images/shell_words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  cov::sdk::images::split_shell_words(text);
  std::uint64_t last = 0;
  for (const auto& i : cov::sdk::images::read_dockerfile_instructions(text)) {
    if (i.word.empty() || i.first_line <= last || i.last_line < i.first_line) std::abort();
    last = i.last_line;
  }
  auto plan =
      cov::sdk::images::plan_dockerfile("/fuzz/Dockerfile", std::nullopt, text, std::nullopt);
  if (plan) {
    for (const auto& p : plan->parent_images) {
      if (p == plan->base_image || p.find('$') != std::string::npos ||
          p.find('@') != std::string::npos)
        std::abort();
    }
    if (plan->dockerfile_text != text) std::abort();
  }
  return 0;
}
