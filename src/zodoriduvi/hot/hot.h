// The first-format hot store: a LevelDB store, opened read-write, that keeps
// the changes made after a first-format cold snapshot was built.
//
// Keys (numbers in decimal text):
//   "h:p:" + sortable key of the path           -> the record's JSON
//   "h:n:" + bucket ":" stem ":" base64url(ext) + NUL + path  -> empty
//   "h:t:" + category ":" + 20-digit complement of the time ":" + path -> ""
// Every record has exactly one key of each family; Upsert and Delete keep
// the three in step in one atomic batch. Records are normalised on every
// write and read. The store is meant for one writer: Upsert and Delete read
// the present record, then write, with no lock between.
//
// Timelines hand out entries of equal time in the path order of result
// paths, and their cursor compares equal times in that same order.
#ifndef TESSARINE_ZODORIDUVI_HOT_HOT_H_
#define TESSARINE_ZODORIDUVI_HOT_HOT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/cold/records.h"

namespace zodoriduvi::hot {

// One record. JSON keys "path", "stem", "extension", "is_dir", "size",
// "mod_time", "mode", "deleted", written in that order; read ignoring
// unknown keys and letter case of the keys.
struct Metadata {
  std::string path;       // result path; never the root
  std::string stem;       // lower case
  std::string extension;  // lower case with its "."; empty for a directory
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mod_time = 0;
  uint32_t mode = 0;
  bool deleted = false;  // a tombstone: the path (and a directory's subtree)
  bool operator==(const Metadata&) const = default;
};

// A decoded name key.
struct NamePointer {
  uint32_t bucket = 0;
  std::string stem;
  std::string extension;  // decoded: lower case with its ".", or empty
  std::string path;
  bool operator==(const NamePointer&) const = default;
};

struct SearchOptions {
  // A filter for the name searches; the searched extension for the
  // extension searches.
  std::string extension;
  int limit = 0;           // 0 or less: no limit
  std::string after_path;  // empty: no cursor
  std::string dir;         // empty or blank: no scope
};

struct TimelineOptions {
  int limit = 0;
  uint64_t before = 0;          // 0: none
  uint64_t after = 0;           // 0: none
  uint64_t after_mod_time = 0;  // 0: no cursor
  std::string after_path;
};

using SearchSourceStats = cold::HotSearchSourceStats;

// A caller reads with Next until it answers false or fails, then Close;
// Close may come at any time and more than once. A source holds an open
// iterator of its store (or nothing) and must be closed, or read to its end,
// before the store is closed.
class SearchSource {
 public:
  virtual ~SearchSource() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<bool> Next(Metadata* out) = 0;
  virtual SearchSourceStats Stats() const = 0;
};
using SearchSourcePtr = std::unique_ptr<SearchSource>;

class TimelineSource {
 public:
  virtual ~TimelineSource() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<bool> Next(Metadata* out) = 0;
};
using TimelineSourcePtr = std::unique_ptr<TimelineSource>;

class Store {
 public:
  // Opens (creating an empty store where none exists) for reading and
  // writing with LevelDB's default settings.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Error Close();

  // ---- maintenance ----
  // Writes a record, replacing any record of its path and moving its name
  // and time keys; a tombstone is a record with deleted set.
  base::Error Upsert(const Metadata& m);
  // Removes a path's record and keys; nothing is written when there is none.
  base::Error Delete(std::string_view path);
  // Every record, tombstones included, in path-key order.
  base::Result<std::vector<Metadata>> ScanAll() const;
  // Removes every key of the three families, and only those.
  base::Error Clear();

  // ---- reads ----
  base::Result<std::optional<Metadata>> Get(std::string_view path) const;
  // The directory's own record first (unless the root), then every record
  // below it in key order; tombstones included.
  base::Result<std::vector<Metadata>> ScanDirRange(std::string_view dir) const;
  base::Result<std::vector<NamePointer>> ScanNameBucket(uint32_t bucket) const;

  // Pages: the first Limit live matching records in path-key order strictly
  // after AfterPath.
  base::Result<std::vector<Metadata>> PrefixPage(std::string_view query,
                                                 const SearchOptions& o) const;
  base::Result<std::vector<Metadata>> ContainsPage(
      std::string_view query, const SearchOptions& o) const;
  // Matches the stem, or else the stem followed by its extension.
  base::Result<std::vector<Metadata>> RegexPage(std::string_view query,
                                                const SearchOptions& o) const;
  // Records whose extension is exactly the normalised Extension (an empty
  // one selects records without an extension).
  base::Result<std::vector<Metadata>> ExtensionPage(
      const SearchOptions& o) const;
  base::Result<std::vector<Metadata>> Prefix(std::string_view query,
                                             std::string_view extension) const;
  base::Result<std::vector<Metadata>> Contains(
      std::string_view query, std::string_view extension) const;
  base::Result<std::vector<Metadata>> Regex(std::string_view query,
                                            std::string_view extension) const;
  base::Result<std::vector<Metadata>> Extension(
      std::string_view extension) const;

  // Sources: the name families choose their paths when built (at most Limit
  // of them, the least path keys) and fetch records as they hand out.
  base::Result<SearchSourcePtr> PrefixSource(std::string_view query,
                                             const SearchOptions& o) const;
  base::Result<SearchSourcePtr> ContainsSource(std::string_view query,
                                               const SearchOptions& o) const;
  base::Result<SearchSourcePtr> RegexSource(std::string_view query,
                                            const SearchOptions& o) const;
  // Scans the path keys; an empty Extension yields every live record.
  base::Result<SearchSourcePtr> ExtensionSource(const SearchOptions& o) const;

  // Newest first. Timeline takes only "modtime"; TimelineSource also takes
  // the empty category as "modtime".
  base::Result<std::vector<Metadata>> Timeline(std::string_view category,
                                               const TimelineOptions& o) const;
  base::Result<TimelineSourcePtr> TimelineSource(
      std::string_view category, const TimelineOptions& o) const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- records and keys ----

base::Result<Metadata> NormalizeMetadata(const Metadata& m);
base::Result<std::string> EncodeMetadata(const Metadata& m);
base::Result<Metadata> DecodeMetadata(std::string_view json);

std::string NormalizeStem(std::string_view stem);
std::string NormalizeExtension(std::string_view ext);
// Unpadded base64url of the normalised extension ("" for none).
std::string ExtensionID(std::string_view ext);
// The bucket of a stem after trimming white space.
uint32_t BucketForStem(std::string_view stem);

std::string PathKey(std::string_view path);
std::string NameKey(uint32_t bucket, std::string_view stem,
                    std::string_view extension, std::string_view path);
std::string NameKeyForMetadata(const Metadata& m);
std::optional<NamePointer> DecodeNameKey(std::string_view key);
// [begin, end) of one bucket's name keys.
std::pair<std::string, std::string> NameBucketRange(uint32_t bucket);
std::string TimeKey(std::string_view category, uint64_t mod_time,
                    std::string_view path);
struct DecodedTimeKey {
  std::string category;
  uint64_t time = 0;
  std::string path;
};
std::optional<DecodedTimeKey> DecodeTimeKey(std::string_view key);

}  // namespace zodoriduvi::hot

#endif  // TESSARINE_ZODORIDUVI_HOT_HOT_H_
