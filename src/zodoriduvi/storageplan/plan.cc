/*
 * Decides where capacity data is stored and under which limits, and converts the resulting plan
 * and the remembered location to and from JSON. Resolve drives the decision: it validates the
 * request, finds the requested candidate, may move to another one, fills in the limits and runs a
 * final usability check. Reserve and Small supply the thresholds that both the limits and Usable
 * depend on, so the two agree for a given candidate. Refusals are returned as a plan with ready
 * false and a reason code. No state is shared between calls.
 */
#include "zodoriduvi/storageplan/plan.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi::storageplan {

namespace {

bool MemoryFs(std::string_view type) {
  return type == "tmpfs" || type == "ramfs";
}

}  // namespace

// Searches the table linearly and returns "" for a code without an entry, such as the usability
// codes. Refuse and Resolve copy the result into the plan, so a new code used there needs an entry
// here or its reason will be blank.
std::string ReasonText(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {kReasonDefaultLocation, "the default location has sufficient space"},
      {kReasonExplicitLocation,
       "using the explicitly selected location without fallback"},
      {kReasonExistingStore, "keeping the existing snapshot library in place"},
      {kReasonBoundLocation, "reusing the previously bound storage filesystem"},
      {kReasonTemporaryRequested,
       "temporary analysis was explicitly requested; results are not durable"},
      {kReasonSmallSystemDisk,
       "protecting the small system filesystem by using a persistent data "
       "disk"},
      {kReasonDefaultInsufficient,
       "the default filesystem has insufficient space; using a persistent "
       "data disk"},
      {kReasonInvalidMode, "storage-mode must be persistent or temporary"},
      {kReasonStorageUnavailable,
       "cannot inspect the requested storage location"},
      {kReasonStorageChanged,
       "the selected storage filesystem is missing or has changed; the "
       "system disk will not be used in its place"},
      {kReasonTemporaryUnavailable,
       "no safe temporary location is available; persistent storage was not "
       "substituted"},
      {kReasonBindingInvalid,
       "storage location metadata is invalid; inspect it before selecting "
       "another location"},
      {kReasonLifetimeConflict,
       "existing store has a different filesystem or lifetime mode; choose a "
       "separate --snapshot-store"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return std::string(text);
  }
  return "";
}

std::string InsufficientSpaceText(std::string_view path, uint64_t available,
                                  uint64_t reserve) {
  return "storage " + base::Quote(path) + " has " + std::to_string(available) +
         " bytes available, below reserved " + std::to_string(reserve) +
         " bytes plus safe working headroom";
}

// Only the space shortage has a text with numbers; any other code, including one preset in a
// candidate's rejected_reason, is appended to the general sentence as it stands.
std::string UsabilityReason(std::string_view code, std::string_view path,
                            uint64_t available, uint64_t reserve) {
  if (code == kInsufficientSpace) {
    return InsufficientSpaceText(path, available, reserve);
  }
  return "storage is not safe for a new analysis: " + std::string(code);
}

void WriteJson(base::JsonWriter& w, const Plan& p) {
  w.BeginObject();
  w.FieldOmitEmpty("recovery", p.recovery);
  w.Field("schemaVersion", p.schema_version);
  w.Field("ready", p.ready);
  w.Field("path", p.path);
  w.Field("mode", p.mode);
  w.Field("source", p.source);
  w.Field("filesystemIdentity", p.identity);
  w.Field("mountPath", p.mount_path);
  w.Field("persistent", p.persistent);
  // Byte counts go out as quoted numbers because they are 64-bit, and JSON readers that use
  // doubles lose exactness above 2^53. ReadJson has to use Quoted for the same five fields.
  w.Field("availableBytes", base::JsonQuoted(p.available_bytes));
  w.Field("reserveBytes", base::JsonQuoted(p.reserve_bytes));
  w.Field("maxWriteBytes", base::JsonQuoted(p.max_write_bytes));
  w.Field("usedStoreBytes", base::JsonQuoted(p.used_store_bytes));
  w.Field("maxStoreBytes", base::JsonQuoted(p.max_store_bytes));
  w.Field("keepGenerations", p.keep_generations);
  w.Field("lifetimeSeconds", p.lifetime_seconds);
  w.Field("dockerExpiresAt", p.docker_expires_at);
  w.FieldOmitEmpty("storeBase", p.store_base);
  w.Field("expiresAt", p.expires_at);
  w.Field("reasonCode", p.reason_code);
  w.Field("reason", p.reason);
  w.Field("scanStarted", p.scan_started);
  w.Field("candidates", p.candidates);
  w.EndObject();
}

