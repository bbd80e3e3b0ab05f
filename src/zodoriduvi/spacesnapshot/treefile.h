// The tree file (tree.db) of one generation: bucket schema, the 101-byte
// node record, node identifiers, the order key, format keys and the
// consistency checks. Every operation runs inside the caller's transaction
// and keeps no state.
//
// Node ids are unsigned 64-bit numbers drawn from the `nodes` bucket's
// sequence and written everywhere as 8 bytes big-endian; here they travel as
// those 8 bytes. All multi-byte integers inside the node record are
// little-endian; all integers in keys are big-endian.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TREEFILE_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TREEFILE_H_

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "internal/bucketstore/bucketstore.h"
#include "zodoriduvi/spacesnapshot/records.h"

namespace zodoriduvi::spacesnapshot {

namespace bs = ::internal::bucketstore;

inline constexpr std::string_view kNodes = "nodes";
inline constexpr std::string_view kChildren = "children";
inline constexpr std::string_view kOrder = "order";
inline constexpr std::string_view kInodePaths = "inode-paths";
inline constexpr std::string_view kInodes = "inodes";
inline constexpr std::string_view kChildSize = "child-size";
inline constexpr std::string_view kChildLogical = "child-logical";
inline constexpr std::string_view kChildCount = "child-count";
inline constexpr std::string_view kChildTime = "child-time";
inline constexpr std::string_view kTopAttributed = "top-attributed";
inline constexpr std::string_view kTopLogical = "top-logical";
inline constexpr std::string_view kPaths = "paths";
inline constexpr std::string_view kNames = "names";
inline constexpr std::string_view kCapacityFormat = "capacity-format";
inline constexpr std::string_view kPathRanks = "path-ranks";
inline constexpr std::string_view kPendingIndex = "pending-index";
inline constexpr std::string_view kDirtyDirs = "dirty-dirs";
inline constexpr std::string_view kAffected = "affected";

// Created by initialization and required by validation, in this order; a
// full finalize recreates the list from its fifth member on.
inline constexpr std::array<std::string_view, 11> kCoreBuckets = {
    kNodes,     kChildren,      kOrder,        kInodePaths,
    kInodes,    kChildSize,     kChildLogical, kChildCount,
    kChildTime, kTopAttributed, kTopLogical};

// Every bucket of a fresh tree file, in the order InitializeCompact
// creates them: the core ones, then the paged and format buckets.
inline constexpr auto kInitialBuckets = [] {
  std::array<std::string_view, kCoreBuckets.size() + 4> all{};
  size_t i = 0;
  for (std::string_view b : kCoreBuckets) all[i++] = b;
  for (std::string_view b : {kPaths, kNames, kCapacityFormat, kPathRanks}) {
    all[i++] = b;
  }
  return all;
}();

inline constexpr size_t kNodeRecordSize = 101;
inline constexpr size_t kPathsValueSize = 109;  // id + record

// Fill percent of the path and node buckets (kept for the interface: the
// store packs its own pages).
inline constexpr double kFillPercent = 0.95;

std::string BE64(uint64_t v);
// The first 8 bytes of b, big-endian (inline: ids and ranks are read this
// way for every row the copies and the index builds go through).
inline uint64_t ReadBE64(std::string_view b) {
  uint64_t v;
  std::memcpy(&v, b.data(), 8);
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  return v;
}
// BE64 into the 8 bytes at p.
inline void PutBE64(char* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  std::memcpy(p, &v, 8);
}
// A little-endian 64-bit field of a node record (inline: read per row on
// the index build's and the copies' hot paths).
inline uint64_t ReadLE64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}
// The 16-byte inode key: device then inode, big-endian.
std::string InodeKey(uint64_t device, uint64_t inode);
// InodeKey written over *out, whose buffer is kept: the recorder's key of
// each file's `inode-paths` row then costs no allocation.
void InodeKeyTo(uint64_t device, uint64_t inode, std::string* out);

std::string EncodeNode(const Node& n);
// EncodeNode into `out`, reusing its capacity.
void EncodeNodeTo(const Node& n, std::string* out);
// kErrCorrupt unless the record is exactly 101 bytes.
base::Result<Node> DecodeNode(std::string path, std::string_view record);
// The `nodes` value: record, parent id, path.
std::string EncodeCompactNode(std::string_view parent_id, const Node& n);
// kErrCorrupt unless the value is 109 bytes plus the path and ends with it.
base::Result<Node> DecodeCompactNode(std::string path, std::string_view value);

