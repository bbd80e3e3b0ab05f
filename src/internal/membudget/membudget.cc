/*
 * Keeps count of reserved memory; it allocates none of it, so callers must reserve before they
 * allocate and release the same amount after. A reservation is charged to a scope and to its pool
 * together, under the pool's mutex, and a release wakes the waiters to try again. A job reserves
 * its whole limit from a shared pool and then hands it out through a private pool of that size,
 * while a thread samples the process heap for its statistics. The process pool's size is the
 * wanted budget, lowered to fit the machine and its cgroups.
 */
#include "internal/membudget/membudget.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "base/strings.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace internal::membudget {

// The mutex also guards the limit, used and peak counters of each scope made from this pool, so
// both levels change in one step.
struct Pool::State {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t limit = 0;
  uint64_t used = 0;
  uint64_t peak = 0;
  // The change signal: every release bumps it and wakes all waiters.
  uint64_t generation = 0;
};

// Holding the pool's state by shared_ptr lets a scope outlive its Pool object. heap_peak is atomic
// because the sampling thread raises it without the pool's mutex.
struct ScopeState {
  std::shared_ptr<Pool::State> pool;
  uint64_t limit = 0;
  uint64_t used = 0;
  uint64_t peak = 0;
  std::atomic<uint64_t> heap_peak{0};
  std::string source;
};

