// The sources of a worktree push: every file and link under a directory
// that git's ignore rules keep, in walk order. Files become local files with
// the plain or executable mode, links their target text with the link mode.
#pragma once

#include <string>
#include <vector>

#include "sdk/ingest/plan.h"

namespace cov::sdk::ingest {

inline constexpr std::uint32_t kModeFile = 0100644, kModeExecutable = 0100755, kModeLink = 0120000;

// Blocking. Names are made valid UTF-8 (U+FFFD for invalid bytes); two local
// names that would land on one repository path fail the collection.
Result<std::vector<PushSource>> collect_worktree_sources(const std::string& root);

}  // namespace cov::sdk::ingest
