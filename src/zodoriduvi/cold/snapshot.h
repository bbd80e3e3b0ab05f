// The first-format cold snapshot: a flat directory of binary files that
// nothing in the system writes any more, read whole into memory, validated
// and kept as one immutable Snapshot.
//
// Files (all little-endian; every one but a header-less sname.bin opens with
// the 24-byte cold header, version 2, magic compared with its zero fill
// removed):
//   item.bin          "FSITM2" 32-byte item records, in path order
//   name.bin          "FSNAM2" name records: parent offset + 1 (varint),
//                     item index (varint), name bytes, one zero byte
//   sname.bin         "FSSNM2" or no header: stem records, each NUL-ended
//   sname.bucket.bin  "FSBKT2" 8 bucket ranges of the stem text
//   sname.item.bin    "FSIM2"  extension table, then (item, ext id) per stem
//   sname.block.bin   "FSBLK2" 48-byte block ranges with extension summaries
//   sname.bloom.bin   "FSBLM2" optional 2048-bit trigram filter per block
//   time.bin          "FSTIM2" timeline categories and (time, item) records
//   space.topfile.bin "FSTOP2" optional largest files
//   space.dirsize.bin "FSDIR2" optional recursive directory sizes
//
// An item's path is "/" followed by the names of its chain joined with no
// separator: names carry their own "/" (a directory's ends with one). A
// name that could climb or split a path ("", ".", "..", or one holding a "/"
// before its trailing one) fails the open, so a crafted name.bin cannot make
// a path outside the library.
//
// Every failure of the open is returned with its text; one bad record fails
// the whole open. After OpenSnapshot returns, the snapshot is only read, so
// any number of callers may query it at once.
#ifndef TESSARINE_ZODORIDUVI_COLD_SNAPSHOT_H_
#define TESSARINE_ZODORIDUVI_COLD_SNAPSHOT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/codec/codec.h"
#include "zodoriduvi/cold/item_records.h"
#include "zodoriduvi/cold/records.h"
#include "zodoriduvi/cold/sname.h"
#include "zodoriduvi/ids.h"

namespace zodoriduvi::cold {

// File names and magics.
inline constexpr const char* kItemFile = "item.bin";
inline constexpr const char* kNameFile = "name.bin";
inline constexpr const char* kSNameFile = "sname.bin";
inline constexpr const char* kSNameBucketFile = "sname.bucket.bin";
inline constexpr const char* kSNameItemFile = "sname.item.bin";
inline constexpr const char* kSNameBlockFile = "sname.block.bin";
inline constexpr const char* kSNameBloomFile = "sname.bloom.bin";
inline constexpr const char* kTimeFile = "time.bin";
inline constexpr const char* kSpaceTopFile = "space.topfile.bin";
inline constexpr const char* kSpaceDirSizeFile = "space.dirsize.bin";
inline constexpr std::string_view kItemMagic = "FSITM2";
inline constexpr std::string_view kNameMagic = "FSNAM2";
inline constexpr std::string_view kSNameMagic = "FSSNM2";
inline constexpr std::string_view kSNameBucketMagic = "FSBKT2";
inline constexpr std::string_view kSNameItemMagic = "FSIM2";
inline constexpr std::string_view kSNameBlockMagic = "FSBLK2";
inline constexpr std::string_view kSNameBloomMagic = "FSBLM2";
inline constexpr std::string_view kTimeMagic = "FSTIM2";
inline constexpr std::string_view kSpaceTopMagic = "FSTOP2";
inline constexpr std::string_view kSpaceDirSizeMagic = "FSDIR2";
inline constexpr uint32_t kFileVersion = 2;
inline constexpr uint32_t kItemRecordSize = 32;
inline constexpr uint32_t kTimeRecordSize = 16;
inline constexpr uint32_t kSpaceRecordSize = 16;
inline constexpr const char* kDefaultTimeCategory = "modtime";

// The stream of a first-format cold timeline, newest first.
class TimelineCandidateSource {
 public:
  virtual ~TimelineCandidateSource() = default;
  // Fills *out and answers true, or answers false once exhausted.
  virtual base::Result<bool> Next(TimelineCandidate* out) = 0;
};

// One answer of a cold name search.
struct SNameCandidate {
  uint64_t record_id = 0;   // stem record number
  uint64_t item_index = 0;  // item order is path order
  std::string path;         // result path
  std::string stem;         // lower case
  std::string extension;    // from the extension table, or empty
  bool operator==(const SNameCandidate&) const = default;
};

// A stream of cold name candidates. It holds memory and a reference to its
// snapshot, which must stay open while the source is used.
class SNameCandidateSource {
 public:
  virtual ~SNameCandidateSource() = default;
  virtual base::Result<bool> Next(SNameCandidate* out) = 0;
  // The counters of a path-ordered source; nullptr for other sources.
  virtual const SNamePathSourceStats* PathStats() const { return nullptr; }
};
using SNameCandidateSourcePtr = std::unique_ptr<SNameCandidateSource>;

class Snapshot {
 public:
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const LibraryID& LibraryId() const { return library_id_; }
  Generation GetGeneration() const { return generation_; }
  const std::string& Dir() const { return dir_; }
  // Items, deleted ones included.
  uint64_t Count() const { return items_.size(); }

  base::Result<codec::ItemRecord> Item(uint64_t index) const;
  base::Result<std::string> Path(uint64_t index) const;
  // {library, generation, "cold", decimal index}.
  base::Result<GlobalItemID> GlobalID(uint64_t index) const;
  // True when the deleted marks hide the item.
  bool Hidden(uint64_t index, std::string_view path) const;