// Order key of a path: per component a kind character ("5" inner, "3" a
// directory's last, "1" a file's last), the bytes in lowercase hex, "!".
std::string OrderKey(std::string_view path, bool directory);
// OrderKey into the caller's buffer (its capacity reused).
void OrderKeyTo(std::string_view path, bool directory, std::string* out);

// The parent path ("" for a top-level entry) and the base name.
std::string_view ParentPath(std::string_view path);
std::string_view BaseName(std::string_view path);

// Creates the core buckets, `paths`, `names`, `capacity-format` and
// `path-ranks` where missing and stores version 2.
base::Error InitializeCompact(bs::Tx& tx);
// 2 when "version" holds exactly 0x02, else 0.
int StorageVersion(bs::Tx& tx);
// kErrRebuildRequired without `capacity-format`, kErrCorrupt when the
// version is not 2.
base::Error ValidateFormat(bs::Tx& tx);
// Wraps a rebuild-required failure with the advice naming the snapshot;
// passes any other failure unchanged.
base::Error FormatError(const base::Error& err, std::string_view name);

// "%w: entry %q" around kErrEntryNotFound.
base::Error EntryNotFound(std::string_view path);

// The node id of a stored path.
base::Result<std::string> CompactRef(bs::Tx& tx, std::string_view path);
struct Ref {
  std::string id;
  std::string parent_id;
  // The id was drawn from the sequence by this call.
  bool created = false;
  // With a record given, for a path stored before: the record its `paths`
  // entry held until this call.
  std::string old_record;
};
// The node id of the path, storing it (and missing ancestors, outermost
// first) when needed; writes `record` into `paths` when given.
base::Result<Ref> EnsureCompactRef(bs::Tx& tx, std::string_view path,
                                   bool directory, const std::string* record);
base::Result<Node> GetNodeCompact(bs::Tx& tx, std::string_view path);
base::Result<Node> GetReferencedNode(bs::Tx& tx, std::string_view id);
// The node a `nodes` value holds (its record, then its path); kErrCorrupt
// when the value is too short.
base::Result<Node> DecodeNodesValue(std::string_view value);
base::Result<std::string> CompactChildKey(bs::Tx& tx, const Node& n);
base::Error PutNodeCompact(bs::Tx& tx, const Node& n);

// What a build's putter keeps from one transaction to the next so that it
// need not read `paths` while that bucket is staged. A scan reports the
// root first, every other entry after its directory, the entries of one
// directory in name order (byte order; other directories' entries may come
// between them) or in walk order (its non-directories by name, then its
// subdirectories by name), and each directory once more when it has
// finished it. So an entry of a directory stored and not reported again is
// new when it is named after the entries put in that directory so far, or
// when it is a subdirectory named after the subdirectories put in it so far
// and like none of the files put in it (told by a hash of each file's
// name: a name that only shares a hash counts as put, which merely breaks
// the frontier); a directory reported again is one stored and not reported
// again yet. A record that fits none of these (or too many directories
// waiting for their second report) breaks the frontier: its put fails with
// kErrFrontierBroken, and the caller rolls the transaction back, ends the
// staging of `paths` (bs::DB::Unstage(kPaths)) and puts that record and
// the rest without the frontier.
struct PathFrontier {
  struct Dir {
    std::string id;
    std::string parent_id;
    bool has_entries = false;
    bool has_dirs = false;
    std::string last_name;  // the greatest name put in it
    std::string last_dir;   // the greatest subdirectory name put in it
    // Hashes of the names of the non-directories put in it, sorted when
    // `sorted`.
    std::vector<uint64_t> file_hashes;
    bool sorted = true;
  };
  // The directories stored and not reported again, by path.
  std::unordered_map<std::string, Dir> dirs;
  size_t dir_bytes = 0;  // of their paths and last names
  bool started = false;  // the root is stored
  // The directory of the last entry put, when it is in `dirs`.
  Dir* current = nullptr;
  std::string current_path;
  bool broken = false;
  // Whether the file is in incremental mode, as the first putter found it:
  // recording never changes it, and each look-up costs the transaction a
  // trip to the store's catalogue.
  std::optional<bool> incremental;
};
// The most bytes of the directories waiting for their second report.
inline constexpr size_t kFrontierDirBytes = 8u << 20;
inline constexpr base::Sentinel kErrFrontierBroken{
    "recorded paths left the walk order"};