// Keys must match those of WriteJson. recovery is not read here, so p keeps the value it already
// had.
void ReadJson(base::JsonFields& f, Plan& p) {
  f.Field("schemaVersion", &p.schema_version);
  f.Field("ready", &p.ready);
  f.Field("path", &p.path);
  f.Field("mode", &p.mode);
  f.Field("source", &p.source);
  f.Field("filesystemIdentity", &p.identity);
  f.Field("mountPath", &p.mount_path);
  f.Field("persistent", &p.persistent);
  f.Quoted("availableBytes", &p.available_bytes);
  f.Quoted("reserveBytes", &p.reserve_bytes);
  f.Quoted("maxWriteBytes", &p.max_write_bytes);
  f.Quoted("usedStoreBytes", &p.used_store_bytes);
  f.Quoted("maxStoreBytes", &p.max_store_bytes);
  f.Field("keepGenerations", &p.keep_generations);
  f.Field("lifetimeSeconds", &p.lifetime_seconds);
  f.Field("dockerExpiresAt", &p.docker_expires_at);
  f.Field("storeBase", &p.store_base);
  f.Field("expiresAt", &p.expires_at);
  f.Field("reasonCode", &p.reason_code);
  f.Field("reason", &p.reason);
  f.Field("scanStarted", &p.scan_started);
  f.Field("candidates", &p.candidates);
}

void WriteJson(base::JsonWriter& w, const Location& l) {
  w.BeginObject();
  w.Field("schemaVersion", l.schema_version);
  w.Field("defaultPath", l.default_path);
  w.Field("path", l.path);
  w.Field("filesystemIdentity", l.identity);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Location& l) {
  f.Field("schemaVersion", &l.schema_version);
  f.Field("defaultPath", &l.default_path);
  f.Field("path", &l.path);
  f.Field("filesystemIdentity", &l.identity);
}

// For an empty or "default" source the request path plays no part in the name: "/etc/app.conf"
// gives "/etc/app.conf.capacity-storage.json". Any other source, including the "auto" that Resolve
// may put in a plan, takes the keyed name.
std::string LocationFile(std::string_view config_path, std::string_view source,
                         std::string_view request_path) {
  std::string out(config_path);
  if (source.empty() || source == "default") {
    return out + ".capacity-storage.json";
  }
  return out + ".capacity-storage-" + Key(request_path) + ".json";
}

// In temporary mode a non-persistent candidate counts as memory whatever its filesystem type;
// tmpfs and ramfs count in both modes.
bool MemoryBacked(std::string_view mode, const Candidate& c) {
  return (mode == kModeTemporary && !c.persistent) || MemoryFs(c.filesystem);
}

// Temporary mode is small at any disk size. In persistent mode, a data disk that is neither system
// nor memory is not small even below 8 GiB, and a system disk of exactly 8 GiB still is.
bool Small(std::string_view mode, const Candidate& c) {
  return mode == kModeTemporary || ((c.system || MemoryFs(c.filesystem)) &&
                                    c.total_bytes <= kSmallStorageLimit);
}

