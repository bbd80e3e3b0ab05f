#include "base/context.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace base {

namespace context_internal {
struct CancelState;
}

struct ContextRegistration::State {
  enum Phase { kPending, kRunning, kDone, kStopped };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = kPending;
  std::thread::id runner;
  std::function<void()> fn;
  // The scope holding this registration, so a stopped one leaves its list
  // (a long-lived scope would otherwise collect them forever).
  std::weak_ptr<context_internal::CancelState> owner;

  void Run() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (phase != kPending) return;
      phase = kRunning;
      runner = std::this_thread::get_id();
    }
    fn();
    std::lock_guard<std::mutex> g(mu);
    phase = kDone;
    fn = nullptr;
    cv.notify_all();
  }
};

namespace context_internal {

// The cancellation state of one scope. The error is set once; children and
// callbacks are taken out under the lock and run outside it, so a callback
// may itself touch contexts.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<ContextClock::time_point> deadline;  // the effective one
  // Set (under mu) once err is; read without the lock, so the common check
  // of a live scope without a deadline (a walk asks once per entry) takes
  // no lock. The deadline never changes once the scope is published.
  std::atomic<bool> ended{false};
  std::shared_ptr<CancelState> parent;
  std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children;
  std::vector<std::shared_ptr<ContextRegistration::State>> callbacks;

  void Cancel(Error reason) {
    std::unordered_map<CancelState*, std::weak_ptr<CancelState>> kids;
    std::vector<std::shared_ptr<ContextRegistration::State>> cbs;
    {
      std::lock_guard<std::mutex> g(mu);
      if (err) return;
      // A deadline that passed unnoticed still decides the reason.
      if (deadline && ContextClock::now() >= *deadline &&
          reason == kErrCanceled) {
        reason = kErrDeadlineExceeded;
      }
      err = std::move(reason);
      ended.store(true, std::memory_order_release);
      kids.swap(children);
      cbs.swap(callbacks);
      cv.notify_all();
    }
    if (parent) {
      std::lock_guard<std::mutex> g(parent->mu);
      parent->children.erase(this);
    }
    for (auto& [_, w] : kids) {
      if (auto c = w.lock()) c->Cancel(err);
    }
    for (auto& cb : cbs) cb->Run();
  }

  // Err(), noticing a passed deadline.
  Error Check() {
    if (!ended.load(std::memory_order_acquire)) {
      if (!deadline || ContextClock::now() < *deadline) return {};
      Cancel(kErrDeadlineExceeded);
    }
    std::lock_guard<std::mutex> g(mu);
    return err;
  }
};

struct Node {
  std::shared_ptr<Node> parent;
  std::shared_ptr<CancelState> state;  // nullptr: never ends
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

// Fires deadlines of scopes that have callbacks waiting, so AfterFunc runs
// on time even when nobody polls. One thread for the process, started on
// first use and joined at exit.
class Timer {
 public:
  static Timer& Get() {
    static Timer t;
    return t;
  }
  void Add(ContextClock::time_point at, std::weak_ptr<CancelState> s) {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    queue_.emplace(at, std::move(s));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_all();
  }
  ~Timer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (ContextClock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<CancelState> w = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      // Only the side effect matters here: a passed deadline cancels the
      // scope; whoever waits on it reads the error.
      if (auto s = w.lock()) base::IgnoreError(s->Check());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<ContextClock::time_point, std::weak_ptr<CancelState>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

std::shared_ptr<Node> NewCancelNode(
    const std::shared_ptr<Node>& parent,
    std::optional<ContextClock::time_point> deadline) {
  auto st = std::make_shared<CancelState>();
  std::shared_ptr<CancelState> ps = parent ? parent->state : nullptr;
  if (ps) {
    std::lock_guard<std::mutex> g(ps->mu);
    if (ps->deadline && (!deadline || *ps->deadline < *deadline)) {
      deadline = ps->deadline;
    }
  }
  st->deadline = deadline;
  st->parent = ps;
  auto node = std::make_shared<Node>();
  node->parent = parent;
  node->state = st;
  if (ps) {
    Error perr = ps->Check();
    if (perr) {
      st->err = perr;
      st->ended.store(true, std::memory_order_relaxed);
    } else {
      std::lock_guard<std::mutex> g(ps->mu);
      if (ps->err) {
        st->err = ps->err;
        st->ended.store(true, std::memory_order_relaxed);
      } else {
        ps->children.emplace(st.get(), st);
      }
    }
  }
  return node;
}

}  // namespace
}  // namespace context_internal

using context_internal::CancelState;
using context_internal::Node;

Context::Context() = default;

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!node_ || !node_->state) return {};
  return node_->state->Check();
}

