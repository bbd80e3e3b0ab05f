// One process-wide byte budget for capacity work (disk-usage scans, capacity
// snapshot builds, the indexer's directory listings).
//
// A job takes a share of the process pool for its whole run (Work) and then
// reserves and releases bytes inside its share as it allocates buffers
// (Try/Release on its Scope); a buffer that does not fit makes the caller
// spill to disk or stop with kErrExhausted. The budget counts only what
// callers declare; it does not limit allocation itself. While a job runs a
// sampler records the process's heap peak for progress reports.
#ifndef TESSARINE_INTERNAL_MEMBUDGET_MEMBUDGET_H_
#define TESSARINE_INTERNAL_MEMBUDGET_MEMBUDGET_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace internal::membudget {

inline constexpr uint64_t kDefaultBudget = 128ull << 20;
inline constexpr uint64_t kMinBudget = 16ull << 20;

inline constexpr base::Sentinel kErrExhausted{
    "capacity working memory budget exhausted"};
inline constexpr base::Sentinel kErrActiveWork{
    "cannot change capacity memory budget during active work"};

inline constexpr const char* kSourceDefault =
    "default; capped by process/host/cgroup policy";
inline constexpr const char* kSourceConfigured =
    "configured/effective; capped by process/host/cgroup policy";

// Where Effective reads the host's limits; tests point them at fixtures.
struct SystemRoots {
  std::string proc = "/proc";             // meminfo, self/cgroup
  std::string cgroup = "/sys/fs/cgroup";  // the unified hierarchy
};

// The requested budget (0: the default) capped by an eighth of MemAvailable
// and a quarter of every memory.max from the process's control group up to
// the hierarchy's root. Never fails; the minimum is not applied.
uint64_t Effective(uint64_t requested, const SystemRoots& roots = {});

struct Stats {
  uint64_t limit = 0;
  uint64_t used = 0;
  uint64_t peak = 0;
  uint64_t heap_peak = 0;  // job scopes only
  std::string source;
};
// {"limitBytes":"..","usedBytes":"..","peakBytes":"..",
//  "sampledHeapPeakBytes":"..","source":".."}: numbers as decimal strings.
void AppendStatsJSON(std::string* out, const Stats& s);

class Pool;
struct ScopeState;

// A share of a pool. A default-constructed Scope is absent: no limit, every
// operation succeeds and reports zero. Copies share the same share.
class Scope {
 public:
  Scope() = default;
  explicit operator bool() const { return s_ != nullptr; }

  // Reserves n bytes at once if they fit in this scope and its pool; never
  // waits.
  bool Try(uint64_t n) const;
  // Reserves n bytes, waiting for other holders to release. kErrExhausted at
  // once when n can never fit; the scope's error when ctx ends first.
  base::Error Wait(const base::Context& ctx, uint64_t n) const;
  // Gives n reserved bytes back and wakes every waiter of the pool.
  // Releasing more than is held is a programming fault and aborts.
  void Release(uint64_t n) const;
  Stats GetStats() const;

 private:
  friend class Pool;
  friend class Job;
  explicit Scope(std::shared_ptr<ScopeState> s) : s_(std::move(s)) {}
  std::shared_ptr<ScopeState> s_;
};

class Job;

// A byte budget shared by its scopes.
class Pool {
 public:
  explicit Pool(uint64_t limit);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A scope whose limit is `limit`, or the pool's when 0 or larger.
  Scope NewScope(uint64_t limit);
  // A job's share: reserves the whole share (waiting while other jobs hold
  // the pool), then hands out a job scope of a private pool of that size and
  // starts the heap sampler. kErrExhausted when the share is below 16 MiB.
  base::Result<std::unique_ptr<Job>> Work(const base::Context& ctx,
                                          uint64_t requested);
  // Sets the limit unless bytes are reserved (kErrActiveWork).
  base::Error SetLimit(uint64_t limit);
  uint64_t Limit() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// A running job's share of the process budget. Release (or destruction)
// stops the sampler, waits for it and gives the share back.
class Job {
 public:
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  const Scope& scope() const { return scope_; }
  void Release();

 private:
  friend class Pool;
  struct Sampler;
  Job() = default;
  Scope outer_;  // holds the share in the parent pool
  uint64_t bytes_ = 0;
  std::unique_ptr<Pool> private_pool_;
  Scope scope_;
  std::unique_ptr<Sampler> sampler_;
  bool released_ = false;
};

// The process pool, created on first use with Effective(default).
Pool& ProcessPool();
// Sets the process budget to Effective(bytes). kErrExhausted below 16 MiB
// (asked or effective); kErrActiveWork while a job holds part of it.
base::Error Configure(uint64_t bytes, const SystemRoots& roots = {});
// Work on the process pool.
base::Result<std::unique_ptr<Job>> Work(const base::Context& ctx,
                                        uint64_t requested);

// A job scope travels with the job's cancellation scope.
base::Context WithScope(const base::Context& ctx, const Scope& scope);
Scope FromContext(const base::Context& ctx);

// The process's heap size now, for the sampled peak: its private resident
// memory (malloc's own count where /proc is unreadable).
uint64_t CurrentHeapBytes();

}  // namespace internal::membudget

#endif  // TESSARINE_INTERNAL_MEMBUDGET_MEMBUDGET_H_
