// Reads a Dockerfile once, locally, into what a build needs of it: the base
// image, the other images it names, the findings the user is warned about
// and the image name. Not an interpreter: build arguments are never expanded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace cov::sdk::images {

enum class UnresolvedReason { BuildArgExpansion, DigestPin };

struct UnresolvedImageReference {
  std::string reference;
  std::uint64_t line = 0;
  UnresolvedReason reason = UnresolvedReason::BuildArgExpansion;
};

struct NoEffectInstruction {
  std::uint64_t line = 0;
  std::string keyword;
};

struct DockerfilePlan {
  std::string context_dir;
  std::string image_name;
  std::string dockerfile_text;
  std::string base_image;
  std::vector<std::string> parent_images;
  std::vector<UnresolvedImageReference> unresolved_references;
  std::vector<NoEffectInstruction> no_effect_instructions;
  std::optional<std::string> import_image_reference;
  bool base_is_stage = false;
};

// A planning failure: the working directory could not be read (io), or the
// text is not usable.
struct PlanError {
  bool io = false;
  std::string message;
};

// `cwd` is read only for relative paths; tests pass their own.
cov::expected<DockerfilePlan, PlanError> plan_dockerfile(
    std::string_view dockerfile_path, const std::optional<std::string>& context_dir,
    std::string dockerfile_text, const std::optional<std::string>& registered_name);

// One instruction as the planner reads it: the logical line (continuations
// joined) with its word in upper case, and the physical lines it spans,
// heredoc bodies included: a line of a heredoc is never an instruction.
struct DockerfileInstruction {
  std::string word;
  std::string args;  // trimmed
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;
};
std::vector<DockerfileInstruction> read_dockerfile_instructions(std::string_view text);

std::string no_effect_warning(const NoEffectInstruction& i);
std::string unresolved_reference_warning(const UnresolvedImageReference& u);

// Unicode White_Space handling shared by the build stages.
std::size_t unicode_space_at(std::string_view s, std::size_t i);
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);
// Fields separated by runs of Unicode white space.
std::vector<std::string_view> split_unicode_ws(std::string_view s);

// A path made absolute against the working directory by plain joining.
cov::expected<std::string, PlanError> absolute_path(std::string_view path);

}  // namespace cov::sdk::images
