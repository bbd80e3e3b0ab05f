// A single-file ordered key-value store with named buckets, on SQLite.
//
// One file holds any number of top-level buckets; a bucket maps byte-string
// keys (any length, at least one byte) to byte-string values in unsigned byte
// order, and owns one sequence counter. Work happens in transactions: many
// read transactions, one write transaction at a time, each applied whole or
// not at all.
//
// On disk every bucket is one WITHOUT ROWID table of BLOB keys (SQLite orders
// BLOBs by memcmp, then length: unsigned byte order) named by the hex of the
// bucket's name, listed with its sequence in a catalogue table that is
// written in the same transaction.
//
// The lock rule is our own flock on the file itself, never SQLite's: a
// writable open holds it exclusively, a read-only open shared; a held lock is
// polled every 20 ms up to Options::lock_timeout, then kErrTimeout. A
// writable file keeps its rollback journal in memory, so a failed or rolled
// back write transaction leaves the file as it was and no journal, WAL or
// lock file ever appears beside it; a crash in the middle of a commit may
// leave the file damaged, so writers of published data build a private file
// and Sync it once before publishing. A read-only open reads the file as
// immutable: it must not change while open (the exclusive writer lock
// guarantees that among users of this package), and every read transaction
// gets a connection of its own, so concurrent readers never queue behind one
// another.
#ifndef TESSARINE_INTERNAL_BUCKETSTORE_BUCKETSTORE_H_
#define TESSARINE_INTERNAL_BUCKETSTORE_BUCKETSTORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace internal::bucketstore {

// The file lock stayed held by another open for longer than the timeout.
inline constexpr base::Sentinel kErrTimeout{"timeout",
                                            base::Category::kUnavailable};
inline constexpr base::Sentinel kErrBucketNotFound{"bucket not found",
                                                   base::Category::kNotFound};
inline constexpr base::Sentinel kErrBucketExists{
    "bucket already exists", base::Category::kAlreadyExists};
