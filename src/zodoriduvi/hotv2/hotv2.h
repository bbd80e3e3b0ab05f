// The hot delta store of one index generation ("hot.v2.leveldb").
//
// It holds the changes made after the generation's cold index was written:
// upserted entries and tombstones that hide a cold entry or a whole cold
// subtree, keyed by the sortable path key so that the overlay can merge them
// with the cold index in one pass in path order. It is a LevelDB store:
//
//   "hv2:p:" + SortableKey(path, kind)  -> mutation record (compact JSON)
//   "hv2:m:stats"                       -> Stats (compact JSON)
//
// An upsert sits under the key of its entry's kind, an exact tombstone under
// the non-directory key, a subtree tombstone under the directory key; a later
// mutation with the same key replaces the earlier one.
//
// Opens:
//  - Open(path, false) creates a store (directory 0700, files 0600); the
//    index build creates every generation's empty store this way and closes
//    it again. Open(path, true) / OpenExisting is the writable owner.
//  - OpenReadOnlyExisting never writes a byte into the store's directory and
//    shares the store with any number of other readers, in this and other
//    processes; a writer excludes them (flock on "LOCK"). In a process that
//    holds the store open as owner, readers borrow the owner's handle, and
//    the owner's Close waits until they are gone.
//  - OpenImmutableEmptyExisting is the only open on the search path: a
//    read-only view refused unless the store is empty. IsVerifiedEmpty()
//    then lets callers skip per-item lookups; the queries answer at once.
//
// Paths: stored paths and point lookups use the exact path, only cleaned
// (pathorder::NormalizeWalkedPath): a stored name is never trimmed, so the
// hot side addresses exactly the entries the cold index holds. Query options
// (continuation paths, scope directories, search tokens) are text a caller
// typed and are trimmed first (pathorder::NormalizeTypedPath).
//
// Errors begin with "hotv2: "; errors of LevelDB, the file system and JSON
// decoding pass through with their own texts.
#ifndef TESSARINE_ZODORIDUVI_HOTV2_HOTV2_H_
#define TESSARINE_ZODORIDUVI_HOTV2_HOTV2_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "pathorder/pathorder.h"

namespace zodoriduvi::hotv2 {

// ---------------------------------------------------------------------------
// Keys and records.

inline constexpr std::string_view kPathPrefix = "hv2:p:";
inline constexpr std::string_view kStatsKey = "hv2:m:stats";
// The first key after every path record: the prefix with its last byte + 1.
inline constexpr std::string_view kPathRangeEnd = "hv2:p;";

// What a path record does.
using MutationKind = uint8_t;
inline constexpr MutationKind kMutationUpsert = 1;
inline constexpr MutationKind kMutationExactTombstone = 2;
inline constexpr MutationKind kMutationSubtreeTombstone = 3;

// Kinds above this are refused by the write operations and point tests.
inline constexpr pathorder::Kind kMaxPathKind = 3;

// "hv2:p:" + SortableKey of a normalised, non-root path as `kind`.
std::string PathKey(std::string_view normalized_path, pathorder::Kind kind);

// An upsert's content.
struct Entry {
  std::string path;
  pathorder::Kind kind = pathorder::kKindFile;
  uint64_t size = 0;
  uint64_t mod_time = 0;  // seconds since the Unix epoch
  uint32_t mode = 0;      // file-mode word
  bool operator==(const Entry&) const = default;
};

// A path record as read back.
struct Record {
  MutationKind kind = 0;
  std::string path;      // the stored "path"
  std::string path_key;  // the full key, prefix included
  Entry entry;           // path and kind repeat the stored ones
  bool operator==(const Record&) const = default;
};

// The value of a path record: {"kind":K,"path":P,"pathKind":PK} followed by
// "size", "modTime" and "mode", each left out when 0.
std::string EncodeMutationRecord(MutationKind kind, std::string_view path,
                                 pathorder::Kind path_kind, uint64_t size,
                                 uint64_t mod_time, uint32_t mode);
// Decodes a path record's value into *out (kind, path and entry; path_key is
// left as it is). A value that is not a valid record gives the JSON
// decoder's error.
base::Error DecodeMutationRecord(std::string_view value, Record* out);

// Limits after which the delta should be folded into a new cold index; 0 is
// no limit.
struct DeltaLimitOptions {
  uint64_t max_mutations = 0;
  uint64_t max_estimated_bytes = 0;
  uint64_t max_tombstones = 0;
};

// Counters of the path records, stored under "hv2:m:stats".
struct Stats {
  uint64_t mutations = 0;           // "mutations"
  uint64_t upserts = 0;             // "upserts"
  uint64_t tombstones = 0;          // "tombstones"
  uint64_t exact_tombstones = 0;    // "exactTombstones"
  uint64_t subtree_tombstones = 0;  // "subtreeTombstones"
  uint64_t estimated_bytes = 0;     // "estimatedBytes": key + value bytes
  // True when any set limit is reached.
  bool NeedsColdRebuild(const DeltaLimitOptions& limits) const;
  bool operator==(const Stats&) const = default;
};
std::string EncodeStats(const Stats& stats);
base::Result<Stats> DecodeStats(std::string_view value);

// ---------------------------------------------------------------------------
// Streams.

// Hot records in key order, one at a time. Used by one thread; must be
// closed (the destructor closes it too, dropping the error).
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Fills *out and returns true, or returns false at the end of the stream.
  // A failed Next leaves the stream where it was; close it.
  virtual base::Result<bool> Next(Record& out) = 0;
  // Releases what the stream holds and returns its error; repeating it does
  // nothing.
  virtual base::Error Close() = 0;
};
using RecordSourcePtr = std::unique_ptr<RecordSource>;

// A stream over records already in memory.
RecordSourcePtr NewListSource(std::vector<Record> records);

