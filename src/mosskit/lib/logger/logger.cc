/*
 * Formats log messages, writes them to an output stream and passes them to registered handlers.
 * Facility loggers share one base Logger: they drop debug messages while their facility is off and
 * send the rest to Logger::Write, which puts out the line and runs the handlers under one lock.
 * The output is a chain of writers, switch over control stripper over sink, joined by raw pointers
 * whose targets Startup owns. RunStartup builds the chain before the logger and its facilities,
 * and Default does this once for the process.
 */
#include "mosskit/lib/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/gotime.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace mosskit::lib::logger {

namespace {

// Indexed by the numeric value of LogLevel, so the order must match the enum.
constexpr std::string_view kLevelPrefix[kNumLevels] = {
    "DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: "};

constexpr int kHeaderTimeOnly = base::kLogTime;
constexpr int kHeaderDebugging =
    base::kLogDate | base::kLogMicroseconds | base::kLogShortFile;

// A logger for one facility: debug messages pass only while the facility's
// debugging is on; everything else goes to the base logger unchanged.
class FacilityLogger final : public LoggerInterface {
 public:
  FacilityLogger(std::shared_ptr<Logger> base, std::string facility)
      : base_(std::move(base)), facility_(std::move(facility)) {}

  void AddHandler(LogLevel level, MessageHandler handler) override {
    base_->AddHandler(level, std::move(handler));
  }
  std::map<std::string, std::string> Facilities() const override {
    return base_->Facilities();
  }
  std::vector<std::string> FacilityDebugging() const override {
    return base_->FacilityDebugging();
  }
  std::shared_ptr<LoggerInterface> NewFacility(
      std::string name, std::string description) override {
    return base_->NewFacility(std::move(name), std::move(description));
  }
  void SetDebug(const std::string& facility, bool on) override {
    base_->SetDebug(facility, on);
  }
  void SetFlags(int flags) override { base_->SetFlags(flags); }
  void SetPrefix(std::string prefix) override {
    base_->SetPrefix(std::move(prefix));
  }
  bool ShouldDebug(std::string_view facility) const override {
    return base_->ShouldDebug(facility);
  }

 protected:
  void Emit(LogLevel level, std::string text,
            const std::source_location& where) override {
    // ShouldDebug takes and frees the base's mutex before Write locks it again; the mutex is not
    // recursive, so the two must not be nested.
    if (level == LogLevel::kDebug && !base_->ShouldDebug(facility_)) return;
    base_->Write(level, std::move(text), where);
  }

 private:
  std::shared_ptr<Logger> base_;
  std::string facility_;
};

// Go's strconv.Atoi for the tracing variables; unreadable text counts as 0.
int64_t EnvNumber(std::string_view s) { return base::Atoi(s).value_or(0); }

}  // namespace

void FdWriter::Write(std::string_view data) {
  // A write may accept only part of the data; the loop goes on with the rest, and tries again
  // after a signal interrupted it.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // diagnostics are best effort
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void ControlStripper::Write(std::string_view data) {
  wrapped_->Write(base::StripControl(data));
}

void SwitchWriter::Write(std::string_view data) {
  // The second stream is stored before the index flips, so a writer that
  // sees index 1 always finds it.
  if (index_.load(std::memory_order_acquire) == 1) {
    if (Writer* w = second_.load(std::memory_order_acquire)) {
      w->Write(data);
      return;
    }
  }
  first_->Write(data);
}

bool SwitchWriter::Switch(Writer* second) {
  std::lock_guard<std::mutex> lock(switch_mu_);
  if (second == nullptr) {
    // second_ keeps its pointer, since a concurrent Write may have read index 1 already and load
    // it next. The old stream must therefore outlive such writes.
    index_.store(0, std::memory_order_release);
    return true;
  }
  if (index_.load(std::memory_order_acquire) == 1) return false;
  second_.store(second, std::memory_order_release);
  index_.store(1, std::memory_order_release);
  return true;
}

Logger::Logger(Writer* out)
    : out_(out),
      flags_(kHeaderTimeOnly),
      now_([] { return base::Time::Now(); }) {}

void Logger::SetClock(std::function<base::Time()> now) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = std::move(now);
}

void Logger::AddHandler(LogLevel level, MessageHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[static_cast<int>(level)].push_back(std::move(handler));
}

std::map<std::string, std::string> Logger::Facilities() const {
  std::lock_guard<std::mutex> lock(mu_);
  return facilities_;
}

std::vector<std::string> Logger::FacilityDebugging() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {debug_.begin(), debug_.end()};
}

std::shared_ptr<LoggerInterface> Logger::NewFacility(std::string name,
                                                     std::string description) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    facilities_[name] = std::move(description);
  }
  // shared_from_this needs the Logger to be owned by a shared_ptr; the facility logger then keeps
  // it alive.
  return std::make_shared<FacilityLogger>(shared_from_this(), std::move(name));
}