bool Context::Ended() const {
  if (!node_ || !node_->state) return false;
  std::lock_guard<std::mutex> g(node_->state->mu);
  const CancelState& s = *node_->state;
  return s.err || (s.deadline && ContextClock::now() >= *s.deadline);
}

std::optional<ContextClock::time_point> Context::Deadline() const {
  if (!node_ || !node_->state) return std::nullopt;
  std::lock_guard<std::mutex> g(node_->state->mu);
  return node_->state->deadline;
}

Error Context::Wait() const {
  if (!node_ || !node_->state) {
    // The background scope never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    for (;;) cv.wait(lock);
  }
  CancelState& s = *node_->state;
  for (;;) {
    if (Error e = s.Check()) return e;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.err) return s.err;
    if (s.deadline) {
      s.cv.wait_until(lock, *s.deadline);
    } else {
      s.cv.wait(lock);
    }
  }
}

Error Context::Sleep(ContextClock::duration d) const {
  auto until = ContextClock::now() + d;
  if (!node_ || !node_->state) {
    std::this_thread::sleep_until(until);
    return {};
  }
  CancelState& s = *node_->state;
  for (;;) {
    if (Error e = s.Check()) return e;
    if (ContextClock::now() >= until) return {};
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.err) return s.err;
    auto wake = until;
    if (s.deadline && *s.deadline < wake) wake = *s.deadline;
    s.cv.wait_until(lock, wake);
  }
}

ContextRegistration Context::AfterFunc(std::function<void()> fn) const {
  ContextRegistration reg;
  reg.state_ = std::make_shared<ContextRegistration::State>();
  reg.state_->fn = std::move(fn);
  if (!node_ || !node_->state) return reg;  // never runs
  CancelState& s = *node_->state;
  bool run_now = static_cast<bool>(s.Check());
  if (!run_now) {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.err) {
      run_now = true;
    } else {
      reg.state_->owner = s.weak_from_this();
      s.callbacks.push_back(reg.state_);
      if (s.deadline) {
        context_internal::Timer::Get().Add(*s.deadline, s.weak_from_this());
      }
    }
  }
  if (run_now) reg.state_->Run();
  return reg;
}

Context Context::WithRawValue(const void* key,
                              std::shared_ptr<const void> v) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->state = node_ ? node_->state : nullptr;
  n->key = key;
  n->value = std::move(v);
  return Context(std::move(n));
}