namespace {

void SampleHeap(ScopeState* s) {
  uint64_t now = CurrentHeapBytes();
  uint64_t cur = s->heap_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once this sample is stored or a larger one is
  // already there; the peak never goes down.
  while (now > cur && !s->heap_peak.compare_exchange_weak(
                          cur, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

uint64_t CurrentHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // The process's private resident memory (resident minus file-backed and
  // shared pages) stands for its heap. mallinfo2 would count live malloc
  // bytes exactly, but it walks every arena's free lists under that arena's
  // lock, which stalls the scan threads' allocations every 50 ms; statm
  // reads counters the kernel already keeps.
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // The first three fields are total, resident and shared pages. With "5000 1200 300" and
    // 4096-byte pages the result is 900 * 4096 = 3686400. A failed or short read leaves i below 3
    // and falls through to mallinfo2.
    uint64_t f[3] = {0, 0, 0};
    const char* p = buf;
    const char* end = buf + (n > 0 ? n : 0);
    int i = 0;
    for (; i < 3 && p < end; ++i) {
      auto r = std::from_chars(p, end, f[i]);
      if (r.ec != std::errc()) break;
      p = r.ptr;
      while (p < end && *p == ' ') ++p;
    }
    if (i == 3 && f[1] >= f[2]) {
      return (f[1] - f[2]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }
  }
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
#endif
}

// Takes the smallest of the request, an eighth of the available memory and a quarter of each
// cgroup limit found. A source that can't be read or parsed sets no bound.
uint64_t Effective(uint64_t requested, const SystemRoots& roots) {
  uint64_t v = requested == 0 ? kDefaultBudget : requested;
  if (auto meminfo = base::ReadFile(roots.proc + "/meminfo")) {
    for (std::string_view line : base::Split(*meminfo, "\n")) {
      auto fields = base::Fields(line);
      if (fields.size() < 2 || fields[0] != "MemAvailable:") continue;
      auto kib = base::ParseUint(fields[1], 10, 64);
      // Below 2^54 the product with 1024 fits in 64 bits. For example, 8388608 KiB is 8 GiB and
      // gives a bound of 1 GiB.
      if (kib && *kib < (1ull << 54)) {
        uint64_t eighth = *kib * 1024 / 8;
        if (eighth < v) v = eighth;
      }
    }
  }
  auto cgroups = base::ReadFile(roots.proc + "/self/cgroup");
  if (!cgroups) return v;
  const std::string top = base::PathClean(roots.cgroup);
  for (std::string_view line : base::Split(*cgroups, "\n")) {
    // The "0::" entry is the cgroup v2 one; substr(3) keeps the slash, so "0::/a/b" gives "/a/b".
    if (!line.starts_with("0::/")) continue;
    std::string dir = base::PathClean(top + "/" + std::string(line.substr(3)));
    // Climbs from the process's own group to the top, because a parent's limit binds its children
    // too. A file reading "max" does not parse and is passed over.
    for (;;) {
      if (auto max = base::ReadFile(dir + "/memory.max")) {
        if (auto limit = base::ParseUint(base::TrimSpace(*max), 10, 64)) {
          if (*limit / 4 < v) v = *limit / 4;
        }
      }
      if (dir == top) break;
      std::string parent = base::PathDir(dir);
      // At the root the parent is the directory itself, which ends the loop even if top was never
      // met.
      if (parent == dir) break;
      dir = parent;
    }
  }
  return v;
}

void AppendStatsJSON(std::string* out, const Stats& s) {
  // Numbers are written as JSON strings, so readers that keep numbers as doubles don't round
  // values above 2^53. The longest uint64_t has 20 digits and fits the buffer.
  auto quoted = [&](std::string_view key, uint64_t v) {
    out->append(key);
    out->push_back('"');
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
    out->push_back('"');
  };
  quoted("{\"limitBytes\":", s.limit);
  quoted(",\"usedBytes\":", s.used);
  quoted(",\"peakBytes\":", s.peak);
  quoted(",\"sampledHeapPeakBytes\":", s.heap_peak);
  out->append(",\"source\":");
  base::AppendJsonString(out, s.source);
  out->push_back('}');
}

// ---- Scope ----

bool Scope::Try(uint64_t n) const {
  // An empty scope sets no limit: Try and Wait succeed at once and Release does nothing.
  if (!s_) return true;
  Pool::State& p = *s_->pool;
  std::lock_guard<std::mutex> g(p.mu);
  // Subtracting avoids the overflow that used + n could hit, and relies on used never exceeding
  // limit. With limit 100 and used 70, 30 fits and 31 does not.
  if (s_->limit - s_->used < n || p.limit - p.used < n) return false;
  s_->used += n;
  p.used += n;
  if (s_->used > s_->peak) s_->peak = s_->used;
  if (p.used > p.peak) p.peak = p.used;
  return true;
}

base::Error Scope::Wait(const base::Context& ctx, uint64_t n) const {
  if (!s_) return {};
  Pool::State& p = *s_->pool;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    std::unique_lock<std::mutex> lock(p.mu);
    // More than a whole limit could not be met by any release, so this fails instead of waiting.
    if (n > s_->limit || n > p.limit) return kErrExhausted;
    if (s_->limit - s_->used >= n && p.limit - p.used >= n) {
      s_->used += n;
      p.used += n;
      if (s_->used > s_->peak) s_->peak = s_->used;
      if (p.used > p.peak) p.peak = p.used;
      return {};
    }
    // Read under the same lock as the failed test, so a release in between can't be missed. A
    // wake-up promises nothing: another waiter may take the bytes first, hence the loop.
    const uint64_t gen = p.generation;
    if (!ctx.WaitFor(lock, p.cv, [&] { return p.generation != gen; })) {
      return ctx.Err();
    }
  }
}

void Scope::Release(uint64_t n) const {
  if (!s_) return;
  Pool::State& p = *s_->pool;
  {
    std::lock_guard<std::mutex> g(p.mu);
    // Unsigned counters would wrap here and seem to hold a huge reservation, so the process stops
    // instead.
    if (n > s_->used || n > p.used) {
      std::fputs("capacity memory reservation released twice\n", stderr);
      std::abort();
    }
    s_->used -= n;
    p.used -= n;
    ++p.generation;
  }
  p.cv.notify_all();
}

Stats Scope::GetStats() const {
  Stats st;
  if (!s_) return st;
  {
    std::lock_guard<std::mutex> g(s_->pool->mu);
    st.limit = s_->limit;
    st.used = s_->used;
    st.peak = s_->peak;
    st.source = s_->source;
  }
  st.heap_peak = s_->heap_peak.load(std::memory_order_relaxed);
  return st;
}

// ---- Pool ----

Pool::Pool(uint64_t limit) : st_(std::make_shared<State>()) {
  st_->limit = limit;
}
Pool::~Pool() = default;

uint64_t Pool::Limit() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->limit;
}

Scope Pool::NewScope(uint64_t limit) {
  auto s = std::make_shared<ScopeState>();
  s->pool = st_;
  std::lock_guard<std::mutex> g(st_->mu);
  // Zero or too large a request means the pool's whole limit. This is only a ceiling, with nothing
  // reserved yet.
  s->limit = (limit == 0 || limit > st_->limit) ? st_->limit : limit;
  return Scope(std::move(s));
}

base::Error Pool::SetLimit(uint64_t limit) {
  std::lock_guard<std::mutex> g(st_->mu);
  // Refusing while bytes are reserved keeps used within limit, which the subtractions in Try and
  // Wait depend on.
  if (st_->used > 0) return kErrActiveWork;
  st_->limit = limit;
  return {};
}

struct Job::Sampler {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

base::Result<std::unique_ptr<Job>> Pool::Work(const base::Context& ctx,
                                              uint64_t requested) {
  Scope outer = NewScope(requested);
  const uint64_t limit = outer.s_->limit;
  if (limit < kMinBudget) return base::Fail(kErrExhausted);
  // Reserves the full limit at once. Two jobs that request 0 on one pool each need all of it, so
  // the second waits for the first to release.
  if (base::Error e = outer.Wait(ctx, limit)) return base::Fail(e);
  std::unique_ptr<Job> job(new Job());
  job->outer_ = outer;
  job->bytes_ = limit;
  job->private_pool_ = std::make_unique<Pool>(limit);
  job->scope_ = job->private_pool_->NewScope(limit);
  // The thread uses this raw pointer; job->scope_ keeps its target alive, and Job::Release joins
  // the thread before the job's members are destroyed.
  ScopeState* s = job->scope_.s_.get();
  s->source = limit == kDefaultBudget ? kSourceDefault : kSourceConfigured;
  // Sampled at once, so a job shorter than the 50 ms interval still has a value.
  SampleHeap(s);
  job->sampler_ = std::make_unique<Job::Sampler>();
  Job::Sampler* sm = job->sampler_.get();
  sm->thread = std::thread([sm, s] {
    std::unique_lock<std::mutex> lock(sm->mu);
    while (!sm->cv.wait_for(lock, std::chrono::milliseconds(50),
                            [sm] { return sm->stop; })) {
      SampleHeap(s);
    }
  });
  return job;
}

Job::~Job() { Release(); }

void Job::Release() {
  // An explicit call followed by the destructor must return the bytes only once, as Scope::Release
  // aborts on a double release.
  if (released_) return;
  released_ = true;
  if (sampler_) {
    {
      // Setting stop under the mutex keeps the sampler from missing it between its test and its
      // wait.
      std::lock_guard<std::mutex> g(sampler_->mu);
      sampler_->stop = true;
    }
    sampler_->cv.notify_all();
    sampler_->thread.join();
  }
  outer_.Release(bytes_);
}

// ---- the process pool ----

Pool& ProcessPool() {
  // Never deleted, so threads still running at process exit can use it.
  static Pool* pool = new Pool(Effective(kDefaultBudget));
  return *pool;
}

base::Error Configure(uint64_t bytes, const SystemRoots& roots) {
  if (bytes < kMinBudget) return kErrExhausted;
  // The system may lower an acceptable request below the minimum, so the result is tested again.
  uint64_t e = Effective(bytes, roots);
  if (e < kMinBudget) return kErrExhausted;
  return ProcessPool().SetLimit(e);
}

base::Result<std::unique_ptr<Job>> Work(const base::Context& ctx,
                                        uint64_t requested) {
  return ProcessPool().Work(ctx, requested);
}

namespace {
const base::ContextKey<Scope> kScopeKey;
}

base::Context WithScope(const base::Context& ctx, const Scope& scope) {
  // The copied Scope shares the same counters, so reservations made through the context count
  // against the original.
  return ctx.WithValue(kScopeKey, std::make_shared<const Scope>(scope));
}

Scope FromContext(const base::Context& ctx) {
  auto v = ctx.Value(kScopeKey);
  return v ? *v : Scope();
}

}  // namespace internal::membudget