// Puts nodes one after another inside one write transaction, leaving
// exactly what PutNodeCompact would leave for each in turn, with its
// buffers and buckets reused from node to node. Outside incremental mode it
// never reads `nodes`: a stored node's old facts come from its `paths`
// record, which equals its `nodes` record (or, for an ancestor stored on
// the way and never put, is all zero: its old entries are then looked for
// under device and inode 0 and not found), so `nodes` may be staged
// (bs::DB::Stage). Given a frontier while `paths` is staged, it reads no
// bucket at all and takes ids from the frontier. In incremental mode each
// put is PutNodeCompact.
class NodePutter {
 public:
  explicit NodePutter(bs::Tx& tx, PathFrontier* frontier = nullptr)
      : tx_(tx), frontier_(frontier) {}
  base::Error Put(const Node& n);
  // The node id (8 bytes) of the node put last.
  std::string_view id() const { return id_; }

 private:
  base::Error Init();
  // Stores the path of a node, its parent found in the frontier; `base`
  // is the path's base name.
  base::Error PlaceInWalkOrder(const Node& n, std::string_view base);

  bs::Tx& tx_;
  PathFrontier* frontier_;
  bool ready_ = false;
  // The node put last is a directory reported again (PlaceInWalkOrder).
  bool again_ = false;
  bool incremental_ = false;
  bs::Bucket* paths_ = nullptr;
  bs::Bucket* names_ = nullptr;
  bs::Bucket* nodes_ = nullptr;
  bs::Bucket* children_ = nullptr;
  bs::Bucket* order_ = nullptr;
  bs::Bucket* inode_paths_ = nullptr;
  std::string id_;
  std::string parent_id_;
  std::string record_;
  std::string key_;
  std::string parent_key_;
  std::string parent_value_;
  // parent_value_ holds the stored value of this parent path.
  bool parent_known_ = false;
  std::string known_parent_key_;
  std::string value_;
  std::string aux_;
};

// Rewrites the numbers of a stored node; path, kind, device, inode and link
// count must be those stored.
base::Error PutMetadata(bs::Tx& tx, const Node& n);
// Removes one stored node and its entries (not its descendants).
base::Error DeleteNodeCompact(bs::Tx& tx, const Node& n);
// The consistency checks, in one read transaction.
base::Error ValidateDB(bs::DB& db);

// Opens a tree file: writable for a build (no sync at commit: one Sync
// before publication, and none of its directory when created: the build
// syncs it later), read-only for readers; 0600, 1 s lock wait. `env`
// carries the file's creation and Sync; a writable file tells `on_write`
// the size of every write into it (and into its staging files).
// A writable open that creates the file makes `new_buckets` in it at once
// (bs::Options::new_file_buckets).
base::Result<std::unique_ptr<bs::DB>> OpenTreeFile(
    const std::string& path, bool read_only,
    base::Env* env = base::DefaultEnv(),
    std::function<void(uint64_t)> on_write = {},
    std::vector<std::string> new_buckets = {});

// A table load that gives up early because another table failed.
inline constexpr base::Sentinel kErrLoadGivenUp{
    "table load given up beside a failure", base::Category::kUnavailable};

// Fills the tables of `loaders` (from DB::LoadAll) side by side on up to
// `workers` threads, each taking the next table until none is left (on this
// thread, one after another, when no thread can be had). Each thread gets
// its own table loader from `make`, which keeps what it reuses from table
// to table, and finishes each table its loader leaves without error. Once a
// table failed, or the build's checkpoint (taken on this thread as each
// table ends) stopped it, `*failed` is set and loaders still running should
// return early, with kErrLoadGivenUp or nil. Every loader ends here, the
// unfinished ones given up. The first failure in table order is returned,
// else the checkpoint's.
using TableLoad = std::function<base::Error(size_t table, bs::Loader&)>;
base::Error FillSideBySide(const base::Context& ctx,
                           std::vector<std::unique_ptr<bs::Loader>>* loaders,
                           unsigned workers, std::atomic<bool>* failed,
                           const std::function<TableLoad()>& make);

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TREEFILE_H_
