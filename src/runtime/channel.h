// Bounded multi-producer multi-consumer channel for runtime tasks, closed by
// whoever owns it. Waiting senders are served first come, first served.
// Its waits hand values through the waiters' frames, so a cancellation does
// not end them; a channel whose ends come and go with their tasks, with
// waits that may be cancelled, is the pipe (runtime/pipe.h).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "runtime/runtime.h"

namespace cov::rt {

template <class T>
class Channel {
 public:
  // capacity 0 makes every send wait for a receiver.
  explicit Channel(std::size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // false when the channel is closed (the value is dropped).
  Task<bool> send(T v) {
    bool ok = false;
    bool done = false;
    {
      std::lock_guard l(mu_);
      done = try_send_locked(v, ok);
    }
    if (done) co_return ok;
    co_await suspend_pinned([&](Waker w) {
      std::unique_lock l(mu_);
      if (try_send_locked(v, ok)) {
        l.unlock();
        w.wake();
        return;
      }
      senders_.push_back(Sender{&v, &ok, std::move(w)});
    });
    co_return ok;
  }

  // nullopt once the channel is closed and drained.
  Task<std::optional<T>> receive() {
    std::optional<T> out;
    bool done = false;
    {
      std::lock_guard l(mu_);
      done = try_receive_locked(out);
    }
    if (done) co_return out;
    co_await suspend_pinned([&](Waker w) {
      std::unique_lock l(mu_);
      if (try_receive_locked(out)) {
        l.unlock();
        w.wake();
        return;
      }
      receivers_.push_back(Receiver{&out, std::move(w)});
    });
    co_return out;
  }

  // Wakes every waiter: receivers get what is buffered, then nullopt;
  // waiting senders get false.
  void close() {
    std::deque<Receiver> rs;
    std::deque<Sender> ss;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      rs.swap(receivers_);
      ss.swap(senders_);
      for (auto& s : ss) *s.ok = false;
    }
    for (auto& r : rs) r.w.wake();
    for (auto& s : ss) s.w.wake();
  }

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  struct Sender {
    T* value;
    bool* ok;
    Waker w;
  };
  struct Receiver {
    std::optional<T>* slot;
    Waker w;
  };

  bool try_send_locked(T& v, bool& ok) {
    if (closed_) {
      ok = false;
      return true;
    }
    if (!receivers_.empty()) {
      auto r = std::move(receivers_.front());
      receivers_.pop_front();
      r.slot->emplace(std::move(v));
      r.w.wake();
      ok = true;
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      ok = true;
      return true;
    }
    return false;
  }

  bool try_receive_locked(std::optional<T>& out) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      // Room was made: the oldest waiting sender moves into the buffer.
      if (!senders_.empty()) {
        auto s = std::move(senders_.front());
        senders_.pop_front();
        buf_.push_back(std::move(*s.value));
        *s.ok = true;
        s.w.wake();
      }
      return true;
    }
    if (!senders_.empty()) {
      auto s = std::move(senders_.front());
      senders_.pop_front();
      out.emplace(std::move(*s.value));
      *s.ok = true;
      s.w.wake();
      return true;
    }
    if (closed_) return true;
    return false;
  }

  mutable std::mutex mu_;
  std::size_t cap_;
  bool closed_ = false;
  std::deque<T> buf_;
  std::deque<Sender> senders_;
  std::deque<Receiver> receivers_;
};

}  // namespace cov::rt
