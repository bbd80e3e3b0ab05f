/*
 * Answers queries on one generation of a snapshot, or on the draft of a stopped build: a single
 * node, a sorted page of children or of the largest entries, or a nested tree. Opening takes a
 * read lock on the snapshot, checks the manifest and the tree file, and hands lock and database to
 * the Reader, which keeps them until Close. A query resolves its directory through Scope, reads
 * nodes in a database view and decorates them with display fields. Page cursors are tied to the
 * generation and the query that made them.
 */
#include "zodoriduvi/spacesnapshot/reader.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/spacesnapshot/topwalk.h"

namespace zodoriduvi::spacesnapshot {

namespace {

// The cause keeps the error matching kErrInvalidRequest while the message gains the detail.
base::Error InvalidRequest(std::string_view detail) {
  return base::WithCause(
      kErrInvalidRequest.Message() + ": " + std::string(detail),
      kErrInvalidRequest);
}

disk::Disk DisplayDisk(const base::JsonValue& v);

}  // namespace

// ---- opening ----

Reader::Reader(std::unique_ptr<bs::DB> db, clistore::Lock pin, Manifest m)
    : manifest_(std::move(m)), db_(std::move(db)), pin_(std::move(pin)) {
  // Without an accounting root in the disk record there is no display mapping, and Decorate shows
  // the plain joined path.
  if (!MemberString(manifest_.disk, "accountingRoot").empty()) {
    display_disk_ = DisplayDisk(manifest_.disk);
  }
}

Reader::~Reader() { base::IgnoreError(Close()); }

// The exchange lets one caller do the work; later calls, the destructor's among them, return no
// error. The database closes before the lock is released, so whoever waits for the lock does not
// find the tree file still open here.
base::Error Reader::Close() {
  if (closed_.exchange(true)) return {};
  base::Error a, b;
  if (db_) a = db_->Close();
  b = pin_.Close();
  return base::Join({a, b});
}

namespace {

// Opens a tree file and checks either the whole database or its format alone. A database that
// fails the check is closed before the error, which carries the snapshot's name, is returned.
base::Result<std::unique_ptr<bs::DB>> OpenChecked(const std::string& path,
                                                  std::string_view name,
                                                  bool full_checks) {
  base::Result<std::unique_ptr<bs::DB>> db = OpenTreeFile(path, true);
  if (!db) return db;
  base::Error err;
  if (full_checks) {
    err = ValidateDB(**db);
  } else {
    err = (*db)->View([](bs::Tx& tx) { return ValidateFormat(tx); });
  }
  if (err) {
    base::IgnoreError((*db)->Close());
    return base::Fail(FormatError(err, name));
  }
  return db;
}

}  // namespace

// Generation 0 asks for the current one. The lock is taken before any manifest is read, so a
// reclaim that needs it cannot come between choosing a generation and opening its tree.
base::Result<std::unique_ptr<Reader>> NewReader(const Store& store,
                                                const base::Context& ctx,
                                                std::string_view name,
                                                uint64_t generation) {
  if (base::Error err = ValidateName(name)) return base::Fail(err);
  std::string dir = store.Dir(name);
  base::Result<clistore::Lock> pin =
      clistore::ReadLockFile(ctx, dir + "/life.lock", {});
  if (!pin) return base::Fail(pin.error());
  // The store's lifetime is checked once, with the current manifest's
  // read, before an older generation's manifest is read.
  base::Result<Manifest> m = store.Current(name);
  if (!m) return base::Fail(m.error());
  if (generation != 0 && generation != m->generation) {
    Manifest older;
    // An older generation whose manifest cannot be read, for whatever reason, is reported as
    // changed, which tells the caller to start again from the current one.
    if (ReadJSON(store.GenerationDir(name, generation) + "/manifest.json",
                 &older)) {
      return base::Fail(kErrChanged);
    }
    m = std::move(older);
  }
  // The manifest must describe what was asked for: the right snapshot, a nonzero generation and,
  // when one was named, that very number.
  if (m->id != SnapshotID(name) || m->generation == 0 || m->name != name ||
      m->schema_version != 1 ||
      (generation != 0 && m->generation != generation)) {
    return base::Fail(kErrCorrupt);
  }
  base::Result<std::unique_ptr<bs::DB>> db = OpenChecked(
      store.GenerationDir(name, m->generation) + "/tree.db", name, true);
  if (!db) return base::Fail(db.error());
  std::unique_ptr<Reader> r(
      new Reader(std::move(*db), std::move(*pin), std::move(*m)));
  // The root node is kept in memory so that Detail can answer for the root without a view and
  // UseSubtreeWalk has the snapshot's totals.
  base::Error err = r->db_->View([&](bs::Tx& tx) -> base::Error {
    base::Result<Node> root = GetNodeCompact(tx, "");
    if (!root) return root.error();
    r->root_node_ = std::move(*root);
    return {};
  });
  if (err) return base::Fail(err);  // the reader's destructor closes both
  return r;
}

// Opens the partial tree left by the last job. The tree gets the format check alone, and no root
// node is cached, so Detail on the root goes to the database.
base::Result<std::unique_ptr<Reader>> NewDraftReader(const Store& store,
                                                     const base::Context& ctx,
                                                     std::string_view name) {
  if (base::Error err = ValidateName(name)) return base::Fail(err);
  std::string dir = store.Dir(name);
  base::Result<clistore::Lock> pin =
      clistore::ReadLockFile(ctx, dir + "/life.lock", {});
  if (!pin) return base::Fail(pin.error());
  Job job;
  if (base::Error err = ReadJSON(dir + "/last-job.json", &job)) {
    return base::Fail(err);
  }
  // A running job still owns its draft. The name must start with "staging-" and hold no slash, so
  // the path built from it is a direct child of the snapshot's directory.
  if (job.state == "running" || job.draft.empty() ||
      job.draft.rfind("staging-", 0) != 0 ||
      job.draft.find('/') != std::string::npos) {
    return base::Fail(kErrIncomplete);
  }
  Manifest m;
  std::string draft = dir + "/" + job.draft;
  if (base::Error err = ReadJSON(draft + "/manifest.json", &m)) {
    return base::Fail(err);
  }
  // A manifest marked complete is no draft and is refused here.
  if (m.id != SnapshotID(name) || m.name != name || m.complete) {
    return base::Fail(kErrCorrupt);
  }
  base::Result<std::unique_ptr<bs::DB>> db =
      OpenChecked(draft + "/tree.db", name, false);
  if (!db) return base::Fail(db.error());
  std::unique_ptr<Reader> r(
      new Reader(std::move(*db), std::move(*pin), std::move(m)));
  r->draft_ = true;
  return r;
}

// ---- queries ----

base::Result<std::string> NormalizeDir(std::string_view dir) {
  // The root is written as an empty path, which is also its key in the tree, so "." is folded into
  // it.
  if (dir.empty() || dir == ".") return std::string();
  if (!IsScopePath(dir)) return base::Fail(kErrInvalidRequest);
  // The check runs again on the cleaned text, since that is the form used for lookups.
  std::string cleaned = base::PathClean(dir);
  if (!IsScopePath(cleaned)) return base::Fail(kErrInvalidRequest);
  return cleaned;
}

// Reverses the path_id that Decorate writes: "YS9i" decodes to "a/b", and an empty id to the root.
// A NUL byte cannot occur in a file path, so such an id is refused.
base::Result<std::string> DecodePathID(std::string_view id) {
  base::Result<std::string> raw = base::Base64RawURLDecode(id);
  if (!raw || raw->find('\0') != std::string::npos) {
    return base::Fail(kErrInvalidRequest);
  }
  return NormalizeDir(*raw);
}

// An incomplete generation that was published has a nonzero number and is not a draft view, so it
// keeps Top and the other sort orders.
bool Reader::DraftView() const {
  return !manifest_.complete && (draft_ || manifest_.generation == 0);
}

// Turns the query's directory into a path relative to the snapshot root. The "storage" view takes
// it as it is; on an overlay disk the "system" view puts the search root in front. With root /data
// and search root /data/vm/fs, the directory "etc" becomes "vm/fs/etc".
base::Result<std::string> Reader::Scope(const Query& q) const {
  base::Result<std::string> dir = NormalizeDir(q.dir);
  if (!dir) return dir;
  if (q.view.empty() || q.view == "storage") return dir;
  if (q.view != "system") return base::Fail(kErrInvalidRequest);
  if (!MemberBool(manifest_.disk, "overlay")) return dir;
  std::string search_root = MemberString(manifest_.disk, "searchRoot");
  // The system view needs a search root inside the scanned tree; elsewhere there are no nodes to
  // show for it.
  if (!MemberBool(manifest_.disk, "backingAccessible") ||
      !base::PathWithin(manifest_.root, search_root)) {
    return base::Fail(disk::kErrDiscoveryUnsupported);
  }
  base::Result<std::string> rel = base::PathRel(manifest_.root, search_root);
  if (!rel) return base::Fail(disk::kErrDiscoveryUnsupported);
  std::string base_rel = *rel == "." ? "" : *rel;
  // Either part may be empty, so the slash is added just when both are there.
  std::string joined = base_rel.empty() ? *dir
                       : dir->empty()   ? base_rel
                                        : base_rel + "/" + *dir;
  std::string cleaned = base::PathClean(joined);
  return cleaned == "." ? std::string() : cleaned;
}

namespace {

// The disk record of a manifest, as far as the display mapping reads it.
disk::Disk DisplayDisk(const base::JsonValue& v) {
  disk::Disk d;
  d.root = MemberString(v, "accountingRoot");
  d.search_root = MemberString(v, "searchRoot");
  d.display_root = MemberString(v, "displayRoot");
  // Absent and empty differ: without an array visible_mounts stays unset, while an empty array
  // gives an empty list. Elements that are not strings are skipped.
  if (const base::JsonValue* m = Member(v, "visibleMounts");
      m != nullptr && m->kind() == base::JsonValue::Kind::kArray) {
    d.visible_mounts.emplace();
    for (const base::JsonValue& e : m->elements()) {
      if (e.kind() == base::JsonValue::Kind::kString) {
        d.visible_mounts->push_back(e.text());
      }
    }
  }
  return d;
}

}  // namespace

// Fills in the fields that depend on this reader. path_id encodes the stored path and not the
// displayed one, so decoding it gives a path the "storage" view can look up.
void Reader::Decorate(Node* n) const {
  if (DraftView() && n->directory) n->complete = false;
  n->path_id = base::Base64RawURLEncode(n->path);
  std::string joined = n->path.empty()
                           ? manifest_.root
                           : base::PathJoin({manifest_.root, n->path});
  // A joined path is clean, and a clean path below the search root maps to
  // itself when the disk shows its search root as it is.
  if (display_disk_ && (n->path.empty() || display_disk_->display_root !=
                                               display_disk_->search_root)) {
    joined = display_disk_->Display(joined);
  }
  n->display_path = std::move(joined);
}

base::Result<Node> Reader::Detail(const Query& q) const {
  base::Result<std::string> path = Scope(q);
  if (!path) return base::Fail(path.error());
  // The cached root is copied because Decorate changes the node. Once the reader is closed the
  // copy is passed over and the query goes to the database.
  if (path->empty() && root_node_ && !closed_.load()) {
    Node n = *root_node_;
    Decorate(&n);
    return n;
  }
  Node out;
  base::Error err = db_->View([&](bs::Tx& tx) -> base::Error {
    base::Result<Node> n = GetNodeCompact(tx, *path);
    if (!n) return n.error();
    out = std::move(*n);
    return {};
  });
  if (err) return base::Fail(err);
  Decorate(&out);
  return out;
}

namespace {

// The query's options after defaults and checks; later code compares these strings without
// handling empty or unknown values.
struct Normalized {
  int64_t limit;
  std::string metric, sort, kind;
};

// A limit of 0 becomes 100, and other values must lie from 1 to 1000. "allocated" is folded into
// "attributed" here, before hashing, so a cursor made under one name works under the other.
base::Result<Normalized> Normalize(const Query& q) {
  Normalized n{q.limit == 0 ? 100 : q.limit, q.metric, q.sort, q.kind};
  if (n.limit < 1 || n.limit > 1000) return base::Fail(kErrInvalidRequest);
  if (n.metric.empty() || n.metric == "allocated") n.metric = "attributed";
  if (n.metric != "attributed" && n.metric != "logical") {
    return base::Fail(kErrInvalidRequest);
  }
  if (n.sort.empty()) n.sort = "size";
  if (n.sort != "size" && n.sort != "name" && n.sort != "time" &&
      n.sort != "count") {
    return base::Fail(kErrInvalidRequest);
  }
  if (n.kind.empty()) n.kind = "all";
  if (n.kind != "all" && n.kind != "files" && n.kind != "directories") {
    return base::Fail(kErrInvalidRequest);
  }
  return n;
}

// Ties a cursor to its query. The limit is left out, so the page size may change between pages.
// The directory goes in as the caller wrote it, so "" and "." hash differently although both mean
// the root. A JSON array keeps neighbouring fields from running together.
std::string QueryHash(bool top, const Query& q, const Normalized& n) {
  std::string text;
  base::JsonWriter w(&text);
  w.BeginArray();
  w.String(q.dir);
  w.String(q.view);
  w.String(n.metric);
  w.String(n.sort);
  w.String(n.kind);
  w.Bool(top);
  w.EndArray();
  return base::HexEncode(base::Sha256(text));
}

struct CursorRecord {
  uint64_t generation = 0;
  std::string hash;
  // Raw bytes, because index keys contain binary numbers that are not valid text.
  std::vector<uint8_t> key;
};
void WriteJson(base::JsonWriter& w, const CursorRecord& c) {
  w.BeginObject();
  w.Field("generation", c.generation);
  w.Field("hash", c.hash);
  w.Field("key", c.key);
  w.EndObject();
}
void ReadJson(base::JsonFields& f, CursorRecord& c) {
  f.Field("generation", &c.generation);
  f.Field("hash", &c.hash);
  f.Field("key", &c.key);
}

std::string EncodeCursor(uint64_t generation, std::string_view key,
                         const std::string& hash) {
  CursorRecord c{generation, hash,
                 std::vector<uint8_t>(key.begin(), key.end())};
  return base::Base64RawURLEncode(base::MarshalJson(c).value_or(""));
}

// An empty cursor means the first page and gives an empty key, which is why a record with an empty
// key is refused. The generation is compared before the hash, so a cursor from another generation
// is reported as stale rather than bad.
base::Result<std::string> DecodeCursor(uint64_t generation,
                                       const std::string& cursor,
                                       const std::string& hash) {
  if (cursor.empty()) return std::string();
  if (cursor.size() > 32768) return base::Fail(kErrBadPageCursor);
  base::Result<std::string> text = base::Base64RawURLDecode(cursor);
  if (!text) return base::Fail(kErrBadPageCursor);
  CursorRecord c;
  if (base::DecodeJson(*text, &c) || c.generation == 0 || c.key.empty()) {
    return base::Fail(kErrBadPageCursor);
  }
  if (c.generation != generation) return base::Fail(kErrStalePageCursor);
  if (c.hash != hash) return base::Fail(kErrBadPageCursor);
  return std::string(c.key.begin(), c.key.end());
}

// Expects a metric from Normalize; whatever is not "logical" counts as attributed.
uint64_t MetricOf(const Node& n, const std::string& metric) {
  return metric == "logical" ? n.logical_bytes : n.attributed_bytes;
}

}  // namespace

namespace {

// Shared by all readers in the process, as is the counter below; both are atomic because readers
// may run on different threads.
std::atomic<TopWalk> top_walk{TopWalk::kAuto};
std::atomic<uint64_t> subtree_top_pages{0};

// Whether Top on `dir` (not the root) walks the directory's own entries
// rather than the snapshot-wide ranking. The ranking walk reads entries
// until it has found a page below the directory, which for a small
// directory of a large snapshot is most of the snapshot; the subtree walk
// reads every entry below the directory on every page. So a directory
// walks itself when it is small beside the snapshot.
bool UseSubtreeWalk(const Node& dir, const std::optional<Node>& root) {
  TopWalk w = top_walk.load();
  if (w != TopWalk::kAuto) return w == TopWalk::kSubtree;
  // A reader without a cached root has no totals to compare with and uses the ranking.
  if (!root) return false;
  uint64_t below = dir.files + dir.directories;
  uint64_t all = root->files + root->directories;
  // With 80,000 entries in the snapshot, a directory holding 10,000 or fewer qualifies through the
  // second test, whatever the fixed bound.
  return below <= kSubtreeWalkEntries || below <= all / 8;
}

// The top index key of a node: kind byte, complement of the metric, rank.
std::string TopKey(bool directory, uint64_t metric, uint64_t rank) {
  // Keys sort as bytes, so the complement puts the largest metric first: ~5 is below ~3.
  // Big-endian form makes byte order agree with number order, and the rank settles ties.
  std::string key(1, directory ? 'd' : 'f');
  key += BE64(~metric);
  key += BE64(rank);
  return key;
}

// Reads eight bytes, lowest first: 05 01 followed by zeros gives 261. The caller must have checked
// that the record reaches off + 8.
uint64_t RecordLE64(std::string_view record, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(record[off + i]);
  }
  return v;
}

using AddFn = std::function<bool(std::string_view key, Node item)>;

// One top page below `path` from the directory's own entries: every path
// under it (a range of `paths`) gets the key it has in the top index (kind,
// metric from its record, rank from `path-ranks`), and the smallest limit +
// 1 keys after `start` make the page, exactly as the ranking walk would
// find them. Each chosen key is checked against the top index itself; false
// (and nothing added) when the file cannot be matched this way, so the
// caller walks the ranking.
base::Result<bool> SubtreeTop(const base::Context& ctx, bs::Tx& tx,
                              const std::string& path, bool files, bool logical,
                              const std::string& start, int64_t limit,
                              std::string_view index, const AddFn& add) {
  bs::Bucket* paths = tx.GetBucket(kPaths);
  bs::Bucket* ranks = tx.GetBucket(kPathRanks);
  bs::Bucket* ranking = tx.GetBucket(index);
  // A missing bucket can come from a failed read, so the transaction's own error goes first and
  // corruption is reported when there is none.
  if (paths == nullptr || ranking == nullptr) {
    return base::Fail(tx.error() ? tx.error() : kErrCorrupt);
  }
  if (ranks == nullptr) {
    if (tx.error()) return base::Fail(tx.error());
    return false;
  }
  struct Candidate {
    std::string key;
    std::string id;
  };
  auto less = [](const Candidate& a, const Candidate& b) {
    return a.key < b.key;
  };
  // A max-heap of the smallest keys seen, one more than a page.
  std::vector<Candidate> best;
  // The extra candidate is what tells the add callback that another page follows.
  size_t want = static_cast<size_t>(limit) + 1;
  // The slash at the end keeps out the directory itself and siblings such as "a-b" when the path
  // is "a".
  std::string lo(1, '\0');
  lo += path;
  lo += '/';
  bs::Cursor c = paths->NewCursor();
  // A record starts with the 8-byte node id; the logical size follows at offset 8 and the
  // attributed size at 24.
  size_t metric_off = 8 + (logical ? 0 : 16);
  for (bool ok = c.Seek(lo); ok && c.key().compare(0, lo.size(), lo) == 0;
       ok = c.Next()) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    const std::string& v = c.value();
    if (v.size() != kPathsValueSize) return base::Fail(kErrCorrupt);
    bool directory = (static_cast<unsigned char>(v[8 + 100]) & 1) != 0;
    // Skips the kind not asked for: directories when files are wanted, files when they are not.
    if (directory == files) continue;
    std::string id = v.substr(0, 8);
    base::Result<std::optional<std::string>> rank = ranks->Get(id);
    if (!rank) return base::Fail(rank.error());
    if (!rank->has_value() || (*rank)->size() != 8) return false;
    std::string key =
        TopKey(directory, RecordLE64(v, metric_off), ReadBE64(**rank));
    // Keys up to and including the start were served on earlier pages.
    if (!start.empty() && key <= start) continue;
    // The front holds the largest key kept. A full heap takes a new key just when it is smaller:
    // the front moves to the back, is overwritten, and the push below restores the heap.
    if (best.size() == want) {
      if (!(key < best.front().key)) continue;
      std::pop_heap(best.begin(), best.end(), less);
      best.back() = Candidate{std::move(key), std::move(id)};
    } else {
      best.push_back(Candidate{std::move(key), std::move(id)});
    }
    std::push_heap(best.begin(), best.end(), less);
  }
  if (c.error()) return base::Fail(c.error());
  std::sort_heap(best.begin(), best.end(), less);
  // Checking runs as its own pass before the first add, so a mismatch leaves the page untouched.
  for (const Candidate& cand : best) {
    base::Result<std::optional<std::string>> held = ranking->Get(cand.key);
    if (!held) return base::Fail(held.error());
    if (!held->has_value() || **held != cand.id) return false;
  }
  for (Candidate& cand : best) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    base::Result<Node> item = GetReferencedNode(tx, cand.id);
    if (!item) return base::Fail(item.error());
    if (!add(cand.key, std::move(*item))) break;
  }
  return true;
}

}  // namespace