uint64_t Reserve(std::string_view mode, uint64_t requested,
                 const Candidate& c) {
  // Zero means no reserve was requested. A nonzero request is taken as given, without clamping.
  if (requested != 0) return requested;
  if (!Small(mode, c)) return kDefaultReserve;
  // One eighth of the total, kept within 128 to 256 MiB: 1.5 GiB gives 192 MiB, 512 MiB is raised
  // to 128 MiB, and 8 GiB is cut to 256 MiB.
  return std::clamp(c.total_bytes / 8, kSmallReserveMin, kSmallReserveMax);
}

// Returns the first failing check, so the order decides which code is reported. A rejection
// already recorded on the candidate wins over the checks made here.
std::string Usable(bool require_persistent_local, const PlanRequest& request,
                   const Candidate& c) {
  if (!c.rejected_reason.empty()) return c.rejected_reason;
  if (!c.writable) return std::string(kNotWritable);
  if (c.identity.empty()) return std::string(kIdentityUnavailable);
  if (require_persistent_local && (!c.local || !c.persistent || c.removable)) {
    return std::string(kNotPersistentLocal);
  }
  uint64_t reserve = Reserve(request.mode, request.reserve_bytes, c);
  // Compared without overflow: available < reserve + headroom.
  if (c.available_bytes < reserve ||
      c.available_bytes - reserve < kWorkingHeadroom) {
    return std::string(kInsufficientSpace);
  }
  // A request that leaves available_memory at 0 fails here for a memory-backed candidate, since
  // 256 MiB is needed.
  if (MemoryBacked(request.mode, c) &&
      request.available_memory < kMemoryForTemporary) {
    return std::string(kInsufficientMemory);
  }
  return "";
}

namespace {

// Leaves the path, mode and candidates already in the plan, so a refused plan still shows what was
// asked for.
void Refuse(Plan& p, std::string_view code) {
  p.ready = false;
  p.reason_code = std::string(code);
  p.reason = ReasonText(code);
}

}  // namespace

