// Test support: the crash table every publish protocol is tested with.
#ifndef TESSARINE_BASE_FAULT_ENV_FOR_TESTING_H_
#define TESSARINE_BASE_FAULT_ENV_FOR_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "base/env.h"
#include "base/fault_env.h"

namespace base::testing {

// Runs `run` once on a clean FaultEnv over `target` to count its steps (it
// must succeed), then once for every step n and each of kCrash and kFail
// with that fault planted at step n; after each faulty run the power is cut
// and `check` gets the run's error. `run` must start from the same state
// every time (it resets what an earlier run left). Returns the step count.
inline int64_t AtEveryStep(Env* target, const std::function<Error(Env*)>& run,
                           const std::function<void(const Error&)>& check) {
  int64_t steps = 0;
  {
    FaultEnv env(target);
    Error err = run(&env);
    EXPECT_FALSE(err) << "the run without faults failed: " << err.Message();
    steps = env.OpCount(FaultOp::kAny);
  }
  for (FaultAction action : {FaultAction::kCrash, FaultAction::kFail}) {
    for (int64_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE(::testing::Message()
                   << (action == FaultAction::kCrash ? "crash" : "failure")
                   << " at step " << n << " of " << steps);
      FaultEnv env(target);
      env.InjectFault(FaultOp::kAny, static_cast<int>(n), action);
      Error err = run(&env);
      env.PowerCut();
      check(err);
    }
  }
  return steps;
}

}  // namespace base::testing

#endif  // TESSARINE_BASE_FAULT_ENV_FOR_TESTING_H_
