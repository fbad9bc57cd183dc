// Helpers of the agent core's tests.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "runtime/runtime.h"

namespace cov::agent::test {

// Runs t on the runtime (in `scope` when given); nullopt when it failed,
// was cancelled or has not ended within 20 s.
template <class T>
std::optional<T> within(rt::Task<T> t, std::shared_ptr<rt::Scope> scope = nullptr) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  rt::Runtime::get().spawn(
      [](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
        p->set_value(co_await std::move(t));
      }(std::move(t), p),
      [p](std::exception_ptr ep) {
        if (ep) p->set_exception(ep);
      },
      std::move(scope));
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  try {
    return f.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace cov::agent::test
