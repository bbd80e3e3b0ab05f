/*
 * Each threshold change takes one mutex, updates the shared State and calls Apply, which passes
 * the smallest live LowTrim value, or the program's own when none is alive, to the setter or to
 * mallopt.
 */
#include "base/trim.h"

#include <malloc.h>

#include <mutex>
#include <set>
#include <utility>

namespace base {
namespace {

struct State {
  std::mutex mu;
  // glibc's own default, until the program sets one.
  size_t program = 128 << 10;
  std::multiset<size_t> low;
  TrimSetter setter;
};

State& TheState() {
  static State* s = new State;
  return *s;
}

// With the lock held.
void Apply(State& s) {
  size_t want = s.low.empty() ? s.program : *s.low.begin();
  if (s.setter) {
    s.setter(want);
  } else {
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(want));
  }
}

}  // namespace

void SetTrimThreshold(size_t bytes) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.program = bytes;
  Apply(s);
}

LowTrim::LowTrim(size_t bytes) : bytes_(bytes) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.low.insert(bytes_);
  Apply(s);
}

LowTrim::~LowTrim() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  // Erasing through an iterator removes one entry; erasing by value would remove all equal ones,
  // so of two scopes with the same size the first to end would cancel both.
  s.low.erase(s.low.find(bytes_));
  Apply(s);
}

TrimSetter SetTrimSetterForTesting(TrimSetter setter) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  std::swap(s.setter, setter);
  return setter;
}

}  // namespace base
