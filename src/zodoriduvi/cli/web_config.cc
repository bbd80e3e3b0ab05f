/*
 * Turns the serve options into one session, stopping at the first step that fails. Sizes are
 * parsed and the memory budget set before the configuration is read, because the space session
 * takes both numbers. The resolved target then steers the rest: a local one may carry a storage
 * plan, while an owner target makes the space session read-only and is probed before the session
 * is handed out. The search workspace takes its root and disk from the space session, so both look
 * at the same source.
 */
#include "zodoriduvi/cli/web_config.h"

#include <chrono>
#include <utility>

#include "internal/membudget/membudget.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/instances.h"
#include "zodoriduvi/cli/search_workspace.h"
#include "zodoriduvi/cli/snapshot.h"
#include "zodoriduvi/storageplan/plan.h"

namespace zodoriduvi::cli {

namespace {

constexpr std::chrono::seconds kOwnerProbeLimit{2};

// An empty setting is left out of the request altogether, so it reads as an option not given and
// not as one given with an empty value.
void Put(Request& r, const char* name, const std::string& value) {
  if (!value.empty()) r.values[name] = {value};
}

}  // namespace

base::Result<WebSession> PrepareWebSession(const base::Context& ctx,
                                           const WebSessionSettings& s) {
  uint64_t memory = 0;
  if (!s.scan_memory.empty()) {
    base::Result<uint64_t> bytes = ParseScanMemory(s.scan_memory);
    if (!bytes) return base::Fail(bytes.error());
    // The budget takes effect at once and stays set even if a later step fails.
    if (base::Error e = internal::membudget::Configure(*bytes); e) {
      return base::Fail(e);
    }
    memory = *bytes;
  }
  // The size is parsed here for the space session's byte count; the configuration step below gets
  // the original text.
  uint64_t min_free = 0;
  if (!s.min_free_space.empty()) {
    base::Result<uint64_t> bytes =
        ParseSize(s.min_free_space, "min-free-space");
    if (!bytes) return base::Fail(bytes.error());
    min_free = *bytes;
  }
  Request options;
  Put(options, "config", s.config);
  Put(options, "index-store", s.index_store);
  Put(options, "snapshot-store", s.snapshot_store);
  Put(options, "storage-mode", s.storage_mode);
  Put(options, "min-free-space", s.min_free_space);
  Put(options, "target", s.target);
  base::Result<EffectiveConfig> read = ReadConfigSources(true, options);
  if (!read) return base::Fail(read.error());
  // The target is judged after the configuration is resolved, so owner settings without --target
  // are accepted when the resolved default is an owner target, and refused when it is "local".
  const bool local = read->config.default_target == "local";
  if (local && (!s.owner_endpoint.empty() || !s.owner_token_file.empty())) {
    return base::Fail(CommandError(
        "usage",
        "owner connection settings require --target quillora:INSTANCE"));
  }
  if (!s.expected_scope.empty() && s.disk.empty()) {
    return base::Fail(CommandError("usage", "expected-scope requires --disk"));
  }
  EffectiveConfig c = std::move(*read);
  c.command_name = "tessarine";

  spaceapp::SessionOptions so;
  if (c.storage_plan && c.storage_plan->planner_record) {
    // The void record is cast back to the planner's type and copied, so the session options own
    // their plan.
    so.storage_plan = *static_cast<const storageplan::Plan*>(
        c.storage_plan->planner_record.get());
  }
  so.store_root = c.config.snapshot_store;
  so.index_store = c.config.index_store;
  so.snapshot = s.snapshot;
  so.name = s.name;
  so.path = s.path;
  so.disk = s.disk;
  so.expected_scope = s.expected_scope;
  // Snapshot builds and search jobs have separate limits: max_snapshot_builds here,
  // max_concurrent_builds for max_search_jobs below.
  so.max_builds = static_cast<int>(c.config.max_snapshot_builds);
  so.min_free_bytes = min_free;
  so.memory_bytes = memory;
  so.read_only = !local;
  so.builder = SnapshotBuilder(c);
  base::Result<spaceapp::Session> space = spaceapp::Session::New(ctx, so);
  if (!space) return base::Fail(space.error());
  auto shared = std::make_shared<const spaceapp::Session>(std::move(*space));
  auto [root, disk_id] = shared->SearchSource();

  // For a local target this request stays empty, since owner settings were refused above.
  Request owner;
  Put(owner, "endpoint", s.owner_endpoint);
  Put(owner, "token-file", s.owner_token_file);
  if (!local) {
    // Proves only that the instance answers and is the attached one; the
    // workspace connects again for every request.
    base::CancelScope limit =
        base::CancelScope::WithTimeout(ctx, kOwnerProbeLimit);
    base::Result<OwnerClient> probed = ConnectOwner(limit.ctx(), owner, c);
    if (!probed) return base::Fail(probed.error());
    probed->client->Close();
  }

  WebSession w;
  w.workspace = NewConfiguredSearchWorkspace(root, disk_id, c, owner);
  // The pointer is moved only now, after SearchSource has been read through it.
  w.space = std::move(shared);
  w.max_search_jobs = static_cast<int>(c.config.max_concurrent_builds);
  w.target = c.config.default_target;
  w.config_path = c.config_path;
  w.storage_plan = c.storage_plan;
  w.snapshot_store = c.config.snapshot_store;
  return w;
}

WebFailureAnswer WebFailure(const base::Error& err) {
  Error e = Classify(err);
  WebFailureAnswer a;
  a.code = e.code;
  a.message = e.message;
  a.details = e.details;
  // The exit code is derived from the classified code, so the two always agree.
  a.exit_code = ExitCodeFor(e.code);
  return a;
}

}  // namespace zodoriduvi::cli