Plan Resolve(const std::vector<Candidate>& candidates, PlanRequest request) {
  if (request.source.empty()) request.source = "default";
  if (request.mode.empty()) request.mode = std::string(kModePersistent);
  Plan plan;
  plan.path = request.path;
  plan.mode = request.mode;
  plan.source = request.source;
  plan.default_path = request.path;
  // A copy, so that rejection codes can be written into the plan while the caller's list, which
  // chosen points into, stays unchanged.
  plan.candidates = candidates;
  if (request.mode != kModePersistent && request.mode != kModeTemporary) {
    Refuse(plan, kReasonInvalidMode);
    return plan;
  }
  auto requested_it =
      std::find_if(candidates.begin(), candidates.end(),
                   [&](const Candidate& c) { return c.path == request.path; });
  if (requested_it == candidates.end()) {
    Refuse(plan, kReasonStorageUnavailable);
    return plan;
  }
  const Candidate& requested = *requested_it;
  // A bound filesystem that no longer matches is refused rather than replaced. The plan then
  // carries the expected identity, not the one found at the path.
  if (!request.identity.empty() && requested.identity != request.identity) {
    plan.identity = request.identity;
    Refuse(plan, kReasonStorageChanged);
    return plan;
  }
  bool is_default = request.source == "default";
  // A named source, an existing store or a bound identity pins the location: the fallback search
  // below is skipped, and the final check does not demand local persistent storage.
  bool explicit_choice =
      !is_default || request.existing || !request.identity.empty();
  if (!request.identity.empty() && is_default) plan.source = "auto";
  std::string pending;
  if (!explicit_choice) {
    // Provisional reason, used if the final check passes. A bound identity takes precedence over
    // an existing store, and that over an explicit source.
    pending = std::string(kReasonDefaultLocation);
  } else if (!request.identity.empty()) {
    pending = std::string(kReasonBoundLocation);
  } else if (request.existing) {
    pending = std::string(kReasonExistingStore);
  } else {
    pending = std::string(kReasonExplicitLocation);
  }
  bool temporary = request.mode == kModeTemporary;

  const Candidate* chosen = &requested;
  if (!explicit_choice && temporary) {
    // Takes the first temporary candidate in list order. Its usability is tested at the end, and a
    // failure there refuses the plan without trying another.
    auto t = std::find_if(candidates.begin(), candidates.end(),
                          [](const Candidate& c) { return c.temporary; });
    if (t == candidates.end()) {
      Refuse(plan, kReasonTemporaryUnavailable);
      return plan;
    }
    chosen = &*t;
    pending = std::string(kReasonTemporaryRequested);
  } else if (!explicit_choice) {
    bool small_system =
        requested.system && requested.total_bytes <= kSmallStorageLimit;
    // A system disk of at most 8 GiB triggers the search even when it is usable. If no other
    // candidate is admitted, the requested one stays chosen and may still pass the final check.
    if (small_system || !Usable(true, request, requested).empty()) {
      std::vector<const Candidate*> admitted;
      for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        // Another path on the same filesystem would gain no space. Candidates skipped here get no
        // rejection code.
        if (c.identity == requested.identity || c.system || c.temporary) {
          continue;
        }
        std::string code = Usable(true, request, c);
        if (!code.empty()) {
          (*plan.candidates)[i].rejected_reason = code;
        } else {
          admitted.push_back(&c);
        }
      }
      // Most available space first; the path breaks ties so that the result does not depend on
      // probe order.
      std::stable_sort(admitted.begin(), admitted.end(),
                       [](const Candidate* a, const Candidate* b) {
                         if (a->available_bytes != b->available_bytes) {
                           return a->available_bytes > b->available_bytes;
                         }
                         return a->path < b->path;
                       });
      if (!admitted.empty()) {
        chosen = admitted.front();
        pending = std::string(small_system ? kReasonSmallSystemDisk
                                           : kReasonDefaultInsufficient);
      }
    }
  }

  plan.path = chosen->path;
  plan.store_base = chosen->path;
  plan.identity = chosen->identity;
  plan.mount_path = chosen->mount_path;
  plan.available_bytes = chosen->available_bytes;
  plan.persistent = chosen->persistent && request.mode == kModePersistent;
  // Computed for the chosen candidate, whose size may call for a different reserve than the
  // requested one.
  plan.reserve_bytes = Reserve(request.mode, request.reserve_bytes, *chosen);
  if (Small(request.mode, *chosen)) {
    plan.max_store_bytes = kSmallBudget;
    plan.keep_generations = 1;
    plan.max_write_bytes = kSmallBudget;
    uint64_t floor = plan.reserve_bytes + kWriteMargin;
    // The write budget shrinks to what lies above reserve plus 16 MiB: 300 MiB available with a
    // 256 MiB reserve leaves 28 MiB. The first test discards a floor that wrapped around. At or
    // below the floor the budget stays at 64 MiB, but Usable then refuses the plan because its
    // headroom is 32 MiB.
    if (plan.reserve_bytes <= UINT64_MAX - kWriteMargin &&
        plan.available_bytes > floor &&
        plan.available_bytes - floor < kSmallBudget) {
      plan.max_write_bytes = plan.available_bytes - floor;
    }
  }
  if (temporary) plan.lifetime_seconds = kTemporaryLifetimeSeconds;

  bool strict = !explicit_choice && !temporary;
  // Covers the candidates not yet tested, such as pinned and temporary ones. On failure the plan
  // keeps the limits computed above, and its reason can quote them.
  std::string code = Usable(strict, request, *chosen);
  if (!code.empty()) {
    plan.ready = false;
    plan.reason_code = code;
    plan.reason = UsabilityReason(code, plan.path, plan.available_bytes,
                                  plan.reserve_bytes);
    return plan;
  }
  plan.ready = true;
  plan.reason_code = pending;
  plan.reason = ReasonText(pending);
  // Compares addresses, which works because chosen points into the caller's list and not into the
  // plan's copy. The list cannot be empty here, since the requested path was found in it.
  if (chosen != &candidates.front() && !explicit_choice) plan.source = "auto";
  return plan;
}

}  // namespace zodoriduvi::storageplan