// The header follows the debug set: turning a facility on selects date, microseconds and file, and
// turning the last one off goes back to time only. With sync and nat on, turning off sync keeps
// the long header. Either switch overwrites flags given to SetFlags; repeating the current state
// leaves them alone.
void Logger::SetDebug(const std::string& facility, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool was = debug_.contains(facility);
  if (on && !was) {
    debug_.insert(facility);
    flags_.store(kHeaderDebugging);
  } else if (!on && was) {
    debug_.erase(facility);
    if (debug_.empty()) flags_.store(kHeaderTimeOnly);
  }
}

void Logger::SetFlags(int flags) { flags_.store(flags); }

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(prefix_mu_);
  prefix_ = std::move(prefix);
}

bool Logger::ShouldDebug(std::string_view facility) const {
  std::lock_guard<std::mutex> lock(mu_);
  return debug_.contains(facility);
}

void Logger::Emit(LogLevel level, std::string text,
                  const std::source_location& where) {
  Write(level, std::move(text), where);
}

void Logger::Write(LogLevel level, std::string text,
                   const std::source_location& where) {
  // The prefix is copied under its own mutex, which is freed before mu_ is taken, so this method
  // never holds both locks.
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(prefix_mu_);
    prefix = prefix_;
  }
  const int lv = static_cast<int>(level);
  // Held to the end so that lines do not interleave and handlers see messages in the order
  // written. The clock and the handlers run under it and must not call methods that lock mu_.
  std::lock_guard<std::mutex> lock(mu_);
  std::string message = std::string(kLevelPrefix[lv]) + text;
  std::string line =
      base::FormatLogLine(prefix, flags_.load(), now_(), where.file_name(),
                          static_cast<int>(where.line()), message);
  out_->Write(line);
  const std::string_view trimmed = base::TrimSpace(text);
  // A handler gets messages of its own level and above: a warning (3) runs lists 0 to 3, a debug
  // message (0) only list 0. The text is a view into this call's string, so a handler must copy
  // what it keeps.
  for (int l = 0; l <= lv; ++l) {
    for (const auto& h : handlers_[l]) h(level, trimmed);
  }
}

std::unique_ptr<Startup> RunStartup(
    const std::function<const char*(const char*)>& getenv,
    std::unique_ptr<Writer> sink) {
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto s = std::make_unique<Startup>();
  // Discarding wins over a sink passed by the caller. An empty variable counts as unset.
  if (!env("LOGGER_DISCARD").empty()) {
    s->sink = std::make_unique<DiscardWriter>();
  } else if (sink) {
    s->sink = std::move(sink);
  } else {
    s->sink = std::make_unique<FdWriter>(STDERR_FILENO);
  }
  s->strip = std::make_unique<ControlStripper>(s->sink.get());
  s->output = std::make_unique<SwitchWriter>(s->strip.get());
  s->logger = std::make_shared<Logger>(s->output.get());

  const std::string trace = env("MKTRACE");
  struct FacilityDef {
    const char* name;
    const char* description;
    bool switchable;
  };
  static constexpr FacilityDef kFacilities[] = {
      {"sync", "Mutexes", true},
      {"sha256", "SHA256 hashing package", false},
      {"hostdns", "http hosts-file resolver", true},
      {"nat", "NAT discovery and port mapping", true},
      {"netfs", "Netfs log", true},
  };
  for (const auto& f : kFacilities) {
    s->facilities[f.name] = s->logger->NewFacility(f.name, f.description);
    if (f.switchable) {
      // A substring test, so MKTRACE=sync,nat turns on both and the separator does not matter;
      // "all" must be the entire value.
      s->logger->SetDebug(
          f.name, trace.find(f.name) != std::string::npos || trace == "all");
    }
    if (std::string_view(f.name) == "sync") {
      // Lock tracing starts right after its facility exists.
      auto& sync = *s->facilities["sync"];
      int64_t ms = EnvNumber(env("MKLOCKTHRESHOLD"));
      // Above this the nanosecond count would overflow; nothing reads the
      // value beyond its log line, so it is capped.
      constexpr int64_t kMaxMillis = INT64_MAX / 1000000;
      // Zero, negative and unreadable values keep the 100 ms default.
      if (ms > 0) {
        s->lock_threshold = std::chrono::milliseconds(std::min(ms, kMaxMillis));
      }
      // Passes through the facility's filter, so the line appears only if MKTRACE selected sync;
      // the threshold is stored either way.
      sync.Debugf("Enabling lock logging at {} threshold",
                  base::FormatDuration(s->lock_threshold));
      int64_t secs = EnvNumber(env("MKDEADLOCKTIMEOUT"));
      constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
      if (secs > 0) {
        s->deadlock_timeout = std::chrono::seconds(std::min(secs, kMaxSeconds));
        s->deadlock_detection = true;
        sync.Debugf("Enabling lock deadlocking at {}",
                    base::FormatDuration(s->deadlock_timeout));
      }
    }
  }
  return s;
}

LoggerInterface& Default() {
  // Initialisation of a local static runs once even when threads race to the first call.
  static const std::unique_ptr<Startup> kStartup =
      RunStartup([](const char* name) { return std::getenv(name); });
  return *kStartup->logger;
}

}  // namespace mosskit::lib::logger
