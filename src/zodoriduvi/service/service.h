// The search service: the one object through which the rest of the system
// queries an opened set of libraries. It checks and normalises each
// request, applies the page limits (100 by default, at most 1000), turns
// cursors between their opaque text and the page cursor record, hands the
// request to the multi-library page operation that answers it, and turns
// the results into Item rows.
//
// The query view of the index store opens one with OpenImmutable over the
// libraries it pins and closes it with Close. A service takes no lock and
// starts no task; its owner must not call Close or Reload while another
// call on it runs.
#ifndef TESSARINE_ZODORIDUVI_SERVICE_SERVICE_H_
#define TESSARINE_ZODORIDUVI_SERVICE_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "zodoriduvi/coldv2file/candcache.h"
#include "zodoriduvi/coldv2file/namematch.h"
#include "zodoriduvi/hotmutation/hotmutation.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/multilib/aggregator.h"
#include "zodoriduvi/multilib/manifest.h"

namespace zodoriduvi::service {

inline constexpr int64_t kDefaultLimit = 100;
inline constexpr int64_t kMaxLimit = 1000;

// "zodoriduvi service: closed" (kUnavailable): any call on a closed service.
inline constexpr base::Sentinel kErrServiceClosed{"zodoriduvi service: closed",
                                                  base::Category::kUnavailable};
// "immutable service cannot reload; reopen pinned descriptors".
inline constexpr base::Sentinel kErrImmutableReload{
    "immutable service cannot reload; reopen pinned descriptors",
    base::Category::kInvalidArgument};

// A request the service refuses: "bad request: <field>: <message>", or
// "bad request: <message>" without a field. Recognised by its type
// (base::As<BadRequestError>); it is not multilib::kErrBadRequest.
class BadRequestError final : public base::ErrorRep {
 public:
  BadRequestError(std::string field, std::string message)
      : field_(std::move(field)), message_(std::move(message)) {}
  std::string Message() const override;
  base::Category category() const override {
    return base::Category::kInvalidArgument;
  }
  const std::string& field() const { return field_; }
  const std::string& message() const { return message_; }

 private:
  std::string field_;
  std::string message_;
};
base::Error NewBadRequestError(std::string field, std::string message);

struct SearchRequest {
  std::string mode;  // "prefix", "contains", "regex" or "extension"
  std::string query;
  std::string extension;
  std::string scope;
  std::string dir;
  int64_t limit = 0;
  std::string cursor;
};

struct TimelineRequest {
  std::string dir;  // "dir", omitted when empty
  std::string category;
  std::string scope;
  int64_t limit = 0;
  uint64_t before = 0;
  uint64_t after = 0;
  std::string cursor;
};

struct CleanupRequest {
  std::string dir;
  int64_t limit = 0;
  int64_t top_file_limit = 0;
  std::string cursor;
};

struct ListDirRequest {
  std::string dir;
  int64_t limit = 0;
};

struct Item {
  std::string id;  // the GlobalItemID text form
  std::string library_id;
  Generation generation = 0;
  std::string kind;  // "cold", "hot" or "virtual"
  std::string path;
  std::string name;  // last element, "/" after a directory's
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mod_time = 0;
  bool operator==(const Item&) const = default;
};

// Lists without rows are written as null.
struct SearchResponse {
  std::vector<Item> items;
  std::string next_cursor;  // empty on the last page
};
using TimelineResponse = SearchResponse;

struct CleanupResponse {
  std::vector<Item> entries;
  std::vector<Item> top_files;
  std::string next_cursor;
};

struct ListDirResponse {
  std::vector<Item> entries;
};

struct Summary {
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t logical_bytes = 0;
  bool operator==(const Summary&) const = default;
};

struct LibraryStatus {
  std::string library_id;
  Generation generation = 0;
  std::string scope;
  std::string display_name;  // omitted when empty
  std::string root_path;     // omitted when empty
  std::string cold_dir;
  std::string hot_dir;
  std::string cold_format;
  std::string hot_format;
  uint64_t item_count = 0;
  bool cold_v2_file_space_dir_size_present = false;  // omitted when false
  hotv2::Stats hot_v2_stats;
  bool hot_v2_needs_cold_rebuild = false;  // omitted when false
  std::string last_memory_gate_result;     // omitted when empty
};

struct StatusResponse {
  std::vector<LibraryStatus> libraries;  // [] when empty
};

void WriteJson(base::JsonWriter& w, const Item& v);
void WriteJson(base::JsonWriter& w, const SearchResponse& v);
void WriteJson(base::JsonWriter& w, const CleanupResponse& v);
void WriteJson(base::JsonWriter& w, const ListDirResponse& v);
void WriteJson(base::JsonWriter& w, const Summary& v);
void WriteJson(base::JsonWriter& w, const LibraryStatus& v);
void WriteJson(base::JsonWriter& w, const StatusResponse& v);

// The request records and Item and Summary as other programs send them
// (the read-only instance protocol carries them).
void WriteJson(base::JsonWriter& w, const SearchRequest& v);
void WriteJson(base::JsonWriter& w, const TimelineRequest& v);
void WriteJson(base::JsonWriter& w, const CleanupRequest& v);
void WriteJson(base::JsonWriter& w, const ListDirRequest& v);
void ReadJson(base::JsonFields& f, SearchRequest& v);
void ReadJson(base::JsonFields& f, TimelineRequest& v);
void ReadJson(base::JsonFields& f, CleanupRequest& v);
void ReadJson(base::JsonFields& f, ListDirRequest& v);
void ReadJson(base::JsonFields& f, Item& v);
void ReadJson(base::JsonFields& f, Summary& v);

// A reloadable service's settings (for an owner that feeds hot deltas or
// reports runtime status; nothing in the program builds one).
struct ManifestServiceOptions {
  std::string manifest_path;
  hotv2::DeltaLimitOptions hot_v2_limits;
  std::string memory_gate_result_path;  // empty: none
};

// What Search fills in each Item: every field, or (kPaths) the library,
// path, is_dir, size and mod_time only, with id, generation, kind and name
// left empty, for callers that print paths and need not pay for an item
// id's text form on every match; or (kPathNames) as kPaths with size and
// mod_time 0 as well, for callers that print paths alone: an index need
// then not read its item records.
enum class ItemFields { kAll, kPaths, kPathNames };

class Service;

// The pages of one search read one after another, from one search that
// keeps its place (multilib::CandidatePageStream): page n is what Search
// answers for the request with the cursor of page n - 1, items and next
// cursor alike. Read by one task while its service stays open.
class SearchStream {
 public:
  // The next page; false after the page whose next cursor was empty.
  base::Result<bool> Next(const base::Context& ctx, SearchResponse* page);

