// The agent's channels are the runtime's pipes (see runtime/pipe.h). Turns
// keep tasks that start in any order in the order their callers came.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "runtime/pipe.h"

namespace cov::agent {

using rt::make_pipe;
using rt::Notifier;
using rt::PipeReceiver;
using rt::PipeSender;
using rt::SendResult;

// Turns handed out in one order (a JavaScript thread's call order) and
// taken in the same order by tasks that may start in any order. A turn that
// ends, or is dropped, lets the next one go; one dropped before it was
// reached is skipped.
class Turns {
  struct State {
    std::mutex mu;
    std::uint64_t issued = 0;
    std::uint64_t serving = 0;
    std::set<std::uint64_t> dropped;
    std::map<std::uint64_t, rt::Waker> waiting;
  };

 public:
  class Turn {
   public:
    Turn() = default;  // no turn: waits for nothing
    Turn(Turn&& o) noexcept : s_(std::move(o.s_)), n_(o.n_) {}
    Turn& operator=(Turn&& o) noexcept {
      end();
      s_ = std::move(o.s_);
      n_ = o.n_;
      return *this;
    }
    ~Turn() { end(); }

    // Returns once every earlier turn has ended.
    rt::Task<void> wait() {
      if (!s_) co_return;
      // Plain pointers (g++ 12: see rt::Task).
      co_await rt::suspend([s = s_.get(), n = n_](rt::Waker w) {
        std::unique_lock l(s->mu);
        if (s->serving == n) {
          l.unlock();
          w.wake();
          return;
        }
        s->waiting[n] = std::move(w);
      });
    }

    void end() {
      if (!s_) return;
      auto s = std::move(s_);
      rt::Waker next;
      {
        std::lock_guard l(s->mu);
        s->waiting.erase(n_);
        if (s->serving != n_) {
          s->dropped.insert(n_);
          return;
        }
        ++s->serving;
        while (s->dropped.erase(s->serving)) ++s->serving;
        if (auto it = s->waiting.find(s->serving); it != s->waiting.end()) {
          next = std::move(it->second);
          s->waiting.erase(it);
        }
      }
      next.wake();
    }

   private:
    friend class Turns;
    std::shared_ptr<State> s_;
    std::uint64_t n_ = 0;
  };

  Turn take() {
    Turn t;
    t.s_ = s_;
    std::lock_guard l(s_->mu);
    t.n_ = s_->issued++;
    return t;
  }

 private:
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace cov::agent
