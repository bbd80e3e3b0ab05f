// Storage plan observation, bindings and store usage: gathers the facts a
// plan is resolved from (Observe), re-evaluates a plan now (Current), turns
// a plan that may not be used into a coded storage error (Require), refuses
// writes when the file system under a store changed or turned read-only
// (CheckDestination), binds store directories to their plan (Bind,
// ReadBinding, RenewTemporary) and measures what a store occupies (Usage).
#ifndef TESSARINE_ZODORIDUVI_STORAGEPLAN_OBSERVE_H_
#define TESSARINE_ZODORIDUVI_STORAGEPLAN_OBSERVE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "zodoriduvi/storageplan/plan.h"

namespace zodoriduvi::storageplan {

inline constexpr std::string_view kBindingFile =
    ".tessarine-storage-policy.json";
inline constexpr std::string_view kBindingLock = "storage-policy.lock";
inline constexpr std::string_view kStoreMarker =
    ".vevezuza-capacity-store.json";
inline constexpr std::string_view kScratchMarker =
    ".tessarine-capacity-scratch.json";
inline constexpr std::string_view kRetryPolicy =
    "preserve_source_and_expected_guards_change_only_storage_location";

inline constexpr base::Sentinel kErrInvalidBinding{
    "invalid capacity storage binding", base::Category::kCorrupt};
inline constexpr base::Sentinel kErrInvalidStorageBinding{
    "invalid storage binding", base::Category::kCorrupt};

// The coded storage error: the plan as evaluated, a reason code and a text.
// Its code is "conflict" for "storage_changed" and "partial" otherwise; its
// details tell that published results are preserved and that nothing is
// retried, lowered, deleted or switched to temporary mode automatically.
class StorageError final : public base::ErrorRep {
 public:
  StorageError(Plan plan, std::string reason, std::string message);
  std::string Message() const override { return message_; }
  std::string_view Code() const override { return code_; }
  const std::map<std::string, std::string>* Details() const override {
    return &details_;
  }
  base::Category category() const override;

  const Plan& plan() const { return plan_; }
  const std::string& reason() const { return reason_; }

 private:
  Plan plan_;
  std::string reason_;
  std::string message_;
  std::string code_;
  std::map<std::string, std::string> details_;
};
base::Error NewStorageError(Plan plan, std::string reason, std::string message);
// "conflict" for "storage_changed", "partial" for every other reason.
std::string_view ErrorCodeOf(std::string_view reason);

// The binding file of a capacity store directory.
struct Binding {
  int64_t schema_version = 1;
  Plan plan;
  std::string base_path;
  std::string lock_path;
  base::Time expires_at;
};
void WriteJson(base::JsonWriter& w, const Binding& b);
void ReadJson(base::JsonFields& f, Binding& b);

// "<user config dir>/vevezuza-cli/storage-locks".
base::Result<std::string> StorageLocksDir();
// The per-file-system lock file of an identity inside StorageLocksDir().
base::Result<std::string> FilesystemLockPath(std::string_view identity);

// Resolves the plan for a request; never fails (problems become a plan that
// is not ready). `list_all` asks for the data-disk candidates even when the
// requested location is fine.
Plan Observe(const base::Context& ctx, const std::string& config_path,
             bool list_all, PlanRequest request);

// The plan re-evaluated against the file system now (on a copy).
Plan Current(const base::Context& ctx, Plan plan);
Plan Current(Plan plan);
// Nil when capacity data may be written now; else a StorageError.
base::Error Require(const Plan& plan);
base::Error Require(const base::Context& ctx, const Plan& plan);
// The destination check: the file system under the plan's path is still the
// planned one (and, when asked, writable).
base::Error CheckDestination(const Plan& plan, bool require_writable);
base::Error CheckIdentity(const Plan& plan);

// Binds a store directory to the plan (and, for a persistent plan with a
// binding file, records the location beside the configuration).
base::Error Bind(const std::string& store_dir, const Plan& plan);
base::Error Bind(const base::Context& ctx, const std::string& store_dir,
                 const Plan& plan);
// The verified binding of a store directory; a missing file gives the
// file system's not-found error.
base::Result<Binding> ReadBinding(const std::string& store_dir);
// Moves a temporary binding's expiry to now plus its lifetime.
base::Error RenewTemporary(const std::string& store_dir);

// Bytes the plan's stores occupy (base, "-docker" and "-scratch"). The bytes
// counted before an error come back with it through *bytes.
base::Error Usage(const base::Context& ctx, const Plan& plan, uint64_t* bytes);

}  // namespace zodoriduvi::storageplan

#endif  // TESSARINE_ZODORIDUVI_STORAGEPLAN_OBSERVE_H_