  // Direct children of dir in path order, hidden items left out; a listed
  // directory with a directory-size record carries that size. Never fails.
  std::vector<DirEntry> ListDir(std::string_view dir) const;
  SnapshotStats Stats() const;
  base::Result<cold::CleanupView> CleanupView(
      std::string_view dir, const CleanupQueryOptions& options) const;
  // An empty category means "modtime".
  base::Result<std::unique_ptr<TimelineCandidateSource>>
  NewTimelineCandidateSource(std::string_view category,
                             const TimelineQueryOptions& options) const;
  base::Result<std::vector<TimelineCandidate>> TimelineCandidates(
      std::string_view category, const TimelineQueryOptions& options) const;

  // ---- name searches ----
  // Materialised: the whole answer in item order (path order).
  base::Result<std::vector<SNameCandidate>> PrefixCandidates(
      std::string_view query, const SNameQueryOptions& options) const;
  base::Result<std::vector<SNameCandidate>> ContainsCandidates(
      std::string_view query, const SNameQueryOptions& options) const;
  // Matches the stem alone.
  base::Result<std::vector<SNameCandidate>> RegexCandidates(
      std::string_view query, const SNameQueryOptions& options) const;
  base::Result<std::vector<SNameCandidate>> ExtensionCandidates(
      std::string_view extension, const SNameQueryOptions& options) const;
  // Streaming: in the order in which the planned ranges hold the records.
  // The regex source also accepts a stem followed by its extension.
  base::Result<SNameCandidateSourcePtr> NewPrefixCandidateSource(
      std::string_view query, const SNameQueryOptions& options) const;
  base::Result<SNameCandidateSourcePtr> NewContainsCandidateSource(
      std::string_view query, const SNameQueryOptions& options) const;
  base::Result<SNameCandidateSourcePtr> NewRegexCandidateSource(
      std::string_view query, const SNameQueryOptions& options) const;
  base::Result<SNameCandidateSourcePtr> NewExtensionCandidateSource(
      std::string_view extension, const SNameQueryOptions& options) const;
  // Path-ordered: the streaming source drained when built, of which the
  // Limit least candidates in path order after AfterPath are handed out.
  // The source's PathStats is never null.
  base::Result<SNameCandidateSourcePtr> PathOrderedPrefixCandidateSource(
      std::string_view query, const SNameQueryOptions& options) const;
  base::Result<SNameCandidateSourcePtr> PathOrderedContainsCandidateSource(
      std::string_view query, const SNameQueryOptions& options) const;
  base::Result<SNameCandidateSourcePtr> PathOrderedRegexCandidateSource(
      std::string_view query, const SNameQueryOptions& options) const;
  base::Result<SNameCandidateSourcePtr> PathOrderedExtensionCandidateSource(
      std::string_view extension, const SNameQueryOptions& options) const;

  // The planner's answer for a query (planning never fails).
  SNamePlan PlanSNameQuery(SNameQueryKind kind, std::string_view query,
                           const SNameQueryOptions& options) const;
  // The id of a normalised extension in the extension table.
  std::optional<uint32_t> SNameExtensionID(std::string_view extension) const;
  const SNameIndex& sname() const { return sname_; }

 private:
  friend base::Result<std::unique_ptr<Snapshot>> OpenSnapshot(
      const std::string& dir, const LibraryID& library_id,
      Generation generation, bool skip_space);
  friend class SNameSearch;
  friend class TimelineStream;

  struct TimeCategory {
    std::string category;
    uint64_t record_start = 0;
    uint64_t record_count = 0;
  };
  struct TimeRecord {
    uint64_t time_key = 0;
    uint64_t item_index = 0;
  };
  struct TopFileRecord {
    uint64_t size = 0;
    uint32_t item_index = 0;
    uint32_t reserved = 0;
  };

  Snapshot() = default;
  base::Error ReadItems();
  base::Error ReadNames();
  base::Result<std::string> PathForNameOffset(uint64_t offset);
  base::Error BuildPaths();
  void BuildDeletedFilter();
  base::Error ValidateLinks() const;
  base::Error LoadSNameIndex();
  base::Error LoadTimeIndex();
  base::Error LoadSpaceTopFiles();
  base::Error LoadSpaceDirSizes();

  std::string dir_;
  LibraryID library_id_;
  Generation generation_ = 0;
  std::vector<codec::ItemRecord> items_;
  // Name records by their offset in name.bin, in file order.
  std::vector<std::pair<uint64_t, codec::NameRecord>> names_;
  std::vector<std::string> paths_;
  std::unordered_map<uint64_t, std::string> path_cache_;
  // The deleted filter.
  std::unordered_set<uint64_t> deleted_files_;
  std::vector<std::string> deleted_dirs_;  // sorted, none inside another
  bool has_hidden_ = false;
  SNameIndex sname_;
  std::vector<TimeCategory> time_categories_;
  std::vector<TimeRecord> time_records_;
  std::vector<TopFileRecord> top_files_;
  std::unordered_map<uint64_t, uint64_t> dir_sizes_;
};

// Opens the snapshot in dir; skip_space leaves out the top-file and
// directory-size indexes. Fails with "missing library id" / "missing
// generation" first, then with the first damage found.
base::Result<std::unique_ptr<Snapshot>> OpenSnapshot(
    const std::string& dir, const LibraryID& library_id, Generation generation,
    bool skip_space = false);

}  // namespace zodoriduvi::cold

#endif  // TESSARINE_ZODORIDUVI_COLD_SNAPSHOT_H_
