// The agent's errors: a chain of context messages, outermost first. A log
// field or a JavaScript error shows the outermost; full() joins them all.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace cov::agent {

struct AgentError {
  std::vector<std::string> chain;  // outermost first, never empty
  bool fenced = false;             // is or wraps AgentFenced

  static AgentError msg(std::string m) { return AgentError{{std::move(m)}, false}; }
  // "function agent was terminally fenced: {status text}: {body}"
  static AgentError fence(const std::string& content) {
    return AgentError{{"function agent was terminally fenced: " + content}, true};
  }
  AgentError context(std::string m) && {
    chain.insert(chain.begin(), std::move(m));
    return std::move(*this);
  }
  const std::string& display() const { return chain.front(); }
  std::string full() const {
    std::string out;
    for (const auto& m : chain) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }
};

template <class T>
using AResult = cov::expected<T, AgentError>;

inline cov::unexpected<AgentError> fail(std::string m) {
  return cov::unexpected<AgentError>(AgentError::msg(std::move(m)));
}
inline cov::unexpected<AgentError> fail(AgentError e) {
  return cov::unexpected<AgentError>(std::move(e));
}

}  // namespace cov::agent