// ---------------------------------------------------------------------------
// Query options.

struct ListDirOptions {
  std::string after_path;  // continuation; blank for the first page
  int64_t limit = 0;       // 0 or less: 100
};

struct SearchOptions {
  std::string after_path;  // continuation; blank for the first page
  std::string dir;         // scope directory; blank for the whole library
  std::string extension;   // required extension ("jpg" or ".jpg"); blank: any
  int64_t limit = 0;       // 0 or less: 100
};

struct TimelineOptions {
  int64_t limit = 0;            // 0 or less: 100
  uint64_t before = 0;          // modification time below this; 0: no bound
  uint64_t after = 0;           // modification time above this; 0: no bound
  uint64_t after_mod_time = 0;  // continuation (with after_path); 0: none
  std::string after_path;
  std::string dir;  // scope directory; blank for the whole library
};

inline constexpr int64_t kDefaultLimit = 100;

// The stem and extension of an entry's lower-cased base name: a directory
// has its whole name as stem; ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst"
// are single extensions; a dot file without a further dot has none.
struct NameParts {
  std::string stem;
  std::string extension;
};
NameParts NamePartsOf(std::string_view path, pathorder::Kind kind);
// The extension of an already lower-cased name ("" when none).
std::string_view ExtensionOf(std::string_view lower_name);
// A search token: trimmed and lower-cased.
std::string NormalizeSearchToken(std::string_view token);
// An extension argument: as a token, with a leading "." added when missing
// ("JPG" and ".jpg" give ".jpg"; blank gives "").
std::string NormalizeExtension(std::string_view extension);

// ---------------------------------------------------------------------------
// The store.

class Store {
 public:
  // An absent store: every operation answers "hotv2: store is closed",
  // Close succeeds.
  Store();
  ~Store();  // closes, dropping the error
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs the release action once: an owner leaves the registry (waiting for
  // the views that borrow its handle) and closes its handle; a borrowed view
  // returns its borrow; a read-only open closes its own handle.
  base::Error Close();

  bool is_open() const;
  bool read_only() const;
  // True for a view opened by OpenImmutableEmptyExisting on a handle of its
  // own: the store was empty and nothing can change it while the view is
  // open, so every query answers "nothing" without reading.
  bool IsVerifiedEmpty() const;
  // The cached statistics (zeros for an absent store). A view keeps those
  // read when it was opened.
  Stats stats() const;

  // --- writes (owner only; one writing thread at a time) ---
  base::Error Upsert(const Entry& entry);
  // Writes an exact tombstone for the path (as a non-directory key).
  base::Error Delete(std::string_view path);
  // Writes a subtree tombstone for the path (as a directory key).
  base::Error DeleteSubtree(std::string_view path);
  // Removes every path record and the statistics record.
  base::Error Clear();

  // --- queries (any open store; several may run at once) ---
  // Every path record in key order after `after_path`.
  base::Result<RecordSourcePtr> PathSource(std::string_view after_path) const;
  base::Result<std::vector<Record>> ScanAllRecords() const;
  // The record stored for the path as `kind`; nullopt when none.
  base::Result<std::optional<Record>> RecordForPath(std::string_view path,
                                                    pathorder::Kind kind) const;
  base::Result<bool> HasExactTombstone(std::string_view path) const;
  // True when a subtree tombstone covers the path: one for the path itself
  // or for any of its ancestors.
  base::Result<bool> HasCoveringSubtreeTombstone(std::string_view path) const;
  // Upserted direct children of `dir`, in key order.
  base::Result<RecordSourcePtr> ListDirSource(
      std::string_view dir, const ListDirOptions& options) const;
  // Upserted entries whose name matches, in key order.
  base::Result<RecordSourcePtr> PrefixSource(
      std::string_view token, const SearchOptions& options) const;
  base::Result<RecordSourcePtr> ContainsSource(
      std::string_view token, const SearchOptions& options) const;
  base::Result<RecordSourcePtr> ExtensionSource(
      std::string_view extension, const SearchOptions& options) const;
  base::Result<RecordSourcePtr> RegexSource(std::string_view pattern,
                                            const SearchOptions& options) const;
  // Upserted entries newest first (equal times in path order).
  base::Result<RecordSourcePtr> TimelineSource(
      const TimelineOptions& options) const;

  struct State;  // internal

 private:
  friend base::Result<Store> Open(const std::string& path, bool existing,
                                  base::Env* env);
  friend base::Result<Store> OpenReadOnlyExisting(const std::string& path);
  friend base::Result<Store> OpenImmutableEmptyExisting(
      const std::string& path);
  explicit Store(std::unique_ptr<State> state);

  base::Error WriteMutation(MutationKind kind, const std::string& path,
                            pathorder::Kind path_kind, uint64_t size,
                            uint64_t mod_time, uint32_t mode);
  base::Result<RecordSourcePtr> NameSource(
      const SearchOptions& options,
      std::function<bool(const NameParts&)> test) const;

  std::unique_ptr<State> s_;
};

// Opens the store in directory `path` as its owner. existing=false creates
// the missing ancestors (0755), the directory (0700) and an empty store
// unless one is there already; existing=true requires both. Every file the
// store writes goes through `env`, which must outlive the store.
base::Result<Store> Open(const std::string& path, bool existing,
                         base::Env* env = base::DefaultEnv());
inline base::Result<Store> OpenExisting(const std::string& path) {
  return Open(path, true);
}
base::Result<Store> OpenReadOnlyExisting(const std::string& path);
base::Result<Store> OpenImmutableEmptyExisting(const std::string& path);

}  // namespace zodoriduvi::hotv2

#endif  // TESSARINE_ZODORIDUVI_HOTV2_HOTV2_H_