// Takes effect for later Top calls on any reader, not for one reader alone.
void SetTopWalk(TopWalk w) { top_walk.store(w); }
uint64_t SubtreeTopPages() { return subtree_top_pages.load(); }

base::Result<Page> Reader::List(const base::Context& ctx,
                                const Query& q) const {
  return PageOf(ctx, false, q);
}

base::Result<Page> Reader::Top(const base::Context& ctx, const Query& q) const {
  return PageOf(ctx, true, q);
}

base::Result<Page> Reader::PageOf(const base::Context& ctx, bool top,
                                  Query q) const {
  if (DraftView()) {
    if (top) return base::Fail(kErrIncomplete);
    // Drafts are listed by name whatever was asked. Setting it before Normalize and QueryHash
    // makes the index and the cursor's hash agree with the order used.
    q.sort = "name";
  }
  base::Result<Normalized> n = Normalize(q);
  if (!n) return base::Fail(n.error());
  // An expected generation of 0 means the caller accepts whichever one is open.
  if (q.expected_generation != 0 &&
      q.expected_generation != manifest_.generation) {
    return base::Fail(kErrChanged);
  }
  base::Result<std::string> path = Scope(q);
  if (!path) return base::Fail(path.error());
  std::string hash = QueryHash(top, q, *n);
  base::Result<std::string> start =
      DecodeCursor(manifest_.generation, q.cursor, hash);
  if (!start) return base::Fail(start.error());
  Page page;
  page.snapshot = manifest_;
  page.metric = n->metric;
  uint64_t sum = 0;
  base::Error err = db_->View([&](bs::Tx& tx) -> base::Error {
    base::Result<Node> dir = GetNodeCompact(tx, *path);
    if (!dir) return dir.error();
    if (!dir->directory) return InvalidRequest("selected entry is a file");
    // Kept apart from the page's copy because Decorate may clear `complete` in a draft; the
    // percent and remainder tests below need the stored value.
    Node stored_dir = *dir;
    page.directory = *dir;
    Decorate(&page.directory);
    std::string_view index;
    std::string group;
    if (top) {
      if (n->kind == "all") {
        return InvalidRequest("top requires files or directories");
      }
      index = n->metric == "logical" ? kTopLogical : kTopAttributed;
      // The group is the key prefix shared by the entries wanted: the kind byte in a top index,
      // the directory's id in a child index.
      group = n->kind == "files" ? "f" : "d";
    } else {
      base::Result<std::string> id = CompactRef(tx, *path);
      if (!id) return id.error();
      group = *id;
      if (n->sort == "name") {
        index = kChildren;
      } else if (n->sort == "time") {
        index = kChildTime;
      } else if (n->sort == "count") {
        index = kChildCount;
      } else {
        index = n->metric == "logical" ? kChildLogical : kChildSize;
      }
    }
    // A key outside the group would start the walk among another directory's or kind's entries.
    if (!start->empty() && (start->size() < group.size() ||
                            start->compare(0, group.size(), group) != 0)) {
      return kErrBadPageCursor;
    }
    // Adds one item in index order; false once the page is full (the
    // cursor then names the last item added).
    std::string last_key;
    auto add = [&](std::string_view key, Node item) -> bool {
      // The cursor is set when one item too many arrives, so a page that ends exactly at the last
      // entry has none. With a limit of 100, the 101st call stores the key of the 100th item.
      if (static_cast<int64_t>(page.items.size()) >= n->limit) {
        page.next_cursor = EncodeCursor(manifest_.generation, last_key, hash);
        return false;
      }
      uint64_t metric = MetricOf(item, n->metric);
      uint64_t dir_metric = MetricOf(stored_dir, n->metric);
      // A share is given when the manifest, the directory and the item are complete; a partial
      // total would make it misleading. The zero test avoids a division by zero.
      if (!top && manifest_.complete && stored_dir.complete && item.complete &&
          dir_metric != 0) {
        item.percent = static_cast<double>(metric) * 100.0 /
                       static_cast<double>(dir_metric);
      }
      Decorate(&item);
      page.items.push_back(std::move(item));
      sum += metric;
      last_key.assign(key);
      return true;
    };
    if (top && !path->empty() && UseSubtreeWalk(stored_dir, root_node_)) {
      base::Result<bool> served =
          SubtreeTop(ctx, tx, *path, n->kind == "files", n->metric == "logical",
                     *start, n->limit, index, add);
      if (!served) return served.error();
      if (*served) {
        ++subtree_top_pages;
        return {};
      }
      // The ranking cannot be matched from the subtree (a node without a
      // rank, an index entry that differs): walk the ranking instead.
      page.items.clear();
      page.next_cursor.clear();
      sum = 0;
    }
    bs::Bucket* b = tx.GetBucket(index);
    if (b == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    bs::Cursor c = b->NewCursor();
    bool ok;
    if (!start->empty()) {
      ok = c.Seek(*start);
      // Seek stops at the first key not below the start. If that is the start itself, it was on
      // the last page and is stepped over; otherwise the key found is already the next one.
      if (ok && c.key() == *start) ok = c.Next();
    } else {
      ok = c.Seek(group);
    }
    std::string below = path->empty() ? "" : *path + "/";
    for (; ok && c.key().compare(0, group.size(), group) == 0; ok = c.Next()) {
      if (base::Error e = ctx.Err()) return e;
      base::Result<Node> item = GetReferencedNode(tx, c.value());
      if (!item) return item.error();
      // The ranking covers the whole snapshot, so entries outside the directory are passed over,
      // and the next test drops the directory itself.
      if (top && !path->empty() && item->path.rfind(below, 0) != 0) continue;
      if (top && item->path == *path) continue;
      if (n->kind == "directories" && !item->directory) continue;
      if (n->kind == "files" && item->directory) continue;
      if (!add(c.key(), std::move(*item))) break;
    }
    if (c.error()) return c.error();
    if (!top) {
      page.own_bytes =
          n->metric == "attributed" ? stored_dir.own_allocated_bytes : 0;
      uint64_t dir_metric = MetricOf(stored_dir, n->metric);
      // The sizes are unsigned, so the remainder is taken when it cannot go below zero. It covers
      // what this page does not show, entries on other pages included: a directory of 1000 with
      // 100 of its own and 600 listed leaves 300.
      if ((stored_dir.complete || (!draft_ && manifest_.generation != 0)) &&
          dir_metric >= page.own_bytes + sum) {
        page.other_bytes = dir_metric - sum - page.own_bytes;
      }
    }
    return {};
  });
  if (err) return base::Fail(err);
  return page;
}

// Builds a nested view by calling Detail and List for each directory. Depth limits the levels
// below the start and budget the total number of nodes, the start included.
base::Result<spacesnapshot::Tree> Reader::Tree(const base::Context& ctx,
                                               const Query& q, int depth,
                                               int budget) const {
  if (depth < 1 || depth > 4 || budget < 1 || budget > 1000) {
    return base::Fail(kErrInvalidRequest);
  }
  base::Result<Normalized> n = Normalize(q);
  if (!n) return base::Fail(n.error());
  // Children come largest first and of both kinds, whatever the query said; in a draft PageOf
  // still orders them by name.
  Query base_q = q;
  base_q.kind = "all";
  base_q.sort = "size";
  base_q.cursor.clear();
  spacesnapshot::Tree out;
  out.snapshot = manifest_;
  out.metric = n->metric;
  // One counter for the whole recursion, changed by each call of `expand`.
  int64_t remaining = budget;
  std::function<base::Result<TreeNode>(const Query&, int)> expand =
      [&](const Query& cq, int d) -> base::Result<TreeNode> {
    base::Result<Node> node = Detail(cq);
    if (!node) return base::Fail(node.error());
    --remaining;
    ++out.node_count;
    TreeNode tn;
    tn.node = std::move(*node);
    // A directory cut off by depth or budget is returned without children, and its own and other
    // bytes are not filled in.
    if (!tn.node.directory || d <= 0 || remaining <= 0) return tn;
    Query lq = cq;
    lq.limit = std::min<int64_t>(remaining, 100);
    base::Result<Page> page = List(ctx, lq);
    if (!page) return base::Fail(page.error());
    tn.own_bytes = page->own_bytes;
    uint64_t sum = 0;
    size_t m = page->items.size();
    for (size_t i = 0; i < m; ++i) {
      if (remaining <= 0) break;
      // Sets aside one node for each later sibling, so a large first child cannot use up the
      // budget. With 10 remaining and 4 children, 3 are held back and the first child may use 7
      // for itself and what lies below it. The next line leaves it at least one.
      int64_t held = static_cast<int64_t>(m - i - 1);
      held = std::min(held, remaining - 1);
      remaining -= held;
      Query child_q = cq;
      child_q.dir = page->items[i].path;
      // Item paths are already relative to the snapshot root; under the "system" view Scope would
      // add the search root a second time.
      child_q.view = "storage";
      base::Result<TreeNode> child = expand(child_q, d - 1);
      remaining += held;
      if (!child) return child;
      tn.children.push_back(std::move(*child));
      sum += MetricOf(page->items[i], n->metric);
    }
    uint64_t metric = MetricOf(tn.node, n->metric);
    // Children that did not fit the page or the budget are not in the sum, so their size ends up
    // in other_bytes.
    if ((tn.node.complete || (!draft_ && manifest_.generation != 0)) &&
        metric >= sum + tn.own_bytes) {
      tn.other_bytes = metric - sum - tn.own_bytes;
    }
    return tn;
  };
  base::Result<TreeNode> root = expand(base_q, depth);
  if (!root) return base::Fail(root.error());
  out.root = std::move(*root);
  return out;
}

}  // namespace zodoriduvi::spacesnapshot