 private:
  friend class Service;
  SearchStream(const Service* service, multilib::CandidatePageStreamPtr pages,
               ItemFields fields)
      : service_(service), pages_(std::move(pages)), fields_(fields) {}
  const Service* service_;
  multilib::CandidatePageStreamPtr pages_;
  ItemFields fields_;
  // The last page's candidates, whose buffers the next page reuses.
  multilib::CandidatePage got_;
};

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Pinned index-file libraries: absolute directories, hot stores opened as
  // empty immutable views.
  static base::Result<std::unique_ptr<Service>> OpenImmutable(
      const std::vector<multilib::LibraryManifestEntry>& entries);
  // A service over a manifest file, which Reload reads again.
  static base::Result<std::unique_ptr<Service>> OpenManifest(
      const ManifestServiceOptions& options);

  base::Result<SearchResponse> Search(const base::Context& ctx,
                                      const SearchRequest& req,
                                      ItemFields fields = ItemFields::kAll);
  // Every page of a search, as one stream; the request's errors are
  // Search's, in the same order.
  base::Result<std::unique_ptr<SearchStream>> OpenSearchStream(
      const base::Context& ctx, const SearchRequest& req,
      ItemFields fields = ItemFields::kAll);
  base::Result<TimelineResponse> Timeline(const base::Context& ctx,
                                          const TimelineRequest& req);
  base::Result<CleanupResponse> Cleanup(const base::Context& ctx,
                                        const CleanupRequest& req);
  base::Result<ListDirResponse> ListDir(const base::Context& ctx,
                                        const ListDirRequest& req);
  // Files, directories and file bytes under `dir` (the directory itself not
  // counted), read 1000 at a time. On failure the error comes with the
  // counts gathered so far in *partial when given.
  base::Result<Summary> Summarize(const base::Context& ctx,
                                  std::string_view scope, std::string_view dir,
                                  Summary* partial = nullptr);
  base::Result<StatusResponse> Status(const base::Context& ctx);

  // Opens the manifest again; the new aggregator replaces the old one,
  // which is then closed (its close error is returned, the new one stays).
  // A writable hot store can be open only once in a process, so when the
  // new open fails, the old aggregator is
  // closed first and the open repeated; should that fail too, the libraries
  // the service had are opened again and the failure returned.
  base::Error Reload();
  // Closes the aggregator; a second call does nothing.
  base::Error Close();

  void ConfigureSearch(coldv2file::SearchPlan plan,
                       std::shared_ptr<coldv2file::CandidateCacheScope> scope,
                       std::string ns);
  base::Result<hotmutation::Stats> ApplyHotMetadata(
      const LibraryID& library_id,
      const std::vector<multilib::HotMetadata>& records);
  base::Result<hotmutation::Stats> ApplyHotMutations(
      const LibraryID& library_id,
      const std::vector<hotmutation::Mutation>& mutations);

 private:
  friend class SearchStream;
  Service() = default;
  base::Error CheckOpen(const base::Context& ctx) const;
  // Search's request checked and turned into the aggregator's query; the
  // page or the stream is then opened by `open` with the mode's method.
  struct NameQuery;
  base::Result<NameQuery> PrepareSearch(const base::Context& ctx,
                                        const SearchRequest& req) const;
  base::Result<multilib::AggregatorPtr> ScopedAggregator(
      std::string_view scope) const;

  std::string manifest_path_;
  std::vector<multilib::LibraryManifestEntry> manifest_entries_;
  multilib::AggregatorPtr aggregator_;
  hotv2::DeltaLimitOptions hot_v2_limits_;
  std::string memory_gate_result_path_;
};

// The page limit rule: 0 or less gives 100, above 1000 gives 1000.
int64_t EffectiveLimit(int64_t limit);
// The name of a result path: "/docs/report.pdf" -> "report.pdf",
// "/docs/photos/" -> "photos/", "/" -> "".
std::string ItemName(std::string_view path, bool is_dir);

}  // namespace zodoriduvi::service

#endif  // TESSARINE_ZODORIDUVI_SERVICE_SERVICE_H_
