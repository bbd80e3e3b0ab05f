// Test support: an environment variable put back as it was when the guard
// ends, so a test that points HOME or XDG_CONFIG_HOME elsewhere leaves the
// next test the environment it started with.
#ifndef TESSARINE_BASE_ENV_GUARD_FOR_TESTING_H_
#define TESSARINE_BASE_ENV_GUARD_FOR_TESTING_H_

#include <cstdlib>
#include <string>

namespace base {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
  }
  EnvGuard(const char* name, const std::string& value) : EnvGuard(name) {
    ::setenv(name_, value.c_str(), 1);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace base

#endif  // TESSARINE_BASE_ENV_GUARD_FOR_TESTING_H_
