// The Docker Engine client of the Docker space analysis and the package's
// coded error.
//
// Everything the analysis knows about containers comes through an Engine:
// the daemon's facts, its container list, one container's inspection record
// and an image's size. LocalEngine speaks the Engine HTTP API on the local
// unix socket with GET requests only; every failure comes back as a coded
// Error (code + Chinese message) or, when the caller's scope ended, as the
// scope's own error. Nothing is retried here.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_ENGINE_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"

namespace tessarine::dockerspace {

// Codes of the package's errors.
inline constexpr std::string_view kCodeUsage = "usage";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeUnsupported = "unsupported";
inline constexpr std::string_view kCodeScopeChanged = "scope_changed";
inline constexpr std::string_view kCodePermissionDenied = "permission_denied";
inline constexpr std::string_view kCodeDecisionRequired = "decision_required";

// The package's coded error: its text is the message alone. The code
// travels beside it for the API and command-line mappers (CodeOf); it is
// deliberately not offered through base::ErrorCode, so generic classifiers
// see no code on it.
class Error final : public base::ErrorRep {
 public:
  Error(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// A new package error.
base::Error Fail(std::string_view code, std::string_view message);
// The code of the first package error in the chain; empty when none.
std::string CodeOf(const base::Error& err);
// Whether the chain holds a package error with this code.
bool HasCode(const base::Error& err, std::string_view code);

// Daemon facts from /info, under Docker's own keys.
struct Info {
  std::string id;               // "ID"
  std::string driver;           // "Driver"
  std::string docker_root_dir;  // "DockerRootDir"
  std::string logging_driver;   // "LoggingDriver"
  std::string os_type;          // "OSType"
};
void ReadJson(base::JsonFields& f, Info& i);

// One entry of a container's "Mounts".
struct Mount {
  std::string type;
  std::string source;
  std::string destination;
  std::string name;
  std::string driver;
  bool rw = false;
};
void ReadJson(base::JsonFields& f, Mount& m);

struct ContainerState {
  std::string status;
};
void ReadJson(base::JsonFields& f, ContainerState& s);

struct GraphDriver {
  std::string name;
  std::map<std::string, std::string> data;
};
void ReadJson(base::JsonFields& f, GraphDriver& g);

struct LogConfig {
  std::string type;
};
void ReadJson(base::JsonFields& f, LogConfig& l);

struct HostConfig {
  LogConfig log_config;
  std::map<std::string, std::string> tmpfs;
};
void ReadJson(base::JsonFields& f, HostConfig& h);

// A container's inspection record (only the keys the analysis reads).
struct Inspect {
  std::string id;  // "Id"
  std::string name;
  std::string image;
  ContainerState state;
  std::vector<Mount> mounts;
  GraphDriver graph_driver;
  std::string log_path;
  HostConfig host_config;
  std::optional<int64_t> size_rw;
};
void ReadJson(base::JsonFields& f, Inspect& i);

// The daemon as the analysis sees it. Implementations may be used by
// several tasks at once.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Result<std::optional<int64_t>> ImageSize(
      const base::Context& ctx, const std::string& image_id) = 0;
  virtual base::Result<Info> GetInfo(const base::Context& ctx) = 0;
  virtual base::Result<Inspect> GetInspect(const base::Context& ctx,
                                           const std::string& container_id,
                                           bool with_size) = 0;
  // Every container, stopped ones included, in the daemon's order; only
  // `id` is set.
  virtual base::Result<std::vector<Inspect>> List(const base::Context& ctx) = 0;
};

// Per-request limits of LocalEngine.
inline constexpr std::chrono::milliseconds kRequestTimeout{8000};
inline constexpr size_t kMaxAnswerBytes = 16 << 20;

// The Engine on a unix socket. Its only state besides the socket path is a
// pool of idle transfer handles, whose connections to the socket are reused
// by later requests; several tasks may use one engine at once.
class LocalEngine final : public Engine {
 public:
  explicit LocalEngine(std::string socket_path)
      : socket_path_(std::move(socket_path)) {}
  ~LocalEngine() override;
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;
  base::Result<std::optional<int64_t>> ImageSize(
      const base::Context& ctx, const std::string& image_id) override;
  base::Result<Info> GetInfo(const base::Context& ctx) override;
  base::Result<Inspect> GetInspect(const base::Context& ctx,
                                   const std::string& container_id,
                                   bool with_size) override;
  base::Result<std::vector<Inspect>> List(const base::Context& ctx) override;

  const std::string& socket_path() const { return socket_path_; }
  // Test seam: the whole-request time-out.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  // One GET; the text of the 200 answer's first JSON value in *value.
  base::Error Get(const base::Context& ctx, const std::string& path,
                  std::string* value);
  template <typename T>
  base::Error GetInto(const base::Context& ctx, const std::string& path,
                      T* out);

  void* TakeHandle();
  void GiveHandle(void* handle);

  std::string socket_path_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
  std::mutex pool_mu_;
  std::vector<void*> pool_;  // idle CURL easy handles
};

// Checks the socket path (absolute and clean) and opens nothing.
base::Result<std::unique_ptr<LocalEngine>> NewEngine(
    const std::string& socket_path);

// Whether text is exactly 64 lowercase hexadecimal digits.
bool IsFullID(std::string_view id);

}  // namespace tessarine::dockerspace

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_ENGINE_H_
