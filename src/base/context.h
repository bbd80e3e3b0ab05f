// Cancellation scopes.
//
// A Context is a cheap, copyable handle on a scope that ends once: cancelled
// by its owner, by its deadline, or with its parent (then it gives the
// parent's reason). Every long loop checks it; blocking waits take it.
// Contexts also carry values keyed by typed keys (an interaction, a logger).
#ifndef TESSARINE_BASE_CONTEXT_H_
#define TESSARINE_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

inline constexpr Sentinel kErrCanceled{"context canceled",
                                       Category::kCancelled};
// Also a timeout for IsTimeout().
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded",
                                               Category::kCancelled};

using ContextClock = std::chrono::steady_clock;

namespace context_internal {
struct Node;
struct CancelState;
}  // namespace context_internal

// A key for Context values; the address identifies it, so define keys as
// static objects: `static const base::ContextKey<Interaction> kInteraction;`.
template <typename T>
struct ContextKey {};

class ContextRegistration;

class Context {
 public:
  // The background scope: never ends, has no deadline and no values.
  Context();

  // True once the scope has ended.
  bool Done() const;
  // Nil while the scope lives; then the reason: kErrCanceled,
  // kErrDeadlineExceeded, or the cause given to Cancel(cause), identical for
  // every child.
  Error Err() const;
  // The earliest deadline of this scope and its ancestors, if any.
  std::optional<ContextClock::time_point> Deadline() const;

  // Blocks until the scope ends; returns Err().
  Error Wait() const;
  // Blocks until the scope ends or `d` has passed. Returns Err(), so nil
  // means the full time passed.
  Error Sleep(ContextClock::duration d) const;
  // Blocks on `cv` (with `lock` held on entry and exit) until pred() is true
  // or the scope ends. True when pred() became true; false when the scope
  // ended first (then see Err()).
  template <typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               Pred pred) const;

  // Calls fn once, on the thread that ends the scope (or at once when it
  // has ended). fn must not block. The registration stops the call when
  // destroyed first; fn never runs after that destructor returns.
  [[nodiscard]] ContextRegistration AfterFunc(std::function<void()> fn) const;

  // A child scope carrying `value` under `key`; it ends with this one.
  template <typename T>
  Context WithValue(const ContextKey<T>& key,
                    std::shared_ptr<const T> value) const;
  // The value under `key` in this scope or an ancestor; nullptr when none.
  template <typename T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const;

 private:
  friend class CancelScope;
  friend class SignalScope;
  explicit Context(std::shared_ptr<context_internal::Node> n)
      : node_(std::move(n)) {}
  Context WithRawValue(const void* key, std::shared_ptr<const void> v) const;
  // Ended or past the deadline, without running any callback.
  bool Ended() const;
  std::shared_ptr<const void> RawValue(const void* key) const;

  std::shared_ptr<context_internal::Node> node_;
};

// Owns a child scope and the right to end it. Destroying the owner cancels
// the scope (like a deferred cancel), so a scope never outlives its frame.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent);
  // A child that also ends at `deadline` with kErrDeadlineExceeded.
  CancelScope(const Context& parent, ContextClock::time_point deadline);
  static CancelScope WithTimeout(const Context& parent,
                                 ContextClock::duration timeout);
  CancelScope(CancelScope&&) noexcept;
  CancelScope& operator=(CancelScope&&) noexcept;
  ~CancelScope();

  const Context& ctx() const { return ctx_; }
  // Ends the scope with kErrCanceled (no effect when already ended).
  void Cancel() const;
  // Ends the scope with `cause` as its Err() (nil means kErrCanceled).
  void Cancel(Error cause) const;
  // A copyable function that ends the scope, for other threads.
  std::function<void()> Canceler() const;

 private:
  Context ctx_;
};

// The process's root scope: from construction until destruction SIGINT and
// SIGTERM are caught; the first one cancels ctx() with kErrCanceled and
// every further one is absorbed. The destructor restores the default actions.
// At most one may exist at a time.
class SignalScope {
 public:
  SignalScope();
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  const Context& ctx() const { return ctx_; }
  // The signal that ended the scope; 0 while none came.
  int signal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Context ctx_;
};

// Stops a Context::AfterFunc call when destroyed (or on Stop()).
class ContextRegistration {
 public:
  ContextRegistration() = default;
  ContextRegistration(ContextRegistration&&) noexcept;
  ContextRegistration& operator=(ContextRegistration&&) noexcept;
  ~ContextRegistration();
  // True when the call was prevented; false when it ran or is running
  // (then this waits for it to finish).
  bool Stop();

 private:
  friend class Context;
  friend struct context_internal::CancelState;
  struct State;
  std::shared_ptr<State> state_;
};

// ---- implementation details below ----

template <typename Pred>
bool Context::WaitFor(std::unique_lock<std::mutex>& lock,
                      std::condition_variable& cv, Pred pred) const {
  // The answer is only ever given with the caller's lock held since pred()
  // was last seen true: the lock is dropped to stop the registration, and
  // another waiter may take what pred() saw meanwhile, so it is checked
  // again afterwards.
  for (;;) {
    if (pred()) return true;
    // Registered without the caller's lock: the callback takes it, and it
    // runs at once when the scope has already ended.
    std::mutex* m = lock.mutex();
    lock.unlock();
    ContextRegistration reg = AfterFunc([m, &cv] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    lock.lock();
    bool ok = true;
    while (!pred()) {
      // Ended() runs no callbacks, so it is safe under the caller's lock.
      if (Ended()) {
        ok = false;
        break;
      }
      if (auto dl = Deadline()) {
        cv.wait_until(lock, *dl);
      } else {
        cv.wait(lock);
      }
    }
    lock.unlock();
    reg.Stop();
    lock.lock();
    if (!ok) return false;
  }
}

template <typename T>
Context Context::WithValue(const ContextKey<T>& key,
                           std::shared_ptr<const T> value) const {
  return WithRawValue(&key, std::static_pointer_cast<const void>(value));
}

template <typename T>
std::shared_ptr<const T> Context::Value(const ContextKey<T>& key) const {
  return std::static_pointer_cast<const T>(RawValue(&key));
}

}  // namespace base

#endif  // TESSARINE_BASE_CONTEXT_H_
