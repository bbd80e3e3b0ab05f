// The search workspace's binding, planning and operations. Every operation
// binds its request to a discovered location under the location's scope
// token, releases the binding on every way out, refuses what a read-only
// (owner) location cannot do, and guards each change with values the
// caller observed before (policy id, generations, storage revision,
// confirmation). The workspace holds no mutable state: its operations may
// run on several threads at once.
#ifndef TESSARINE_ZODORIDUVI_SEARCHAPP_WORKSPACE_H_
#define TESSARINE_ZODORIDUVI_SEARCHAPP_WORKSPACE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/analysis/analysis.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/searchapp/records.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"
#include "zodoriduvi/service/service.h"

namespace base {
class JsonWriter;
}  // namespace base

namespace zodoriduvi::searchapp {

// One index a plan would read.
struct Index {
  std::string id;
  std::string name;
  std::string root;
  uint64_t generation = 0;  // 0: never built
  std::string built_at;     // RFC 3339, "" when unknown
  searchpolicy::Coverage coverage;
  bool ready = false;
  bool read_only = false;  // "readOnly"
  std::string freshness;
};
void WriteJson(base::JsonWriter& w, const Index& i);

// How a search of a location would be answered; planning writes nothing.
struct Plan {
  int64_t schema_version = 1;
  Location location;
  std::string directory;  // the request's dir as received
  std::string source;     // "index", "scan" or "decision"
  std::string coverage;   // "none", "covered", "partial", "ambiguous"
  std::vector<Index> indexes;
  bool will_scan = false;
  bool writes_index = false;
  bool writes_snapshot = false;
  bool build_allowed = false;
  bool scan_allowed = false;
  std::shared_ptr<searchpolicy::Policy> policy;  // left out when absent
  std::string index_store;
  std::vector<std::string> actions;  // "query_index", "scan", "build"
};
void WriteJson(base::JsonWriter& w, const Plan& p);

// The answer of Query.
struct QueryResult {
  Plan plan;
  std::vector<service::Item> items;
  std::string next_cursor;
  std::map<std::string, uint64_t> generations;  // {} when none
  bool complete = true;
  std::string freshness = "unknown";
};
void WriteJson(base::JsonWriter& w, const QueryResult& r);

// A binding released when it goes out of scope (its close runs once).
class BoundRequest {
 public:
  explicit BoundRequest(Binding b) : b_(std::move(b)) {}
  BoundRequest(BoundRequest&& o) noexcept : b_(std::move(o.b_)) {
    o.b_.close = nullptr;
  }
  BoundRequest(const BoundRequest&) = delete;
  BoundRequest& operator=(const BoundRequest&) = delete;
  ~BoundRequest() {
    if (b_.close) b_.close();
  }
  Binding& operator*() { return b_; }
  Binding* operator->() { return &b_; }

 private:
  Binding b_;
};

// Resolves the request after checking its guards and cleaning its
// directory; the location's id and scope must still be the requested ones.
base::Result<BoundRequest> Bind(const Workspace& ws, const base::Context& ctx,
                                const Request& request);
// Bind, plan, release.
base::Result<Plan> PlanRequest(const Workspace& ws, const base::Context& ctx,
                               const Request& request);
// Plans `request` (as received) over an existing binding.
base::Result<Plan> PlanBinding(const Workspace& ws, const base::Context& ctx,
                               const Request& request, const Binding& binding);
// The same workspace with one scope on the candidate cache.
Workspace WithCandidateCache(
    const Workspace& ws,
    std::shared_ptr<coldv2file::CandidateCacheScope> scope);

// An indexed page with generation pins. On failure after planning, *result
// still holds the plan (and, after the search, the page).
base::Error Query(const Workspace& ws, const base::Context& ctx,
                  const Request& request, QueryResult* result);
// The page of a request bound and planned earlier: Query after its Bind and
// PlanBinding. The indexes are read at the generations the plan shows; an
// index rebuilt since the plan was made fails with "stale page cursor".
base::Error QueryPlanned(const Workspace& ws, const base::Context& ctx,
                         const Request& request, const Binding& binding,
                         const Plan& plan, QueryResult* result);
// A temporary scan of the bound directory; every match goes to `emit`.
base::Error ScanRequest(const Workspace& ws, const base::Context& ctx,
                        const Request& request,
                        std::optional<scancontrol::Options> control,
                        std::function<base::Error(const service::Item&)> emit,
                        analysis::Result* result);
// Builds a new index (no libraryIDs) or refreshes the one selected.
base::Error Build(const Workspace& ws, const base::Context& ctx,
                  const Request& request,
                  std::function<void(const scancontrol::Progress&)> progress,
                  clistore::BuildResult* result);
// "exists", "missing", "changed" or "unavailable".
base::Result<std::string> VerifyItem(const Workspace& ws,
                                     const base::Context& ctx,
                                     const Request& request,
                                     const service::Item& item);
base::Result<clistore::StorageDetails> IndexDetails(const Workspace& ws,
                                                    const base::Context& ctx,
                                                    const Request& request);
base::Error DeleteIndex(const Workspace& ws, const base::Context& ctx,
                        const Request& request);
// The item's directory relative to the location's root ("" for the root).
base::Result<std::string> ItemDirectory(const Workspace& ws,
                                        const base::Context& ctx,
                                        const Request& request,
                                        const service::Item& item);

}  // namespace zodoriduvi::searchapp

#endif  // TESSARINE_ZODORIDUVI_SEARCHAPP_WORKSPACE_H_
