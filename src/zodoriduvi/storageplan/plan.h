// Storage plan resolution: from probed candidate locations and a request,
// where capacity data may be stored and under which limits (ready or not,
// path, lifetime mode, reserve, write and store budgets, a reason code and
// the candidates considered). Small system disks are protected by moving
// the default store to a persistent data disk. No disk access happens here.
#ifndef TESSARINE_ZODORIDUVI_STORAGEPLAN_PLAN_H_
#define TESSARINE_ZODORIDUVI_STORAGEPLAN_PLAN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotime.h"
#include "internal/command/exitcodes.h"
#include "zodoriduvi/storageplan/probes.h"

namespace zodoriduvi::storageplan {

inline constexpr uint64_t kSmallStorageLimit = 8589934592;  // 8 GiB
inline constexpr uint64_t kDefaultReserve = 2147483648;     // 2 GiB
inline constexpr uint64_t kSmallReserveMin = 134217728;     // 128 MiB
inline constexpr uint64_t kSmallReserveMax = 268435456;     // 256 MiB
inline constexpr uint64_t kWorkingHeadroom = 33554432;      // 32 MiB
inline constexpr uint64_t kWriteMargin = 16777216;          // 16 MiB
inline constexpr uint64_t kSmallBudget = 67108864;          // 64 MiB
inline constexpr uint64_t kMemoryForTemporary = 268435456;  // 256 MiB
inline constexpr int64_t kTemporaryLifetimeSeconds = 3600;

inline constexpr std::string_view kModePersistent = "persistent";
inline constexpr std::string_view kModeTemporary = "temporary";

// Reason codes of a plan.
inline constexpr std::string_view kReasonDefaultLocation = "default_location";
inline constexpr std::string_view kReasonExplicitLocation = "explicit_location";
inline constexpr std::string_view kReasonExistingStore = "existing_store";
inline constexpr std::string_view kReasonBoundLocation = "bound_location";
inline constexpr std::string_view kReasonTemporaryRequested =
    "temporary_requested";
inline constexpr std::string_view kReasonSmallSystemDisk = "small_system_disk";
inline constexpr std::string_view kReasonDefaultInsufficient =
    "default_storage_insufficient";
inline constexpr std::string_view kReasonInvalidMode = "invalid_mode";
inline constexpr std::string_view kReasonStorageUnavailable =
    "storage_unavailable";
inline constexpr std::string_view kReasonStorageChanged = "storage_changed";
inline constexpr std::string_view kReasonTemporaryUnavailable =
    "temporary_storage_unavailable";
inline constexpr std::string_view kReasonBindingInvalid =
    "storage_binding_invalid";
inline constexpr std::string_view kReasonLifetimeConflict =
    "storage_lifetime_conflict";
inline constexpr std::string_view kReasonCanceled = "canceled";
inline constexpr std::string_view kReasonUsageUnavailable =
    "storage_usage_unavailable";
inline constexpr std::string_view kReasonBudgetExceeded =
    "storage_budget_exceeded";
inline constexpr std::string_view kReasonTemporaryExpired = "temporary_expired";

// Usability codes.
inline constexpr std::string_view kNotWritable = "not_writable";
inline constexpr std::string_view kIdentityUnavailable = "identity_unavailable";
inline constexpr std::string_view kNotPersistentLocal =
    "not_persistent_local_storage";
inline constexpr std::string_view kInsufficientSpace = "insufficient_space";
inline constexpr std::string_view kInsufficientMemory =
    "insufficient_memory_for_temporary_storage";

// The fixed reason text of a code (the reason table); "" for codes whose
// text is made elsewhere.
std::string ReasonText(std::string_view code);
// "storage %q has %d bytes available, below reserved %d bytes plus safe
// working headroom".
std::string InsufficientSpaceText(std::string_view path, uint64_t available,
                                  uint64_t reserve);
// The reason of a usability code on `path`.
std::string UsabilityReason(std::string_view code, std::string_view path,
                            uint64_t available, uint64_t reserve);

struct Plan {
  std::optional<internal::command::Recovery> recovery;  // omitted when absent
  int64_t schema_version = 1;
  bool ready = false;
  std::string path;
  std::string mode;
  std::string source;
  std::string identity;  // "filesystemIdentity"
  std::string mount_path;
  bool persistent = false;
  uint64_t available_bytes = 0;
  uint64_t reserve_bytes = 0;
  uint64_t max_write_bytes = 0;
  uint64_t used_store_bytes = 0;
  uint64_t max_store_bytes = 0;
  int64_t keep_generations = 0;
  int64_t lifetime_seconds = 0;
  base::Time docker_expires_at;
  std::string store_base;  // omitted when empty
  base::Time expires_at;
  std::string reason_code;
  std::string reason;
  bool scan_started = false;
  std::optional<std::vector<Candidate>> candidates;  // null when not probed
  // Not written.
  std::string binding_file;
  std::string default_path;
  std::string config_path;
};
void WriteJson(base::JsonWriter& w, const Plan& p);
void ReadJson(base::JsonFields& f, Plan& p);

struct PlanRequest {
  std::string path;
  std::string source;  // empty: "default"
  std::string mode;    // empty: "persistent"
  bool existing = false;
  std::string identity;
  uint64_t reserve_bytes = 0;
  uint64_t available_memory = 0;
};

// The record beside the configuration file that remembers where a store
// was placed.
struct Location {
  int64_t schema_version = 1;
  std::string default_path;
  std::string path;
  std::string identity;  // "filesystemIdentity"
};
void WriteJson(base::JsonWriter& w, const Location& l);
void ReadJson(base::JsonFields& f, Location& l);

// The location file of a configuration file and requested store:
// "<config>.capacity-storage.json" for the default source, else
// "<config>.capacity-storage-<key(path)>.json".
std::string LocationFile(std::string_view config_path, std::string_view source,
                         std::string_view request_path);

// Whether memory backs a candidate's data in this mode.
bool MemoryBacked(std::string_view mode, const Candidate& c);
// Small storage and the reserve it needs.
bool Small(std::string_view mode, const Candidate& c);
uint64_t Reserve(std::string_view mode, uint64_t requested, const Candidate& c);

// The usability code of a candidate; empty when it may be used.
std::string Usable(bool require_persistent_local, const PlanRequest& request,
                   const Candidate& c);

// The decision over probed candidates.
Plan Resolve(const std::vector<Candidate>& candidates, PlanRequest request);

}  // namespace zodoriduvi::storageplan

#endif  // TESSARINE_ZODORIDUVI_STORAGEPLAN_PLAN_H_