inline constexpr base::Sentinel kErrBucketNameRequired{
    "bucket name required", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrKeyRequired{
    "key required", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrTxNotWritable{
    "tx not writable", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrTxClosed{"tx closed",
                                             base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrDatabaseNotOpen{
    "database not open", base::Category::kInvalidArgument};
// A writable file allows one transaction at a time.
inline constexpr base::Sentinel kErrTxBusy{"another transaction is open",
                                           base::Category::kUnavailable};
inline constexpr base::Sentinel kErrDatabaseReadOnly{
    "database is in read-only mode"};
// The bucket's writes are being staged (DB::Stage): it cannot be read,
// walked or dropped until DB::Unstage.
inline constexpr base::Sentinel kErrBucketStaged{
    "bucket is staged", base::Category::kInvalidArgument};
// Bucket::Walk reads pages itself only where the file allows it; the
// caller reads through a Cursor instead.
inline constexpr base::Sentinel kErrWalkUnsupported{
    "bucket walk unsupported here", base::Category::kUnavailable};
// DB::Load fills only an empty bucket.
inline constexpr base::Sentinel kErrBucketNotEmpty{
    "bucket is not empty", base::Category::kInvalidArgument};

// The most bytes of handed-over operations that a bucket staged in place
// keeps back to apply in key order (see DB::Stage); its thread holds twice
// that (the window and the copy of the part it keeps back).
inline constexpr size_t kInPlaceWindowBytes = 2u << 20;
// The most bytes of pages that a bucket staged as pages written straight
// into the file keeps back for the rewrites of their rows (see
// Bucket::PutRewrittenLater).
inline constexpr size_t kHoldPageBytes = 1u << 20;
// Sets that bound for the stagers started from now on (at least one page
// is held); gives the previous one. For tests.
size_t SetHoldPageBytesForTest(size_t bytes);
// A bucket staged sorted (see DB::Stage) sorts the operations handed over
// a chunk of kSortChunkBytes at a time, and keeps the sorted runs in
// memory while they and the chunk gathered fit in kSortRunBytes, then
// merges them into one run of its scratch file, kSortSpillBytes written at
// a time; its thread holds about the sum, and a little for each run of the
// file it merges at the end. Small bounds cost no measurable time: the
// sorts and merges are a small part of a build, and its peak memory is
// what they set.
inline constexpr size_t kSortChunkBytes = 512u << 10;
inline constexpr size_t kSortRunBytes = 4u << 20;
inline constexpr size_t kSortSpillBytes = 256u << 10;
// The final merge reads each run of the scratch file kSortMergeReadBytes
// at a time while the runs are few, and shares kSortMergeReadTotal among
// them when they are many (at least kSortMergeReadFloor each), so that its
// buffers stay small beside the tree it sorts.
inline constexpr size_t kSortMergeReadBytes = 64u << 10;
inline constexpr size_t kSortMergeReadTotal = 4u << 20;
inline constexpr size_t kSortMergeReadFloor = 16u << 10;
// A sorted stager whose rows are all of one size, none deleted, and take
// at least kSortCountBytes in its runs counts them as it stops, beside the
// other stagers' last writes: Unstage then lays their pages out in a range
// planned for them, beside the direct stagers' logs going in through SQLite
// instead of before them. A smaller one's count would only lengthen the
// stop (on /usr, 5 ms for a 4 ms log).
inline constexpr size_t kSortCountBytes = 16u << 20;
// Sets that bound for the sorted stagers started from now on; gives the
// previous one. For tests.
size_t SetSortCountBytesForTest(size_t bytes);
// Faults for tests. A staged fault is asked before each row a sorted
// stager lays out at Unstage (`row` counts them from 0), and once a paged
// stager's pages are copied or laid out anew with its late keys, before
// its root is (`row` then kFaultCopied), and before each page of the free list
// that a failed copy writes (`bucket` empty, `row` kFaultFreeList): its first
// failure fails that layout, copy or write. Gives the previous one.
inline constexpr uint64_t kFaultCopied = ~uint64_t{0};
inline constexpr uint64_t kFaultFreeList = ~uint64_t{0} - 1;
using StagedFault =
    std::function<base::Error(std::string_view bucket, uint64_t row)>;
StagedFault SetStagedFaultForTest(StagedFault fault);
// Pages added to every range planned for a sorted stager's counted rows
// from now on (taken away when negative); gives the previous number.
int64_t SetPlannedPagesSkewForTest(int64_t pages);
// Sets the chunk and run bounds of the sorted stagers started from now on
// (kSortChunkBytes and kSortRunBytes otherwise); gives the previous ones.
// For tests.
std::pair<size_t, size_t> SetSortBytesForTest(size_t chunk, size_t run);
// Sets the final merge's shared total and floor of read buffers
// (kSortMergeReadTotal and kSortMergeReadFloor otherwise); gives the
// previous ones. For tests.
std::pair<size_t, size_t> SetSortMergeReadForTest(size_t total, size_t floor);

struct Options {
  bool read_only = false;
  // Longest wait for the file's lock; zero or less fails at once.
  std::chrono::milliseconds lock_timeout{1000};
  // Skip syncing at commit (a writer then calls Sync before publishing).
  bool no_sync = false;
  // Page cache per connection, in bytes.
  int64_t cache_bytes = 1 << 20;
  // Page size of a file that a writable open creates (and of its staging
  // files), a power of two from 512 to 65536; zero keeps SQLite's default.
  // A file made before keeps the size it was made with; readers open any.
  int page_bytes = 0;
  // Mode of a file created by a writable open, exactly (whatever the umask).
  uint32_t file_mode = 0600;
  // Carries the store's own durable steps: the creation of the file (made
  // durable with a sync of its directory) and Sync. SQLite reads and writes
  // the file itself, so the env must reach the real file system (the POSIX
  // env, or a FaultEnv over it).
  base::Env* env = base::DefaultEnv();
  // Whether a writable open that creates the file syncs its directory at
  // once. A writer whose directory is synced later, before anything
  // relies on the file's name, leaves that to the later sync.
  bool sync_created = true;
  // Buckets that a writable open which creates the file makes in it at
  // once, empty and with sequence 0, in this order: exactly as creating
  // them in one transaction after the open would leave the file, but
  // written as its first pages directly where they fit (each of SQLite's
  // table creations, a schema change that it parses back, costs a small
  // file's writer more than the rest of its work). Names distinct and not
  // empty. An existing file is left as it is.
  std::vector<std::string> new_file_buckets;
  // Told the size of every write that SQLite makes to a writable file and
  // to its staging files (DB::Stage), from whichever thread makes it, so a
  // caller can bound what the file's directory holds without measuring it.
  std::function<void(uint64_t bytes)> on_write;
};

// One pair of Bucket::PutMany; the views must stay valid for the call.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};

class Tx;
class TreeBuilder;
struct Stager;      // the writer thread of one staged bucket (DB::Stage)
struct TableStmts;  // a table's statements, owned by its connection

// A cursor over one bucket, valid within its transaction. Keys and values
// are copies, so they stay valid while the bucket changes; after a change to
// the bucket, Next and Prev continue from the key the cursor is on.
class Cursor {
 public:
  ~Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;

  // Each positions the cursor and gives whether it is on an entry; a store
  // failure leaves it on none and is kept in error().
  bool First();
  bool Last();
  // The first key not below `key`.
  bool Seek(std::string_view key);
  bool Next();
  bool Prev();

  bool Valid() const { return valid_; }
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }
  const base::Error& error() const { return error_; }

 private:
  friend class Bucket;
  struct Impl;
  explicit Cursor(std::unique_ptr<Impl> impl);
  bool Load(int rc);
  bool Query(const char* where_order, const std::string* bound);

  std::unique_ptr<Impl> impl_;
  bool valid_ = false;
  std::string key_;
  std::string value_;
  base::Error error_;
};

// One bucket inside a transaction; owned by the transaction.
class Bucket {
 public:
  // The value stored at `key`, nullopt when there is none.
  base::Result<std::optional<std::string>> Get(std::string_view key);
  // Get into the caller's buffer (its capacity reused): whether the key is
  // stored; `out` holds the value when it is.
  base::Result<bool> GetInto(std::string_view key, std::string* out);
  base::Error Put(std::string_view key, std::string_view value);
  // Puts every pair in order, leaving exactly what that many Puts would (a
  // later pair with an equal key replaces an earlier one). Rows go to SQLite
  // many to a statement: a bulk writer pays the statement's fixed cost once
  // per group of rows, and keys given in ascending order append at the right
  // edge of the table without a descent from its root. A key is checked
  // before anything is stored; a store failure may leave a prefix of the
  // pairs stored (the transaction is then rolled back by its owner).
  base::Error PutMany(std::span<const KeyValue> pairs);
  // Put, telling the bucket that the key will be put again later with a
  // value of the same size. A bucket staged as pages written straight into
  // the file (DB::Stage's `direct`, outside a window) then keeps the row's
  // page in memory, up to kHoldPageBytes of such pages, until the second
  // put has rewritten the row there, and writes the page once: the rewrite
  // then costs no log and no second write of the page. The same as Put
  // anywhere else, and the bucket ends as two Puts leave it either way.
  base::Error PutRewrittenLater(std::string_view key, std::string_view value);
  // Put and PutRewrittenLater of the value given in parts, joined in
  // order: the same row, without the caller joining the parts first (a
  // staged bucket copies them straight into its operations).
  base::Error PutJoined(std::string_view key,
                        std::initializer_list<std::string_view> value);
  base::Error PutRewrittenLaterJoined(
      std::string_view key, std::initializer_list<std::string_view> value);
  // Stores the pair only when the key is absent; gives whether it stored
  // it. One statement where a Get and a Put would take two. Refused
  // (kErrBucketStaged) on a staged bucket, whose content is not known.
  base::Result<bool> PutIfAbsent(std::string_view key, std::string_view value);
  // Deleting a missing key succeeds.
  base::Error Delete(std::string_view key);
  // The next value of the bucket's sequence (1 on first use), committed
  // with the transaction.
  base::Result<uint64_t> NextSequence();
  uint64_t Sequence() const { return sequence_; }
  base::Error SetSequence(uint64_t v);
  // Page packing of splits; SQLite manages its own pages, so it is kept for
  // the interface only.
  void SetFillPercent(double) {}
  Cursor NewCursor();
  // Hands every row to fn in key order, read straight from the table's
  // pages in the file (no statement step and, for a row that lies whole
  // on its page, no copy): a long forward read of a large bucket. Only in
  // a read transaction of a file with nothing staged and a rollback
  // journal, where every committed page is in the file and nothing writes
  // it meanwhile; kErrWalkUnsupported elsewhere (before any row). The
  // views are valid during the call only; fn's failure ends the walk.
  // With `from`, the rows from the first key not below it on: the pages
  // left of it are not read.
  base::Error Walk(
      const std::function<base::Error(std::string_view, std::string_view)>& fn,
      std::string_view from = {});
  // Every row in key order (from the first key not below `from`): through
  // Walk where it applies, else through a cursor (the same rows either way).
  base::Error EachRow(
      const std::function<base::Error(std::string_view, std::string_view)>& fn,
      std::string_view from = {});
  const std::string& name() const { return name_; }
  // Whether the bucket's writes are being staged (DB::Stage).
  bool staged() const { return stager_ != nullptr; }

 public:
  ~Bucket();

 private:
  friend class Tx;
  friend class Cursor;
  Bucket(Tx* tx, std::string name, uint64_t sequence);
  // Points stmts_ at its table's statements on the connection, none of
  // them compiled before its first use: nothing here can fail.
  void Prepare();
  // Why the bucket's table cannot be read (its lookup does not compile),
  // or no error: a failing cursor or walk reports this first, as every
  // Get would.
  base::Error Unusable();
  void TakeStageBuffer();
  // The puts' work, `tag` 'P' or 'R' (PutRewrittenLater): staged, an
  // operation of the value's parts joined; else one Put of them joined.
  base::Error PutParts(char tag, std::string_view key,
                       std::initializer_list<std::string_view> value);

  Tx* tx_;
  std::string name_;
  std::string table_;  // quoted table name
  uint64_t sequence_;
  bool sequence_dirty_ = false;
  uint64_t changes_ = 0;  // bumped by every write; cursors re-seek after it
  // Its table's statements, which the connection owns and keeps.
  TableStmts* stmts_ = nullptr;
  // Set while the bucket is staged: the transaction's puts and deletes,
  // encoded in order, handed to the bucket's stager at commit.
  Stager* stager_ = nullptr;
  std::string staged_ops_;
  std::string joined_;  // an unstaged PutJoined's value, joined
  // The last entry that Get found, kept in step with this bucket's writes:
  // a writer that looks up the same key for many records in a row (a
  // directory's entry for each of its files) reads the table once.
  bool memo_ = false;
  std::string memo_key_;
  std::string memo_value_;
};

class DB;

// One bucket of DB::LoadAll: its rows' count, and their key and value
// sizes, each the same for every row.
struct LoadPlan {
  std::string_view bucket;
  uint64_t rows = 0;
  uint32_t key_bytes = 0;
  uint32_t value_bytes = 0;
};

// Fills one empty bucket with rows in strictly increasing key order by
// writing its table's pages into the file directly (DB::Load). While it
// lives, the file has no SQLite connection: no transaction can begin.
class Loader {
 public:
  // Without Finish the bucket stays empty: the pages written so far lie
  // beyond the file's recorded end and are reused by later writes.
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  // Adds a row; its key must sort after the previous row's (unsigned byte
  // order). A failure is kept: every later call gives it.
  base::Error Add(std::string_view key, std::string_view value);
  // Writes the remaining pages and the table's root, records the file's
  // new size in its header and gives the file back to SQLite. Nothing is
  // made durable (DB::Sync does that).
  base::Error Finish();

 private:
  friend class DB;
  struct Group;
  Loader(DB* db, std::unique_ptr<TreeBuilder> tree, std::string header);
  base::Error Reopen();
  // The next page number of a LoadInterleaved loader's builder.
  uint32_t TakePage();
  DB* db_;
  std::unique_ptr<TreeBuilder> tree_;
  std::string header_;  // the file's first 100 bytes when the load began
  bool open_ = true;
  // A loader of DB::LoadAll or DB::LoadInterleaved: its group, and the
  // last page of its range (LoadAll's only).
  std::shared_ptr<Group> group_;
  uint32_t last_ = 0;
  // LoadInterleaved's: the numbers of the loader's current run still to
  // hand out [run_next_, run_end_) (the lock-byte page among them is
  // skipped), and how many more it may take in runs.
  uint32_t run_next_ = 0, run_end_ = 0;
  uint64_t run_pages_left_ = 0;
};

// A transaction. Destroying an open one rolls it back.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool writable() const { return writable_; }
  // The bucket, or nullptr when it does not exist (or on a store failure,
  // then kept in error()).
  Bucket* GetBucket(std::string_view name);
  base::Result<Bucket*> CreateBucket(std::string_view name);
  base::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Drops the bucket, its entries and its sequence.
  base::Error DeleteBucket(std::string_view name);
  // Names of all buckets in byte order.
  base::Result<std::vector<std::string>> BucketNames();

  base::Error Commit();
  base::Error Rollback();
  // The first store failure of GetBucket, kept for the caller.
  const base::Error& error() const { return error_; }

  struct Conn;  // opaque: one SQLite connection

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  Tx(DB* db, Conn* conn, bool writable);
  // Takes the writable connection for a deferred transaction (see
  // DB::Begin): waits for its turn and begins SQLite's transaction.
  base::Error Attach();
  base::Error Exec(const char* sql);
  base::Error End(bool commit);
  base::Result<Bucket*> Load(std::string_view name, bool create,
                             bool must_be_new);

  DB* db_;
  Conn* conn_;
  bool writable_;
  bool open_ = true;
  // A write transaction begun while buckets are staged has not yet taken
  // the connection: staged buckets need none (their writes and sequences
  // stay with the transaction until it commits), so it is taken only when
  // the transaction reaches for anything else.
  bool deferred_ = false;
  // A deferred transaction that took the connection holds the file for
  // SQLite until it ends (DB::SqliteTakesFile).
  bool took_file_ = false;
  std::vector<std::unique_ptr<Bucket>> buckets_;
  // Names this transaction found missing from the catalogue, so a writer
  // that asks for an absent bucket per record (whether an optional bucket
  // exists) pays for one catalogue look-up, not one per record. Only this
  // transaction changes the catalogue while it is open.
  std::vector<std::string> missing_;
  base::Error error_;
};

class DB {
 public:
  // Opens (a writable open creates it, with Options::file_mode, and syncs
  // its directory) the file at `path` under its lock.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path,
                                                const Options& options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  base::Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs fn in a read transaction.
  template <typename F>
  base::Error View(F fn);
  // Runs fn in a write transaction; commits when fn succeeds, rolls back
  // otherwise.
  template <typename F>
  base::Error Update(F fn);
  // Makes the committed data durable (Options::env's SyncFile).
  base::Error Sync();

  // Staged writing, for a writer that fills empty buckets in bulk, in key
  // order or not. Between Stage and Unstage, the puts and deletes of a
  // write transaction on each named bucket that exists and is empty are
  // kept with the transaction and, when it commits, handed in order to a
  // thread of that bucket which applies them to a scratch file of its own
  // (`path()` + ".stage-" + the bucket name's hex); Unstage waits for those
  // threads and copies each scratch table into its bucket in one write
  // transaction (SQLite copies the records whole, in key order, without
  // re-encoding them), then removes the scratch files. The buckets end up
  // with exactly the keys and values that direct writes would have left;
  // the buckets' own writes run in parallel with each other and with the
  // caller. A staged bucket cannot be read, walked or dropped (each gives
  // kErrBucketStaged); a rolled back transaction hands nothing over. A
  // failure of a stager thread (a full disk) fails the next commit and
  // Unstage; what it had staged is then lost, so a caller treats it as a
  // failed build of the whole file. Close without Unstage drops the staged
  // writes and removes the scratch files. Gives the names actually staged.
  // No transaction may be open.
  //
  // While buckets are staged, a write transaction takes SQLite's
  // connection only when it reaches for something other than a staged
  // bucket: one that writes staged buckets alone (and draws their
  // sequences, which Unstage stores in the catalogue) runs beside the
  // stagers without waiting for them.
  //
  // A bucket also named in `in_place` is staged without a scratch file: its
  // thread applies the handed-over writes straight to the bucket's table,
  // through the file's own connection, between transactions (a transaction
  // that takes the connection waits while it applies a batch), so Unstage
  // has nothing of it to copy.
  // That suits a bucket written in key order, whose appends need no copy
  // to come out packed. The thread keeps up to kInPlaceWindowBytes of the
  // handed-over operations back, the last one of each key, and applies
  // them smallest key first: a bucket written nearly in key order (a
  // directory's files before its subdirectories) still reaches its table
  // in key order, and a key written twice within that window once.
  // Everything else above holds, except that Close without Unstage leaves
  // in the bucket every write handed over (the file of a failed build is
  // thrown away).
  //
  // A bucket named in `paged` is staged as b-tree pages: its thread lays
  // out every put whose key comes after all the keys put before it
  // directly, as DB::Load does, into a scratch file of pages (`path()` +
  // ".pages-" + hex), and logs every other operation in order (`path()` +
  // ".log-" + hex). Unstage copies the pages after the file's last page,
  // renumbered, and makes them the bucket's table; a log of puts that only
  // rewrite stored rows with values of the same size is applied to the
  // pages as they are copied, any other log through SQLite afterwards. So
  // a bucket filled in key order, with few rewrites, pays SQLite's per-row
  // cost for none of its rows; one filled otherwise ends up with the same
  // rows, only slower. A bucket named in both `paged` and `in_place` is
  // staged as pages whose operations first pass through the in-place
  // window above: one written nearly in key order then reaches its pages
  // in key order, and only what comes later than the window allows goes to
  // the log. Used in a file whose layout a bulk load accepts; in another,
  // the bucket is staged as it would be without `paged`.
  //
  // A paged bucket also named in `direct` has its pages written straight
  // into the file, at page numbers taken after the file's last page as
  // they fill (the tables' pages then interleave, which nothing reads by
  // position), so Unstage copies none of them; its log goes through SQLite
  // at Unstage. Only while no bucket is staged in place without `paged`
  // (whose writes grow the file through SQLite meanwhile); a transaction
  // that takes the connection while pages are being handed out first has
  // them counted in the file's header, and reopens the connection to read
  // it. The file of a build that fails or is closed without Unstage then
  // holds pages beyond its recorded size: it is thrown away, as above.
  // Such a bucket outside a window keeps the pages of rows put with
  // Bucket::PutRewrittenLater in memory until their rewrites, up to
  // kHoldPageBytes of them, so that most rewrites reach no log.
  //
  // A bucket named in `sorted` (in a file whose layout a bulk load
  // accepts; in another, it is staged as it would be without) takes its
  // keys in any order: its thread sorts the operations handed over a chunk
  // at a time into runs kept in memory (once they outgrow kSortRunBytes,
  // merged into one run of a scratch file that has no name, so nothing of
  // it is left behind), and Unstage
  // lays out its table's pages from the runs merged in key order (the last
  // operation of each key winning) beside the copy of the paged buckets.
  // So none of its rows pays SQLite's per-row cost, whose inserts at
  // random places of a table (an inode number's key) cost the most. Its
  // rows are read after the copy by UnstageReading.
  base::Result<std::vector<std::string>> Stage(
      const std::vector<std::string_view>& buckets,
      const std::vector<std::string_view>& in_place = {},
      const std::vector<std::string_view>& paged = {},
      const std::vector<std::string_view>& direct = {},
      const std::vector<std::string_view>& sorted = {});
  // Ends staging as above (nothing to do when nothing is staged). No
  // transaction may be open. When the copy of the staged pages fails
  // after writing into the file, the file stays sound (a failed build's
  // draft is read back): each table laid out or copied whole is kept,
  // with the log of a paged bucket on top where that still goes in (in a
  // transaction of its own), the others stay empty, and the pages written
  // for those go on the file's free list or off its end.
  base::Error Unstage();
  // Ends the staging of one bucket alone, as Unstage does (nothing to do
  // when it is not staged); the others stay staged. No transaction may be
  // open.
  base::Error Unstage(std::string_view bucket);
  // Unstage, and every row of `bucket` handed to `fn` in key order, read
  // beside the copy of the staged buckets: once every stager has stopped
  // (a bucket staged in place is then whole), a thread of its own reads
  // the bucket's rows straight from its table's pages while the staged
  // rows go in (the copy writes only the file's header, the staged tables'
  // roots and pages after the file's last one, none of which the bucket
  // uses); a bucket staged as pages is read so from its scratch pages,
  // with the puts of its log merged in. `fn` runs on that thread and must
  // not use this DB. Where the rows cannot be read so (a bucket staged in
  // a scratch table, whose rows are in the file only after the copy; a
  // paged one whose log holds a delete; a file whose layout the page
  // reader does not take; no thread to be had), they are read after the
  // copy, on the caller's thread, as Bucket::EachRow reads them. A missing
  // bucket gives kErrBucketNotFound. Gives the first failure of either
  // (the copy's first); `fn`'s failure ends the read. No transaction may
  // be open. `done`, when given, runs once `fn` has taken every row
  // without a failure, on the thread that read them (beside the copy, when
  // they were read so): a caller can start on the rows' own work while the
  // copy goes on. It must not use this DB either.
  base::Error UnstageReading(
      std::string_view bucket,
      const std::function<base::Error(std::string_view, std::string_view)>& fn,
      const std::function<void()>& done = nullptr);
  // Bulk loading: a writer whose rows for an existing, empty bucket come in
  // strictly increasing key order hands them to the Loader, which lays out
  // the bucket's table pages itself, every page full, appended to the file
  // (SQLite's own inserts would cost a descent and a cell insert per row
  // and leave each page with a split's slack). The table reads, and takes
  // later writes, exactly as if the rows had been put one by one. No
  // transaction may be open and no bucket staged; kErrBucketNotEmpty for a
  // bucket with rows, kErrBucketNotFound for none. A failed load leaves the
  // bucket empty or, when the failure came at its very end, the file
  // unusable: a writer of published data throws the file away then.
  base::Result<std::unique_ptr<Loader>> Load(std::string_view bucket);
  // Bulk loading of several empty buckets side by side, as Load loads one:
  // each plan's rows go to a Loader of its own (in the plans' order), which
  // lays out its table in a range of pages set aside for it after the file's
  // last page, the ranges one after the other in the plans' order, each
  // sized ahead for its plan's rows (each key and value at most 57 bytes,
  // else kInvalidArgument). So the loaders may be fed on threads of their
  // own at once. Each must take rows that fill its range exactly (its
  // plan's), else its Finish fails. The file's header takes the new size,
  // and the file its SQLite connection back, once every loader has ended
  // (finished or destroyed); when one failed, nothing of the group is in
  // the file's recorded size and the file is unusable, as after a failed
  // Load.
  base::Result<std::vector<std::unique_ptr<Loader>>> LoadAll(
      std::span<const LoadPlan> plans);
  // Bulk loading of several empty buckets side by side whose rows' sizes
  // are not known ahead (LoadAll's plans need them): each plan's rows go
  // to a Loader of its own (in the plans' order), which may be fed on a
  // thread of its own at once. Their pages take the page numbers after the
  // file's last page as they fill, from one counter, so the tables' pages
  // interleave (nothing reads a table by its pages' positions) and every
  // page numbered is written. A plan's `min_bytes` is a floor of its rows'
  // keys and values together (0: none): as every page holds fewer bytes of
  // them than a page's size, the loader is sure to fill that many pages
  // but one, and takes them in runs of kInterleaveRun numbers, which it
  // writes behind as one write a run; the rest one number at a time,
  // written on its caller's thread. Rows below the floor that leave part
  // of a run unnumbered fail Finish. The file's header takes the new size,
  // and the file its SQLite connection back, once every loader has ended;
  // when one failed, the file is unusable, as after a failed Load.
  struct InterleavePlan {
    std::string_view bucket;
    uint64_t min_bytes = 0;
  };
  static constexpr uint32_t kInterleaveRun = 32;
  base::Result<std::vector<std::unique_ptr<Loader>>> LoadInterleaved(
      std::span<const InterleavePlan> plans);
  // Pages of the file on its free list, which SQLite's own writes reuse
  // and a Loader does not (it appends): a writer that dropped large
  // buckets fills their successors through transactions instead. No
  // transaction may be open.
  base::Result<uint64_t> FreePages();
  // Closes every connection and releases the lock; a second call does
  // nothing. Open transactions must have ended.
  base::Error Close();
  const std::string& path() const { return path_; }
  bool read_only() const { return options_.read_only; }

 private:
  friend class Tx;
  friend class Loader;
  friend class Bucket;
  struct Impl;
  DB(std::string path, const Options& options);
  // The root page of an existing, empty bucket's table, for a load (the
  // writable connection open and marked busy).
  base::Result<uint32_t> LoadRoot(std::string_view bucket);
  // The file's page size, usable bytes a page and page count when a group
  // load starts.
  struct GroupLayout {
    uint32_t page = 0, usable = 0, pages = 0;
  };
  // What LoadAll and LoadInterleaved share: claims the writable connection,
  // finds the plans' tables' roots and reads the file's header into the
  // group, lets `layout(group, layout)` set the group's numbering, then
  // closes SQLite's connection and makes a loader a plan, each set up by
  // `make(i, layout, root, loader)`.
  template <class Plan, class Layout, class Make>
  base::Result<std::vector<std::unique_ptr<Loader>>> LoadGroup(
      std::span<const Plan> plans, Layout layout, Make make);
  // Gives back a transaction's connection; `turn` tells whether the
  // transaction held the writable connection's turn.
  void Return(Tx::Conn* conn, bool turn);
  // Ends a stopped paged stager: copies its pages into the bucket's table
  // (the connection closed meanwhile, only when `direct`) and applies its
  // log, to the pages as they are copied where it only rewrites rows in
  // place, through SQLite on top of them otherwise; without `direct` every
  // row goes in through SQLite.
  base::Error CopyPaged(Stager* st, bool direct);
  struct PagedCopy;
  // Copies every stopped stager's rows into its bucket (Unstage) page by
  // page: the paged ones' pages copied, the others' tables rebuilt from
  // their scratch files' pages (through SQLite when a scratch file's layout
  // is not the file's). The paged ones' copies as PrepareAllPaged made
  // them, or made here without.
  // The log of `read_last`, when given, goes in last, after
  // `before_read_last` has run (the bucket's reader has ended).
  base::Error CopyAllStaged(
      std::vector<PagedCopy>* prepared = nullptr,
      const Stager* read_last = nullptr,
      const std::function<void()>& before_read_last = nullptr);
  // PreparePaged for every stopped paged stager that `pick` takes (all
  // without it), in the stagers' order, appended to `copies` (which is
  // not moved when its capacity takes every paged stager). With
  // `logs_later` their logs are left for CopyAllStaged, which reads them
  // beside the copy.
  base::Error PrepareAllPaged(
      std::vector<PagedCopy>* copies,
      const std::function<bool(const Stager&)>& pick = nullptr,
      bool logs_later = false);
  // Hands a prepared paged stager's rows to fn in key order, as its
  // bucket will hold them: its pages' rows with its log's puts merged in
  // (a copy whose log holds only puts). Reads its scratch files alone.
  base::Error ReadPaged(
      const PagedCopy& pc,
      const std::function<base::Error(std::string_view, std::string_view)>& fn);
  // Finishes a paged stager's pages, reads its log's patches (unless
  // `logs_later`) and finds its table's root (the connection open).
  base::Error PreparePaged(Stager* st, PagedCopy* pc, bool logs_later = false);
  // Reads a prepared copy's log into its patches; touches nothing but the
  // copy and the log, so it runs on any thread.
  static base::Error ReadPatches(PagedCopy* pc);
  // Places the copies' pages after the file's last page, one range after
  // the other; gives the file's header as it stands (the connection
  // closed).
  base::Result<std::string> ReservePages(std::vector<PagedCopy>* copies);
  // Writes a copy's pages but its root into its range and keeps the root.
  base::Error CopyPages(PagedCopy* pc);
  // Direct page writes go around SQLite's cache, so the writable
  // connection is closed first (its committed pages are all in the file)
  // and opened again after; the reopen also ends the writer's busy mark.
  // Both run while the writer is marked busy.
  void CloseWriter();
  base::Error ReopenWriter();
  // Runs `fn` with the writable connection closed, marked busy, and opens
  // it again after, whatever `fn` gave; the first error counts.
  base::Error WithWriterClosed(const std::function<base::Error()>& fn);
  // Around SQLite's use of the file while direct stagers may still take
  // pages: the pages handed out so far go into its header first (the
  // connection reopened to read it), none is handed out meanwhile, and
  // those SQLite added are skipped after.
  base::Error SqliteTakesFile();
  base::Error SqliteGivesFile();
  // Once every stager has stopped: finishes the direct stagers' tables and
  // counts their pages in the header; no page is handed out after.
  base::Error EndDirect();
  // What a copy of the staged buckets that failed after writing pages
  // past the file's `before` pages leaves sound, the connection closed:
  // the roots in `emptied` (of tables whose layout failed) become empty
  // leaves again, and every page after `before` that no table leads to
  // (all but the ranges in `rooted`) goes on the file's free list, or off
  // its end where no page in use follows. `header_end` is the end of the
  // copy's ranges once the header took them (the pages after it are
  // SQLite's), zero while it did not. A write that fails on the way
  // leaves pages unlisted (unused, never reused), and the header is
  // written still, since the tables kept may lie past the size it records.
  base::Error FreeUnrooted(uint32_t before, uint32_t header_end,
                           std::vector<std::pair<uint32_t, uint32_t>> rooted,
                           const std::vector<uint32_t>& emptied);
  // Puts a prepared paged stager's log through SQLite on top of its
  // table.
  base::Error InsertLog(const PagedCopy& pc);
  // Puts a paged stager's rows (with `pages`) and then its log through
  // SQLite.
  base::Error InsertPaged(Stager* st, bool pages);

  std::string path_;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

template <typename F>
base::Error DB::View(F fn) {
  base::Result<std::unique_ptr<Tx>> tx = Begin(false);
  if (!tx) return tx.error();
  base::Error err = fn(**tx);
  base::Error end = (*tx)->Rollback();
  return err ? err : end;
}

template <typename F>
base::Error DB::Update(F fn) {
  base::Result<std::unique_ptr<Tx>> tx = Begin(true);
  if (!tx) return tx.error();
  base::Error err = fn(**tx);
  if (err) {
    base::IgnoreError((*tx)->Rollback());
    return err;
  }
  return (*tx)->Commit();
}

}  // namespace internal::bucketstore

#endif  // TESSARINE_INTERNAL_BUCKETSTORE_BUCKETSTORE_H_
