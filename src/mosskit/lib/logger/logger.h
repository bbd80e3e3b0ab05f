// A levelled logger with named facilities, and the support library's
// start-up (facilities switched on by MKTRACE, lock-tracing settings).
//
// No command, service or store logs through this logger; its only lines come
// from the lock-tracing start-up when the environment asks for them. It
// writes to standard error, so a command in machine mode still prints exactly
// one JSON line on standard output.
#ifndef TESSARINE_MOSSKIT_LIB_LOGGER_LOGGER_H_
#define TESSARINE_MOSSKIT_LIB_LOGGER_LOGGER_H_

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"

namespace mosskit::lib::logger {

enum class LogLevel : int { kDebug = 0, kVerbose = 1, kInfo = 2, kWarn = 3 };
inline constexpr int kNumLevels = 4;

// Called with the message's level and its text (no prefix, no surrounding
// white space).
using MessageHandler = std::function<void(LogLevel, std::string_view)>;

// An output stream of the logger.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

// Writes to a file descriptor (standard error by default).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) override;

 private:
  int fd_;
};

// Discards everything.
class DiscardWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

// Replaces every byte below 32 other than LF and CR by a space before
// writing, so logged text cannot steer a terminal.
class ControlStripper final : public Writer {
 public:
  explicit ControlStripper(Writer* wrapped) : wrapped_(wrapped) {}
  void Write(std::string_view data) override;

 private:
  Writer* wrapped_;
};

// Writes to one of two streams. Switch(stream) installs a second stream and
// switches to it in one step as seen by writers; false when already switched.
// Switch(nullptr) switches back to the first one and returns true.
class SwitchWriter final : public Writer {
 public:
  explicit SwitchWriter(Writer* first) : first_(first) {}
  void Write(std::string_view data) override;
  bool Switch(Writer* second);

 private:
  Writer* first_;
  std::atomic<Writer*> second_{nullptr};
  std::atomic<int> index_{0};
  std::mutex switch_mu_;
};

// A format text with the location of the logging call (for the short file
// and line header of debugging mode).
struct FormatAt {
  template <typename S>
  FormatAt(const S& s,
           std::source_location loc = std::source_location::current())
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

class Logger;

// The operations of a logger and of a facility logger. The f forms take an
// fmt format; the ln forms take values separated by spaces (Go's Sprintln).
class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;

  virtual void AddHandler(LogLevel level, MessageHandler handler) = 0;
  virtual std::map<std::string, std::string> Facilities() const = 0;
  virtual std::vector<std::string> FacilityDebugging() const = 0;
  virtual std::shared_ptr<LoggerInterface> NewFacility(
      std::string name, std::string description) = 0;
  virtual void SetDebug(const std::string& facility, bool on) = 0;
  virtual void SetFlags(int flags) = 0;
  virtual void SetPrefix(std::string prefix) = 0;
  virtual bool ShouldDebug(std::string_view facility) const = 0;

  template <typename... A>
  void Debugf(FormatAt f, const A&... a) {
    Emit(LogLevel::kDebug, fmt::vformat(f.text, fmt::make_format_args(a...)),
         f.where);
  }
  template <typename... A>
  void Verbosef(FormatAt f, const A&... a) {
    Emit(LogLevel::kVerbose, fmt::vformat(f.text, fmt::make_format_args(a...)),
         f.where);
  }
  template <typename... A>
  void Infof(FormatAt f, const A&... a) {
    Emit(LogLevel::kInfo, fmt::vformat(f.text, fmt::make_format_args(a...)),
         f.where);
  }
  template <typename... A>
  void Warnf(FormatAt f, const A&... a) {
    Emit(LogLevel::kWarn, fmt::vformat(f.text, fmt::make_format_args(a...)),
         f.where);
  }
  template <typename... A>
  void Debugln(const A&... a) {
    Emit(LogLevel::kDebug, base::Sprintln(a...),
         std::source_location::current());
  }
  template <typename... A>
  void Verboseln(const A&... a) {
    Emit(LogLevel::kVerbose, base::Sprintln(a...),
         std::source_location::current());
  }
  template <typename... A>
  void Infoln(const A&... a) {
    Emit(LogLevel::kInfo, base::Sprintln(a...),
         std::source_location::current());
  }
  template <typename... A>
  void Warnln(const A&... a) {
    Emit(LogLevel::kWarn, base::Sprintln(a...),
         std::source_location::current());
  }

 protected:
  // Writes one message of `level` (debug messages only when this logger
  // lets them through) and runs the handlers.
  virtual void Emit(LogLevel level, std::string text,
                    const std::source_location& where) = 0;
};

// The base logger: writes every message, debug included.
class Logger final : public LoggerInterface,
                     public std::enable_shared_from_this<Logger> {
 public:
  // `out` must outlive the logger. The header starts as the time of day.
  explicit Logger(Writer* out);

  void AddHandler(LogLevel level, MessageHandler handler) override;
  std::map<std::string, std::string> Facilities() const override;
  std::vector<std::string> FacilityDebugging() const override;
  std::shared_ptr<LoggerInterface> NewFacility(
      std::string name, std::string description) override;
  void SetDebug(const std::string& facility, bool on) override;
  void SetFlags(int flags) override;
  void SetPrefix(std::string prefix) override;
  bool ShouldDebug(std::string_view facility) const override;

  // Test seam: the clock that stamps the header.
  void SetClock(std::function<base::Time()> now);

  void Write(LogLevel level, std::string text,
             const std::source_location& where);

 protected:
  void Emit(LogLevel level, std::string text,
            const std::source_location& where) override;

 private:
  Writer* out_;
  std::atomic<int> flags_;
  mutable std::mutex mu_;  // lines, handlers, facilities, debug set
  std::string prefix_;     // guarded by prefix_mu_
  mutable std::mutex prefix_mu_;
  std::vector<MessageHandler> handlers_[kNumLevels];
  std::map<std::string, std::string> facilities_;
  std::set<std::string, std::less<>> debug_;
  std::function<base::Time()> now_;
};

// The start-up state of the support library.
struct Startup {
  std::unique_ptr<Writer> sink;            // stderr or a discarder
  std::unique_ptr<ControlStripper> strip;  // over sink
  std::unique_ptr<SwitchWriter> output;    // over strip
  std::shared_ptr<Logger> logger;
  std::map<std::string, std::shared_ptr<LoggerInterface>> facilities;
  // Lock tracing (read by nothing else; shown only through its log lines).
  std::chrono::milliseconds lock_threshold{100};
  std::chrono::seconds deadlock_timeout{30};
  bool deadlock_detection = false;
};

// Runs the start-up with `getenv` for the environment (LOGGER_DISCARD,
// MKTRACE, MKLOCKTHRESHOLD, MKDEADLOCKTIMEOUT) and `sink` as the output
// (nullptr: standard error).
std::unique_ptr<Startup> RunStartup(
    const std::function<const char*(const char*)>& getenv,
    std::unique_ptr<Writer> sink = nullptr);

// The process-wide default logger, set up once from the real environment on
// first use.
LoggerInterface& Default();

}  // namespace mosskit::lib::logger

#endif  // TESSARINE_MOSSKIT_LIB_LOGGER_LOGGER_H_