std::shared_ptr<const void> Context::RawValue(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

// ---- CancelScope ----

CancelScope::CancelScope(const Context& parent)
    : ctx_(context_internal::NewCancelNode(parent.node_, std::nullopt)) {}

CancelScope::CancelScope(const Context& parent,
                         ContextClock::time_point deadline)
    : ctx_(context_internal::NewCancelNode(parent.node_, deadline)) {}

CancelScope CancelScope::WithTimeout(const Context& parent,
                                     ContextClock::duration timeout) {
  return CancelScope(parent, ContextClock::now() + timeout);
}

CancelScope::CancelScope(CancelScope&& o) noexcept : ctx_(std::move(o.ctx_)) {
  o.ctx_ = Context();
}

CancelScope& CancelScope::operator=(CancelScope&& o) noexcept {
  if (this != &o) {
    Cancel();
    ctx_ = std::move(o.ctx_);
    o.ctx_ = Context();
  }
  return *this;
}

CancelScope::~CancelScope() { Cancel(); }

void CancelScope::Cancel() const { Cancel(kErrCanceled); }

void CancelScope::Cancel(Error cause) const {
  if (!ctx_.node_) return;
  if (!cause) cause = kErrCanceled;
  ctx_.node_->state->Cancel(std::move(cause));
}

std::function<void()> CancelScope::Canceler() const {
  std::weak_ptr<CancelState> w =
      ctx_.node_ ? ctx_.node_->state : std::shared_ptr<CancelState>();
  return [w] {
    if (auto s = w.lock()) s->Cancel(kErrCanceled);
  };
}

// ---- ContextRegistration ----

ContextRegistration::ContextRegistration(ContextRegistration&& o) noexcept
    : state_(std::move(o.state_)) {}

ContextRegistration& ContextRegistration::operator=(
    ContextRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

ContextRegistration::~ContextRegistration() { Stop(); }

bool ContextRegistration::Stop() {
  if (!state_) return false;
  std::shared_ptr<State> s = std::move(state_);
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->phase == State::kPending) {
    s->phase = State::kStopped;
    s->fn = nullptr;
    std::shared_ptr<context_internal::CancelState> owner = s->owner.lock();
    lock.unlock();
    if (owner) {
      std::lock_guard<std::mutex> g(owner->mu);
      std::erase(owner->callbacks, s);
    }
    return true;
  }
  if (s->phase == State::kRunning && s->runner != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return s->phase == State::kDone; });
  }
  return false;
}

// ---- SignalScope ----

namespace {

int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_signal_scope_live{false};

extern "C" void OnRootSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(g_signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

// What the watcher thread reaches.
struct Watched {
  std::unique_ptr<CancelScope> scope;
  std::atomic<int> signal{0};
};

// The watcher: waits on the pipe and cancels the scope on the first signal.
// A plain thread rather than a std::thread: std::thread frees its state on
// the new thread, and the first allocation or free on a thread gives it an
// allocator arena of its own (a 128 MiB reservation, trimmed, and its first
// pages touched) that every command paid for at exit. This thread allocates
// nothing until a signal comes, and needs little stack.
void* WatchSignals(void* arg) {
  auto* w = static_cast<Watched*>(arg);
  for (;;) {
    unsigned char b;
    ssize_t n = read(g_signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return nullptr;
    int expected = 0;
    if (w->signal.compare_exchange_strong(expected, b)) w->scope->Cancel();
    // Later signals are absorbed: the running command decides.
  }
}

constexpr size_t kWatcherStack = 256 << 10;

}  // namespace

struct SignalScope::Impl {
  Watched w;
  pthread_t watcher{};
  struct sigaction old_int {
  }, old_term{};
};

SignalScope::SignalScope() : impl_(std::make_unique<Impl>()) {
  if (g_signal_scope_live.exchange(true)) {
    // Two scopes would fight over the handlers and the pipe.
    std::abort();
  }
  impl_->w.scope = std::make_unique<CancelScope>(Context());
  ctx_ = impl_->w.scope->ctx();
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) std::abort();
  // The handler must never block, even if the watcher falls behind.
  fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) std::abort();
  // Cancel may run the scope's callbacks: far more than they need, and
  // still a small fraction of the default 8 MiB.
  pthread_attr_setstacksize(&attr,
                            std::max<size_t>(kWatcherStack, PTHREAD_STACK_MIN));
  const int err =
      pthread_create(&impl_->watcher, &attr, WatchSignals, &impl_->w);
  pthread_attr_destroy(&attr);
  if (err != 0) std::abort();
  struct sigaction sa {};
  sa.sa_handler = OnRootSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->old_int);
  sigaction(SIGTERM, &sa, &impl_->old_term);
}

SignalScope::~SignalScope() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  unsigned char zero = 0;
  // The pipe is non-blocking for writers; retry until the stop byte is in.
  while (write(g_signal_pipe[1], &zero, 1) != 1) {
    if (errno != EINTR && errno != EAGAIN) break;
    std::this_thread::yield();
  }
  pthread_join(impl_->watcher, nullptr);
  close(g_signal_pipe[0]);
  close(g_signal_pipe[1]);
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
  impl_->w.scope.reset();
  g_signal_scope_live = false;
}

int SignalScope::signal() const { return impl_->w.signal.load(); }

}  // namespace base
