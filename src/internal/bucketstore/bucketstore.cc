#include "internal/bucketstore/bucketstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "internal/bucketstore/treeload.h"

namespace internal::bucketstore {
namespace {

constexpr char kCatalogue[] = "bucketstore_buckets";
// The catalogue's columns, after its name in its CREATE TABLE statement.
constexpr char kCatalogueColumns[] =
    "(name BLOB PRIMARY KEY, seq INTEGER NOT NULL) WITHOUT ROWID";

base::Error SqliteError(sqlite3* db, int rc, std::string_view what) {
  std::string msg = "bucketstore: ";
  msg += what;
  msg += ": ";
  msg += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  base::Category cat = base::Category::kIO;
  int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    cat = base::Category::kCorrupt;
  } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    cat = base::Category::kUnavailable;
  }
  if (primary == SQLITE_FULL) {
    return base::WithCause(std::move(msg), base::Errno(ENOSPC));
  }
  return base::NewError(std::move(msg), cat);
}

std::string Hex(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string HexName(std::string_view name) { return "\"b_" + Hex(name) + "\""; }

// The one definition of a bucket's table; a staging table must be the same
// for SQLite to copy its records whole.
std::string TableDDL(const std::string& table) {
  return "CREATE TABLE " + table +
         "(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID";
}

// Rows of the multi-row put statements (Bucket::PutMany, the stagers),
// largest first: a run of puts goes in statements of the largest size that
// it fills, the rest of it one by one. SQLite pays a cost per statement
// step, so rows written 512 to a step take a tenth fewer instructions each
// than 128 to a step, and a short rest still goes eight or more at a time.
constexpr std::array<size_t, 3> kPutManyRows = {512, 64, 8};

// "INSERT OR REPLACE INTO table(k,v) VALUES(?,?),(?,?),..." of `rows` rows:
// SQLite applies the rows in order, as that many single puts would.
std::string PutManySQL(const std::string& table, size_t rows) {
  std::string sql = "INSERT OR REPLACE INTO " + table + "(k,v) VALUES";
  for (size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?,?)" : ",(?,?)";
  return sql;
}

// file: URI of a path: every byte outside the unreserved set and "/" is
// percent-encoded, so "?", "#" and "%" in names cannot change the URI.
std::string FileURI(const std::string& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  out += "?immutable=1";
  return out;
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

base::Result<Stmt> PrepareStmt(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(db, rc, "prepare"));
  return Stmt(s);
}

void BindBlob(sqlite3_stmt* s, int i, std::string_view b) {
  // A zero-length blob must not bind as NULL.
  static const char kEmpty = 0;
  sqlite3_bind_blob64(s, i, b.empty() ? &kEmpty : b.data(), b.size(),
                      SQLITE_STATIC);
}

// Binds `rows` pairs to a multi-row put statement of that many rows and
// runs it; gives SQLite's result code.
int StepMany(sqlite3_stmt* s, const KeyValue* pairs, size_t rows) {
  for (size_t j = 0; j < rows; ++j) {
    BindBlob(s, static_cast<int>(2 * j + 1), pairs[j].key);
    BindBlob(s, static_cast<int>(2 * j + 2), pairs[j].value);
  }
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc;
}

std::string ColumnBlob(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// ColumnBlob into `out`, keeping its buffer: a cursor steps through many
// rows, and a fresh string per row cost an allocation and a free each.
void AssignColumnBlob(sqlite3_stmt* s, int i, std::string* out) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  if (p == nullptr || n <= 0) {
    out->clear();
    return;
  }
  out->assign(static_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace

// The statements of one table.
struct TableStmts {
  Stmt get, put, del, put_new;  // each compiled on first use (Compiled)
  // kPutManyRows[i] rows to a statement, each prepared on first use.
  std::array<Stmt, kPutManyRows.size()> put_many;
};

namespace {

// One of a table's statements (its text: `head`, the table, `tail`),
// compiled on its first use: a transaction that opens a bucket only to
// stage it, drop it or read it compiles nothing it does not run, and a
// table created later in the transaction expires no statement unused.
base::Result<sqlite3_stmt*> Compiled(sqlite3* db, Stmt* slot, const char* head,
                                     const std::string& table,
                                     const char* tail) {
  if (!*slot) {
    base::Result<Stmt> r = PrepareStmt(db, head + table + tail);
    if (!r) return base::Fail(r.error());
    *slot = std::move(*r);
  }
  return slot->get();
}

base::Result<sqlite3_stmt*> GetStmt(sqlite3* db, TableStmts* t,
                                    const std::string& table) {
  return Compiled(db, &t->get, "SELECT v FROM ", table, " WHERE k=?1");
}

// The put of `rows` rows into `table` in one statement, compiled on its
// first use as Compiled's are.
base::Result<sqlite3_stmt*> ManyCompiled(sqlite3* db, Stmt* slot,
                                         const std::string& table,
                                         size_t rows) {
  if (!*slot) {
    base::Result<Stmt> r = PrepareStmt(db, PutManySQL(table, rows));
    if (!r) return base::Fail(r.error());
    *slot = std::move(*r);
  }
  return slot->get();
}

}  // namespace

// One SQLite connection with the statements that every transaction uses,
// and those of each bucket's table, prepared once per connection (a build
// runs thousands of short write transactions over the same few tables).
struct Tx::Conn {
  sqlite3* db = nullptr;
  Stmt get_bucket;
  Stmt put_bucket;
  Stmt del_bucket;
  Stmt list_buckets;
  std::unordered_map<std::string, std::unique_ptr<TableStmts>> tables;
  // Drops the statements; the tables they name may be gone.
  void ForgetTables() { tables.clear(); }
  void Finalize() {
    tables.clear();
    get_bucket.reset();
    put_bucket.reset();
    del_bucket.reset();
    list_buckets.reset();
  }
  ~Conn() {
    Finalize();
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// ---- Metered files ----

namespace {

// A file of the metered VFS: our header, then the real VFS's file.
struct MeteredFile {
  sqlite3_file base;
  const std::function<void(uint64_t)>* on_write;
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

MeteredFile* Metered(sqlite3_file* f) {
  return reinterpret_cast<MeteredFile*>(f);
}

int MClose(sqlite3_file* f) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
}
int MRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xRead(r, p, n, off);
}
int MWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  MeteredFile* m = Metered(f);
  sqlite3_file* r = m->Real();
  if (n > 0) (*m->on_write)(static_cast<uint64_t>(n));
  return r->pMethods->xWrite(r, p, n, off);
}
int MTruncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xTruncate(r, size);
}
int MSync(sqlite3_file* f, int flags) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xSync(r, flags);
}
int MFileSize(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xFileSize(r, size);
}
int MLock(sqlite3_file* f, int level) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xLock(r, level);
}
int MUnlock(sqlite3_file* f, int level) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xUnlock(r, level);
}
int MCheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xCheckReservedLock(r, out);
}
int MFileControl(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xFileControl(r, op, arg);
}
int MSectorSize(sqlite3_file* f) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xSectorSize(r);
}
int MDeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* r = Metered(f)->Real();
  return r->pMethods->xDeviceCharacteristics(r);
}

// Version 1: writable files here keep their journal in memory or none, so
// neither shared memory (WAL) nor memory mapping is ever asked for.
const sqlite3_io_methods kMeteredMethods = {1,
                                            MClose,
                                            MRead,
                                            MWrite,
                                            MTruncate,
                                            MSync,
                                            MFileSize,
                                            MLock,
                                            MUnlock,
                                            MCheckReservedLock,
                                            MFileControl,
                                            MSectorSize,
                                            MDeviceCharacteristics,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};

int MOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
          int* out_flags) {
  auto* root = static_cast<sqlite3_vfs*>(vfs->pAppData);
  MeteredFile* m = Metered(f);
  m->base.pMethods = nullptr;
  sqlite3_file* r = m->Real();
  r->pMethods = nullptr;
  int rc = root->xOpen(root, name, r, flags, out_flags);
  if (r->pMethods != nullptr) {
    // SQLite closes a file through our methods whenever they are set, even
    // after a failed open.
    m->base.pMethods = &kMeteredMethods;
  }
  return rc;
}

}  // namespace

// One VFS per writable DB that meters: the real default VFS with every
// file it opens wrapped, telling the DB's callback.
struct MeteredVFS {
  // Standard layout, so the sqlite3_vfs that SQLite hands back leads to it.
  struct Box {
    sqlite3_vfs vfs;
    MeteredVFS* owner;
  };
  Box box{};
  std::string name;
  std::function<void(uint64_t)> on_write;
  bool registered = false;

  base::Error Register(std::function<void(uint64_t)> fn) {
    static std::atomic<uint64_t> serial{0};
    sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
    if (root == nullptr) return base::NewError("bucketstore: no SQLite VFS");
    on_write = std::move(fn);
    name = "bucketstore-metered-" + std::to_string(++serial);
    box.vfs = *root;
    box.vfs.szOsFile = static_cast<int>(sizeof(MeteredFile)) + root->szOsFile;
    box.vfs.zName = name.c_str();
    box.vfs.pNext = nullptr;
    box.vfs.pAppData = root;
    box.vfs.xOpen = &Open;
    box.owner = this;
    int rc = sqlite3_vfs_register(&box.vfs, 0);
    if (rc != SQLITE_OK) return SqliteError(nullptr, rc, "register VFS");
    registered = true;
    return {};
  }
  ~MeteredVFS() {
    if (registered) sqlite3_vfs_unregister(&box.vfs);
  }

 private:
  static int Open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f,
                  int flags, int* out_flags) {
    MeteredVFS* self = reinterpret_cast<Box*>(v)->owner;
    Metered(f)->on_write = &self->on_write;
    return MOpen(v, name, f, flags, out_flags);
  }
};

// ---- Stager ----

namespace {

// Encoded operations of one bucket: a tag byte ('P' put, 'D' delete, 'R' a
// put whose row will be put again: see Stager::holds), the
// key's and the value's lengths (4 bytes each, host order), the key, the
// value. Only this file encodes and decodes them, within one process.
constexpr size_t kOpHead = 9;  // the tag and the two lengths
// The value given in parts, joined. One growth of `ops` for the whole
// operation: a recorder appends several to each row it puts.
void AppendOpParts(std::string* ops, char tag, std::string_view k,
                   std::initializer_list<std::string_view> v) {
  size_t vsize = 0;
  for (std::string_view part : v) vsize += part.size();
  const uint32_t kn = static_cast<uint32_t>(k.size());
  const uint32_t vn = static_cast<uint32_t>(vsize);
  const size_t at = ops->size();
  const size_t end = at + kOpHead + k.size() + vsize;
  ops->resize_and_overwrite(end, [&](char* d, size_t) {
    char* p = d + at;
    p[0] = tag;
    std::memcpy(p + 1, &kn, 4);
    std::memcpy(p + 5, &vn, 4);
    p += kOpHead;
    if (!k.empty()) std::memcpy(p, k.data(), k.size());
    p += k.size();
    for (std::string_view part : v) {
      if (!part.empty()) std::memcpy(p, part.data(), part.size());
      p += part.size();
    }
    return end;
  });
}
void AppendOp(std::string* ops, char tag, std::string_view k,
              std::string_view v) {
  AppendOpParts(ops, tag, k, {v});
}

struct Op {
  char tag;
  std::string_view key;
  std::string_view value;
};
// Decodes the operation at *i into *op and moves *i past it; false, with *i
// unchanged, when `ops` holds no whole operation there (the rest of a log
// still to be read).
bool NextOp(std::string_view ops, size_t* i, Op* op) {
  if (*i + kOpHead > ops.size()) return false;
  uint32_t kn, vn;
  std::memcpy(&kn, ops.data() + *i + 1, 4);
  std::memcpy(&vn, ops.data() + *i + 5, 4);
  if (*i + kOpHead + kn + vn > ops.size()) return false;
  op->tag = ops[*i];
  op->key = ops.substr(*i + kOpHead, kn);
  op->value = ops.substr(*i + kOpHead + kn, vn);
  *i += kOpHead + static_cast<size_t>(kn) + vn;
  return true;
}

// One put of a paged stager's log, by the bytes of its key: applied to the
// pages as they are copied when it rewrites a row there with a value of
// the same size.
struct Patch {
  // The key's first eight bytes, big-endian, zero after a shorter key's
  // end: two keys whose heads differ sort as their heads do, so the sort
  // of the patches compares their bytes only where the heads are equal (a
  // node id's patches never: the key is its id).
  uint64_t head;
  uint32_t key_off, key_len;  // into the keys' bytes kept beside them
  // Into the log (of at most 4 GiB, else it goes through SQLite whole);
  // also the log's order: of two puts of a key, the later one counts.
  uint32_t value_off;
  uint32_t value_len;
};

uint64_t KeyHead(std::string_view key) {
  uint8_t b[8] = {};
  std::memcpy(b, key.data(), std::min<size_t>(key.size(), 8));
  uint64_t h = 0;
  for (uint8_t c : b) h = (h << 8) | c;
  return h;
}

// Adds the patch of a put of `key` whose value, of `value_len` bytes, lies
// at `value_off` of the log, its key's bytes appended to `keys`. Where an
// offset or size outgrows 32 bits, the caller gives the patches up.
void AddPatch(std::vector<Patch>* patches, std::string* keys,
              std::string_view key, uint64_t value_off, size_t value_len) {
  patches->push_back(Patch{KeyHead(key), static_cast<uint32_t>(keys->size()),
                           static_cast<uint32_t>(key.size()),
                           static_cast<uint32_t>(value_off),
                           static_cast<uint32_t>(value_len)});
  keys->append(key);
}

// Operations handed over but not yet taken by the stager's thread; the
// committing writer waits above it, so staging holds at most about twice
// this per bucket.
constexpr size_t kMaxQueuedOps = 512 << 10;

// Sets the page size of a file that has no table yet; SQLite ignores it on
// any other (a file keeps the size it was made with).
std::string PageSizePragma(int page_bytes) {
  if (page_bytes <= 0) return {};
  return "PRAGMA page_size=" + std::to_string(page_bytes) + ";";
}

base::Error ExecOn(sqlite3* db, const std::string& sql) {
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &errmsg);
  sqlite3_free(errmsg);
  if (rc != SQLITE_OK) return SqliteError(db, rc, sql);
  return {};
}

// Runs `body` in one write transaction of `db`: committed when it went
// well, rolled back when it or the commit failed.
base::Error WriteTx(sqlite3* db, const std::function<base::Error()>& body) {
  if (base::Error e = ExecOn(db, "BEGIN IMMEDIATE")) return e;
  base::Error err = body();
  if (!err) err = ExecOn(db, "COMMIT");
  if (err) base::IgnoreError(ExecOn(db, "ROLLBACK"));
  return err;
}

// The page size in the header `h` (its first 100 bytes): two bytes, where
// 1 stands for 65536.
uint32_t HeaderPageSize(const std::string& h) {
  const auto* hb = reinterpret_cast<const uint8_t*>(h.data());
  uint32_t page = (uint32_t{hb[16]} << 8) | hb[17];
  return page == 1 ? 65536 : page;
}

// Whether the file whose first 100 bytes are `h` can take pages written
// directly: a page size SQLite accepts, room for the format's smallest
// usable size, and no auto-vacuum (whose pointer-map pages a direct writer
// would have to keep). Sets the page and usable sizes when it can.
bool LoadableLayout(const std::string& h, uint32_t* page_size,
                    uint32_t* usable) {
  const auto* hb = reinterpret_cast<const uint8_t*>(h.data());
  uint32_t page = HeaderPageSize(h);
  uint32_t reserved = hb[20];
  if (page < 512 || (page & (page - 1)) != 0 || page - reserved < 480 ||
      Get32(hb + 52) != 0) {
    return false;
  }
  *page_size = page;
  *usable = page - reserved;
  return true;
}

// LoadableLayout of the file open at `fd`, from its header; false also
// when the header cannot be read.
bool LoadableFile(int fd, uint32_t* page_size, uint32_t* usable) {
  std::string h(100, '\0');
  return ::pread(fd, h.data(), h.size(), 0) == static_cast<ssize_t>(h.size()) &&
         LoadableLayout(h, page_size, usable);
}

// The top page of the b-tree of `table` (quoted, as HexName gives it).
base::Result<uint32_t> TableRoot(sqlite3* db, const std::string& table) {
  base::Result<Stmt> q =
      PrepareStmt(db, "SELECT rootpage FROM sqlite_schema WHERE name=?1");
  if (!q) return base::Fail(q.error());
  std::string bare = table.substr(1, table.size() - 2);
  sqlite3_bind_text(q->get(), 1, bare.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(q->get());
  int64_t root = rc == SQLITE_ROW ? sqlite3_column_int64(q->get(), 0) : 0;
  q->reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return base::Fail(SqliteError(db, rc, "read schema"));
  }
  if (root < 2 || root > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::NewError("bucketstore: no root page for " + table,
                                     base::Category::kCorrupt));
  }
  return static_cast<uint32_t>(root);
}

}  // namespace

// Who uses a writable file's one connection: a transaction (from Begin to
// its end) or an in-place stager's thread (for one batch of operations),
// one at a time.
struct ConnTurn {
  std::mutex mu;
  std::condition_variable free;
  bool tx = false;      // guarded by mu
  bool stager = false;  // guarded by mu

  void AcquireForTx() {
    std::unique_lock<std::mutex> lock(mu);
    free.wait(lock, [&] { return !stager; });
    tx = true;
  }
  void AcquireForStager() {
    std::unique_lock<std::mutex> lock(mu);
    free.wait(lock, [&] { return !stager && !tx; });
    stager = true;
  }
  void Release(bool by_tx) {
    {
      std::lock_guard<std::mutex> lock(mu);
      (by_tx ? tx : stager) = false;
    }
    free.notify_all();
  }
};

// Hands out page numbers of a writable file to the builders of direct
// stagers (see Stager::direct), after every page SQLite knows of, and none
// while SQLite holds the file: a transaction that takes the connection
// while buckets are staged first has the pages handed out so far counted
// in the file's header, and the pages SQLite adds meanwhile are skipped
// once it gives the file back.
struct PageAllocator {
  std::mutex mu;
  std::condition_variable free;
  uint32_t next = 0;    // guarded by mu
  uint32_t known = 0;   // guarded by mu: the page count SQLite knows of
  bool sqlite = false;  // guarded by mu
  uint32_t lock = 0;    // the lock-byte page, never handed out

  uint32_t Take() {
    std::unique_lock<std::mutex> l(mu);
    free.wait(l, [&] { return !sqlite; });
    uint32_t n = next++;
    if (n == lock) n = next++;
    return n;
  }
};

namespace {
base::Error PReadAll(int fd, char* p, size_t n, off_t off);
// A sorted stager's bounds (kSortChunkBytes, kSortRunBytes), smaller in
// tests.
std::atomic<size_t> sort_chunk_bytes{kSortChunkBytes};
std::atomic<size_t> sort_run_bytes{kSortRunBytes};
// The final merge's shared read buffers (kSortMergeReadTotal,
// kSortMergeReadFloor), smaller in tests.
std::atomic<size_t> sort_merge_read_total{kSortMergeReadTotal};
std::atomic<size_t> sort_merge_read_floor{kSortMergeReadFloor};
// The least a sorted stager's runs take for its rows to be counted
// (kSortCountBytes), less in tests.
std::atomic<size_t> sort_count_bytes{kSortCountBytes};
// The pages a direct stager holds (kHoldPageBytes), fewer in tests.
std::atomic<size_t> hold_page_bytes{kHoldPageBytes};
// Tests' faults at Unstage (SetStagedFaultForTest), copied where asked;
// and the pages added to each planned range.
std::mutex staged_fault_mu;
StagedFault staged_fault;
std::atomic<int64_t> planned_pages_skew{0};
StagedFault StagedFaultNow() {
  std::lock_guard<std::mutex> lock(staged_fault_mu);
  return staged_fault;
}
}  // namespace

StagedFault SetStagedFaultForTest(StagedFault fault) {
  std::lock_guard<std::mutex> lock(staged_fault_mu);
  std::swap(staged_fault, fault);
  return fault;
}

int64_t SetPlannedPagesSkewForTest(int64_t pages) {
  return planned_pages_skew.exchange(pages);
}

size_t SetHoldPageBytesForTest(size_t bytes) {
  return hold_page_bytes.exchange(bytes);
}

size_t SetSortCountBytesForTest(size_t bytes) {
  return sort_count_bytes.exchange(bytes);
}

std::pair<size_t, size_t> SetSortBytesForTest(size_t chunk, size_t run) {
  return {sort_chunk_bytes.exchange(chunk), sort_run_bytes.exchange(run)};
}

std::pair<size_t, size_t> SetSortMergeReadForTest(size_t total, size_t floor) {
  return {sort_merge_read_total.exchange(total),
          sort_merge_read_floor.exchange(floor)};
}

// One staged bucket: its scratch file, its connection and the thread that
// applies the committed operations in the order they were handed over. An
// in-place stager has no file of its own: its thread applies the operations
// straight to the bucket's table through the file's own connection, taking
// turns with the transactions (`turn`), so nothing is copied at the end.
struct Stager {
  std::string name;
  std::string table;
  std::string file;
  sqlite3* db = nullptr;
  ConnTurn* turn = nullptr;  // set for an in-place stager
  Stmt put, del;
  // Each compiled on its first use (ManyPut): a statement of hundreds of
  // rows costs more to compile than a small bucket's every put.
  std::array<Stmt, kPutManyRows.size()> put_many;
  // Why a multi-row statement did not compile: the failure its batch
  // reports, in place of the step's.
  base::Error prepare_err;
  std::thread thread;
  std::mutex mu;
  std::condition_variable work, room;
  std::vector<std::string> queue;  // guarded by mu
  std::vector<std::string> spare;  // guarded by mu: emptied buffers to reuse
  size_t queued = 0;               // guarded by mu
  bool closing = false;            // guarded by mu
  base::Error err;                 // guarded by mu; sticky
  // The bucket's sequence while it is staged, as the last committed
  // transaction left it (touched by the writer's thread only); Unstage
  // stores it in the catalogue when a transaction changed it.
  uint64_t sequence = 0;
  bool sequence_dirty = false;
  // A paged stager has no SQLite file: puts whose keys come after every
  // key before them go straight into b-tree pages of `file` (numbered from
  // 1, the root at 1) by the bulk loader's builder, and every other
  // operation, in order, to the log file `log`. Unstage copies the pages
  // into the bucket's table and applies the log.
  bool paged = false;
  // A paged stager whose operations first pass through the window below,
  // as an in-place one's do: a bucket written nearly in key order then
  // has nearly all its rows laid out as pages, and only the few that come
  // later than the window allows go to the log.
  bool windowed = false;
  // A direct stager is a paged one without the scratch file of pages: its
  // builder writes the pages straight into the file, at numbers handed
  // out by the file's PageAllocator as they fill, and its top page into
  // the bucket's table root, so Unstage has none of them to copy and the
  // file's writeback can start while the scan goes on. Its log is put
  // through SQLite at Unstage.
  bool direct = false;
  // A direct stager outside a window holds pages back: a row put with
  // Bucket::PutRewrittenLater (tag 'R') will be put again, with a value of
  // the same size (a directory reported again with its totals), and the
  // page it lands on stays in memory until that rewrite has come, which
  // is applied to it there; then it is written. So the page is written
  // once, and the rewrite costs neither the log nor a copy of the pages at
  // Unstage. At most kHoldPageBytes of pages are held: the oldest is
  // written as it is when another comes, and its rows' rewrites go to the
  // log.
  bool holds = false;
  struct Awaited {
    uint64_t page = 0;       // the held page's seal number; 0 while unsealed
    uint32_t off = 0;        // of the value on that page
    uint32_t size = 0;       // of the value put first
    bool rewritten = false;  // before its page was sealed: `value`
    std::string value;
  };
  // Rows whose rewrite has not come: on a held page, or on a page the
  // builder has not sealed yet.
  std::unordered_map<std::string, Awaited> awaited;
  struct HeldPage {
    uint32_t number = 0;
    uint32_t waiting = 0;  // rows on it still awaited
    std::vector<uint8_t> buf;
    std::vector<std::string> keys;  // of its awaited rows
  };
  std::map<uint64_t, HeldPage> held_pages;  // by seal number, oldest first
  size_t hold_limit = 0;                    // pages
  uint64_t seals = 0;
  // The top page of the scratch file's table (a stager with a file of its
  // own): Unstage reads its rows straight from the scratch pages.
  uint32_t scratch_root = 0;
  int pages_fd = -1;
  int log_fd = -1;
  std::string log;
  uint32_t page_size = 0;
  uint32_t usable = 0;
  std::unique_ptr<TreeBuilder> tree;
  std::vector<bool> overflow;  // overflow pages of `file`, by number
  std::string last_key;        // of the last row the builder took
  bool any = false;
  std::string log_buf;  // not yet written to `log`
  uint64_t log_size = 0;
  // The log's puts, gathered by the stager's thread as it logs them (in
  // log order, their keys' bytes beside them), so that Unstage need not
  // read the log back to find them: the `nodes` log of a large build is
  // tens of megabytes of directories' second reports, and its read held
  // up the copy of the pages it patches. Given up for good, and the log
  // read as before, once it logs a delete or outgrows a patch's 32-bit
  // offsets (ReadPatches then gives up too).
  std::vector<Patch> logged;
  std::string logged_keys;
  bool logged_all = true;
  const std::function<void(uint64_t)>* on_write = nullptr;
  // An in-place stager's window: the operations handed over and not yet
  // applied, applied smallest key first once the window is full (and all
  // of them when the stager stops), the last one of each key only. A
  // writer that puts its keys nearly in order (a walk's paths: a
  // directory's files before its subdirectories' trees) then reaches the
  // table in key order, so nearly every put lands at the table's right
  // edge instead of splitting pages in its middle, and a key put twice
  // within the window (a directory reported again) is written once.
  // Operations on different keys commute, so the table ends as the writes
  // in their own order leave it. Touched by the stager's thread only.
  struct Held {
    uint32_t off;  // of the key in `arena`, the value right after it
    uint32_t key_len;
    uint32_t value_len;
    char tag;
    // Without substr's bounds check: a window's rounds take the keys
    // apart tens of times each.
    std::string_view Key(const std::string& a) const {
      return std::string_view(a.data() + off, key_len);
    }
    std::string_view Value(const std::string& a) const {
      return std::string_view(a.data() + off + key_len, value_len);
    }
  };
  // Sorted by key, one entry a key: what earlier rounds kept back.
  std::vector<Held> held;
  // In the order handed over, since the last round.
  std::vector<Held> fresh;
  std::vector<Held> merged;  // a round's scratch, kept for its capacity
  // SortRuns' scratch, kept for their capacity: the ends of the runs
  // still to merge, and the keys merged in one pass.
  std::vector<size_t> run_ends;
  std::vector<Held> sort_buf;
  std::string arena, next_arena;
  size_t window_bytes = 0;
  // A sorted stager takes its keys in any order, without a file of pages
  // or SQLite's: the operations handed over gather in `fresh` and `arena`,
  // are sorted a chunk at a time, the last of each key kept, into runs in
  // memory, and those are merged into one run of `runs_fd` (a scratch
  // file already unlinked) once they outgrow their bound. When the stager
  // stops, only the last chunk is sorted; Unstage merges the runs in key
  // order into the bucket's pages (EachSorted) beside the copy of the
  // paged buckets, so most of the sorting was done while the writer went
  // on.
  bool sorted = false;
  int runs_fd = -1;
  uint64_t runs_size = 0;
  struct Span {
    uint64_t off, end;
  };
  std::vector<Span> runs;  // in the runs file, oldest first
  // Newer than those, oldest first, its operations encoded as a batch's
  // are.
  std::vector<std::string> mem_runs;
  size_t mem_bytes = 0;
  size_t chunk_bytes = kSortChunkBytes;  // the bounds, as started
  size_t run_bytes = kSortRunBytes;
  size_t count_bytes = kSortCountBytes;
  // The shape of what a sorted stager took: its puts' key and value sizes
  // while they are all the same (`sorted_mixed` once they are not), and
  // whether it took a delete. Rows of one size, none deleted, are counted
  // as the stager stops (`sorted_rows`): their pages can then be planned
  // before they are laid out.
  uint64_t sorted_puts = 0;
  uint32_t sorted_key_bytes = 0, sorted_value_bytes = 0;
  bool sorted_mixed = false, sorted_deletes = false;
  std::optional<uint64_t> sorted_rows;

  ~Stager() {
    base::IgnoreError(Stop());
    CloseFiles();
  }

  void CloseFiles() {
    if (pages_fd >= 0) ::close(pages_fd);
    if (log_fd >= 0) ::close(log_fd);
    if (runs_fd >= 0) ::close(runs_fd);
    pages_fd = log_fd = runs_fd = -1;
  }

  // Creates the scratch file `name` (mode 0600, a leftover of the same name
  // replaced), open for reading and writing in *fd.
  static base::Error CreateScratch(const std::string& name, int* fd) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      return base::NewPathError("unlink", name, errno);
    }
    *fd = ::open(name.c_str(),
                 O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd < 0) return base::NewPathError("open", name, errno);
    return {};
  }

  // Opens the runs file at `name`, unlinked at once (a leftover of the same
  // name replaced), and starts the thread of a sorted stager.
  base::Error StartSorted(const std::string& name,
                          const std::function<void(uint64_t)>* meter) {
    if (base::Error e = CreateScratch(name, &runs_fd)) return e;
    if (::unlink(name.c_str()) != 0) {
      return base::NewPathError("unlink", name, errno);
    }
    sorted = true;
    chunk_bytes = sort_chunk_bytes.load();
    run_bytes = sort_run_bytes.load();
    count_bytes = sort_count_bytes.load();
    on_write = meter;
    thread = std::thread([this] { Run(); });
    return {};
  }

  // Creates the scratch files (mode 0600, replacing leftovers) and starts
  // the thread.
  // A direct stager (`alloc` set) has the log file only; its builder
  // writes into `file_fd` and tops the table at page `root`.
  base::Error StartPaged(uint32_t page_bytes, uint32_t usable_bytes,
                         const std::function<void(uint64_t)>* meter,
                         PageAllocator* alloc = nullptr, int file_fd = -1,
                         uint32_t root = 0) {
    for (auto [name, fd] : {std::pair{&file, &pages_fd}, {&log, &log_fd}}) {
      if (alloc != nullptr && fd == &pages_fd) continue;
      if (base::Error e = CreateScratch(*name, fd)) return e;
    }
    paged = true;
    page_size = page_bytes;
    usable = usable_bytes;
    on_write = meter;
    if (alloc != nullptr) {
      direct = true;
      tree = std::make_unique<TreeBuilder>(file_fd, page_size, usable, 2, root,
                                           on_write);
      tree->SetAllocator([alloc] { return alloc->Take(); });
      if (!windowed) {
        holds = true;
        hold_limit = std::max<size_t>(1, hold_page_bytes.load() / page_size);
        tree->SetPageSink([this](uint32_t number, const uint8_t* data) {
          return TakeSealed(number, data);
        });
      }
    } else {
      tree = std::make_unique<TreeBuilder>(pages_fd, page_size, usable, 2, 1,
                                           on_write);
      tree->SetScratch(&overflow);
    }
    thread = std::thread([this] { Run(); });
    return {};
  }

  base::Error FlushLog() {
    size_t done = 0;
    while (done < log_buf.size()) {
      ssize_t w = ::pwrite(log_fd, log_buf.data() + done, log_buf.size() - done,
                           static_cast<off_t>(log_size + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::NewPathError("write", log, errno);
      }
      done += static_cast<size_t>(w);
    }
    if (done != 0 && on_write != nullptr && *on_write) (*on_write)(done);
    log_size += done;
    log_buf.clear();
    return {};
  }

  // Starts the thread, which first prepares the statements on the file's
  // own connection `conn` (taking its turn).
  base::Error StartInPlace(sqlite3* conn, ConnTurn* conn_turn) {
    db = conn;
    turn = conn_turn;
    thread = std::thread([this] {
      turn->AcquireForStager();
      base::Error e = PrepareStatements();
      turn->Release(false);
      RunAfter(std::move(e));
    });
    return {};
  }

  // Creates the scratch file (mode 0600, replacing a leftover) and starts
  // the thread, which first opens it and makes the bucket's table there.
  base::Error Start(const char* vfs, int page_bytes) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return base::NewPathError("unlink", file, errno);
    }
    int fd = ::open(file.c_str(),
                    O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::NewPathError("open", file, errno);
    ::close(fd);
    thread = std::thread(
        [this, vfs, page_bytes] { RunAfter(OpenScratch(vfs, page_bytes)); });
    return {};
  }

  // Opens the scratch file, makes the bucket's table in it and prepares
  // the statements (on the stager's thread: opening a connection costs a
  // few milliseconds a stager, which the caller's scan then no longer
  // waits for).
  base::Error OpenScratch(const char* vfs, int page_bytes) {
    int rc = sqlite3_open_v2(
        file.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        vfs);
    if (rc != SQLITE_OK) return SqliteError(db, rc, "open " + file);
    // Scratch: no journal, no sync, a small cache (appends touch only the
    // right edge of the tree).
    if (base::Error e = ExecOn(
            db, PageSizePragma(page_bytes) +
                    "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;"
                    "PRAGMA locking_mode=EXCLUSIVE;PRAGMA cache_size=-256;"
                    "PRAGMA temp_store=MEMORY;" +
                    TableDDL(table))) {
      return e;
    }
    base::Result<uint32_t> root = TableRoot(db, table);
    if (!root) return root.error();
    scratch_root = *root;
    return PrepareStatements();
  }

  // The thread's body after its set-up: a failed set-up is the stager's
  // sticky failure (Hand, Failure and Stop give it; nothing is applied).
  void RunAfter(base::Error setup) {
    if (setup) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!err) err = std::move(setup);
      }
      room.notify_all();
    }
    Run();
  }

  base::Error PrepareStatements() {
    base::Result<Stmt> p = PrepareStmt(
        db, "INSERT OR REPLACE INTO " + table + "(k,v) VALUES(?1,?2)");
    if (!p) return p.error();
    put = std::move(*p);
    base::Result<Stmt> d =
        PrepareStmt(db, "DELETE FROM " + table + " WHERE k=?1");
    if (!d) return d.error();
    del = std::move(*d);
    return {};
  }

  // Hands one transaction's operations over; waits while the thread is
  // behind. Gives the thread's failure instead, if it had one.
  base::Error Hand(std::string ops) {
    std::unique_lock<std::mutex> lock(mu);
    room.wait(lock, [&] { return queued < kMaxQueuedOps || err; });
    if (err) return err;
    queued += ops.size();
    queue.push_back(std::move(ops));
    work.notify_one();
    return {};
  }

  // An empty buffer for the next transaction's operations.
  std::string Buffer() {
    std::lock_guard<std::mutex> lock(mu);
    if (spare.empty()) return {};
    std::string b = std::move(spare.back());
    spare.pop_back();
    return b;
  }

  base::Error Failure() {
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }

  // Asks the thread to end once its queue is empty, without waiting for
  // it: the stagers of a file asked so before any is stopped do their last
  // work (a window's last round, a log's tail) side by side.
  void Close() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      closing = true;
    }
    work.notify_one();
  }

  // Lets the thread apply what is queued, joins it and closes the scratch
  // connection; gives the thread's failure.
  base::Error Stop() {
    if (thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        closing = true;
      }
      work.notify_one();
      thread.join();
    }
    if (paged) {
      if (log_fd >= 0 && !log_buf.empty()) {
        base::Error e = FlushLog();
        std::lock_guard<std::mutex> lock(mu);
        if (e && !err) err = e;
      }
      return Failure();
    }
    if (turn != nullptr) {
      // The statements belong to the file's connection, which another
      // in-place stager may be using.
      if (db != nullptr) {
        turn->AcquireForStager();
        put.reset();
        del.reset();
        for (Stmt& m : put_many) m.reset();
        turn->Release(false);
      }
      db = nullptr;
      return Failure();
    }
    put.reset();
    del.reset();
    for (Stmt& m : put_many) m.reset();
    if (db != nullptr) {
      int rc = sqlite3_close(db);
      if (rc != SQLITE_OK) {
        std::lock_guard<std::mutex> lock(mu);
        if (!err) err = SqliteError(db, rc, "close " + file);
        sqlite3_close_v2(db);
      }
      db = nullptr;
    }
    return Failure();
  }

  // Finishes the builder's table (a stopped paged stager's), then writes
  // every page still held and logs the rewrites that no page took.
  base::Error FinishTree();

 private:
  void Run() {
    for (;;) {
      std::vector<std::string> batch;
      bool failed;
      {
        std::unique_lock<std::mutex> lock(mu);
        work.wait(lock, [&] { return !queue.empty() || closing; });
        if (queue.empty()) {
          failed = static_cast<bool>(err);
          lock.unlock();
          // Stopping: what the window holds goes in now (a sorted
          // stager's last chunk is sorted, and its rows counted).
          if (!failed && (!held.empty() || !fresh.empty() || sorted)) {
            base::Error e = Apply({});
            lock.lock();
            if (e) err = e;
          }
          return;
        }
        batch.swap(queue);
        queued = 0;
        failed = static_cast<bool>(err);
      }
      room.notify_all();
      base::Error e = failed ? base::Error() : Apply(batch);
      {
        // Buffers go back to the writer, which fills them again: no
        // allocation per transaction, none freed across threads.
        std::lock_guard<std::mutex> lock(mu);
        if (e) err = e;
        for (std::string& b : batch) {
          if (spare.size() >= 4) break;
          b.clear();
          spare.push_back(std::move(b));
        }
      }
      room.notify_all();
    }
  }

  // Applies the operations (an in-place stager's through its window);
  // runs of puts go many to a statement (kPutManyRows), which SQLite
  // applies row by row in the same order.
  base::Error Apply(const std::vector<std::string>& batch) {
    if (sorted) return ApplySorted(batch);
    if (paged) return windowed ? ApplyPagedWindowed(batch) : ApplyPaged(batch);
    if (turn == nullptr) return ApplyInTx(batch);
    turn->AcquireForStager();
    base::Error e = ApplyWindowed(batch);
    turn->Release(false);
    return e;
  }

  // An operation's share of the window's bound.
  static size_t HeldBytes(size_t key_len, size_t value_len) {
    return key_len + value_len + 2 * sizeof(Held);
  }

  // Applies the batch through the window (see `held`): once it is over its
  // bound, a round sorts what came since the last one into what was kept
  // back and applies the smallest keys until half the bound is left; with
  // `batch` empty (the stager stops), everything. One transaction on the
  // file's connection, whose turn the caller holds.
  base::Error ApplyWindowed(const std::vector<std::string>& batch) {
    if (base::Error e = ExecOn(db, "BEGIN IMMEDIATE")) return e;
    int rc = Window(batch, [this](size_t keep) { return Round(keep); });
    if (rc != SQLITE_DONE) return Failed(rc, name);
    return ExecOn(db, "COMMIT");
  }

  // Takes the batch into the window, running `round` (an int result,
  // SQLITE_DONE when it went well) whenever the window is over its bound
  // and, with `batch` empty (the stager stops), once for all it holds.
  template <typename RoundFn>
  int Window(const std::vector<std::string>& batch, const RoundFn& round) {
    if (arena.capacity() < kInPlaceWindowBytes) {
      // At their full size at once (they trade places at every round):
      // grown by doubling they would take up to twice the bound each.
      arena.reserve(kInPlaceWindowBytes);
      next_arena.reserve(kInPlaceWindowBytes);
    }
    for (const std::string& ops : batch) {
      size_t i = 0;
      Op op;
      while (NextOp(ops, &i, &op)) {
        if (arena.size() + op.key.size() + op.value.size() >
            std::numeric_limits<uint32_t>::max()) {
          if (int rc = round(0); rc != SQLITE_DONE) return rc;
        }
        fresh.push_back(Held{static_cast<uint32_t>(arena.size()),
                             static_cast<uint32_t>(op.key.size()),
                             static_cast<uint32_t>(op.value.size()), op.tag});
        arena.append(op.key);
        arena.append(op.value);
        window_bytes += HeldBytes(op.key.size(), op.value.size());
        if (window_bytes > kInPlaceWindowBytes) {
          if (int rc = round(kInPlaceWindowBytes / 2); rc != SQLITE_DONE) {
            return rc;
          }
        }
      }
    }
    if (batch.empty()) return round(0);
    return SQLITE_DONE;
  }

  // The failure of a step that gave `rc` in a transaction of `db` (or of
  // the multi-row statement that did not compile), once rolled back.
  base::Error Failed(int rc, const std::string& staging) {
    base::Error e =
        prepare_err ? prepare_err : SqliteError(db, rc, "stage " + staging);
    base::IgnoreError(ExecOn(db, "ROLLBACK"));
    return e;
  }

  // One round of the window: applies its smallest keys until at most
  // `keep` bytes of it are left, and keeps those back in `held`.
  int Round(size_t keep) {
    size_t left = 0;
    const size_t cut = SortWindow(keep, &left);
    KeyValue group[kPutManyRows[0]];
    size_t grouped = 0;
    auto puts = [&] { return StorePuts(group, &grouped); };
    int rc = SQLITE_DONE;
    for (size_t i = 0; i < cut && rc == SQLITE_DONE; ++i) {
      const Held& h = merged[i];
      if (h.tag == 'P') {
        group[grouped++] = KeyValue{h.Key(arena), h.Value(arena)};
        if (grouped == kPutManyRows[0]) rc = puts();
        continue;
      }
      rc = puts();
      if (rc != SQLITE_DONE) break;
      sqlite3_stmt* st = del.get();
      BindBlob(st, 1, h.Key(arena));
      rc = sqlite3_step(st);
      sqlite3_reset(st);
    }
    if (rc == SQLITE_DONE) rc = puts();
    KeepBack(cut, left);
    return rc;
  }

  // Sorts what came since the last round into what was kept back, the last
  // operation of each key only (in `merged`), and gives how many of its
  // smallest keys go now for at most `keep` bytes to be left (`*left`).
  size_t SortWindow(size_t keep, size_t* left) {
    auto less = [this](const Held& x, const Held& y) {
      return base::BytesLess(x.Key(arena), y.Key(arena));
    };
    // Equal keys stay in the order they came, older first, so the last of
    // each is the one that counts.
    SortRuns(less);
    merged.resize(held.size() + fresh.size());
    MergeTwo(held.data(), held.data() + held.size(), fresh.data(),
             fresh.data() + fresh.size(), merged.data(), less);
    fresh.clear();
    size_t n = 0;
    for (size_t i = 0; i < merged.size(); ++i) {
      if (i + 1 < merged.size() &&
          merged[i].Key(arena) == merged[i + 1].Key(arena)) {
        continue;
      }
      merged[n++] = merged[i];
    }
    merged.resize(n);
    size_t total = 0;
    for (const Held& h : merged) total += HeldBytes(h.key_len, h.value_len);
    // The smallest keys go until what is left fits in `keep`.
    size_t cut = 0;
    for (; cut < merged.size() && total > keep; ++cut) {
      total -= HeldBytes(merged[cut].key_len, merged[cut].value_len);
    }
    *left = total;
    return cut;
  }

  // The first of [p, end) for which `before` is false (it is true up to
  // some point and false after), found by probing p[0], p[1], p[3], p[7]
  // ... and then searching between the last two probes: a few comparisons
  // when the point is near p, where a binary search of the whole range
  // took its logarithm.
  template <typename Before>
  static const Held* Gallop(const Held* p, const Held* end,
                            const Before& before) {
    const size_t n = static_cast<size_t>(end - p);
    size_t lo = 0, probe = 0, step = 1;
    while (probe < n && before(p[probe])) {
      lo = probe + 1;
      probe += step;
      step *= 2;
    }
    return std::partition_point(p + lo, p + std::min(probe, n), before);
  }

  // Merges the sorted ranges a and b into `out`, stably (of equal keys,
  // a's first). A walk hands keys over in runs whose ranges seldom
  // overlap, or overlap in long stretches (a directory's entries, then
  // another's), so each side's stretch that goes before the other's next
  // key is found by Gallop and moved whole, instead of comparing key by
  // key.
  template <typename Less>
  static Held* MergeTwo(const Held* a, const Held* a_end, const Held* b,
                        const Held* b_end, Held* out, const Less& less) {
    while (a != a_end && b != b_end) {
      const Held* a_to =
          Gallop(a, a_end, [&](const Held& x) { return !less(*b, x); });
      out = std::copy(a, a_to, out);
      a = a_to;
      if (a == a_end) break;
      const Held* b_to =
          Gallop(b, b_end, [&](const Held& x) { return less(x, *a); });
      out = std::copy(b, b_to, out);
      b = b_to;
    }
    out = std::copy(a, a_end, out);
    return std::copy(b, b_end, out);
  }

  // Sorts `fresh` by key, stably: it arrives mostly as ascending runs (a
  // directory's entries in order), which are found and merged pairwise
  // until one is left, instead of sorting every key afresh.
  template <typename Less>
  void SortRuns(const Less& less) {
    const size_t n = fresh.size();
    run_ends.clear();
    for (size_t i = 1; i < n; ++i) {
      if (less(fresh[i], fresh[i - 1])) run_ends.push_back(i);
    }
    if (run_ends.empty()) return;
    run_ends.push_back(n);
    sort_buf.resize(n);
    Held* from = fresh.data();
    Held* to = sort_buf.data();
    while (run_ends.size() > 1) {
      size_t begin = 0, kept = 0;
      for (size_t r = 0; r < run_ends.size(); r += 2) {
        const size_t mid = run_ends[r];
        const size_t end = r + 1 < run_ends.size() ? run_ends[r + 1] : mid;
        MergeTwo(from + begin, from + mid, from + mid, from + end, to + begin,
                 less);
        run_ends[kept++] = end;
        begin = end;
      }
      run_ends.resize(kept);
      std::swap(from, to);
    }
    if (from != fresh.data()) fresh.swap(sort_buf);
  }

  // Keeps what a round left (merged[cut...]) back in `held`.
  void KeepBack(size_t cut, size_t left) {
    // What is kept back moves to a fresh arena (the applied bytes go).
    next_arena.clear();
    held.clear();
    for (size_t i = cut; i < merged.size(); ++i) {
      const Held& h = merged[i];
      held.push_back(Held{static_cast<uint32_t>(next_arena.size()), h.key_len,
                          h.value_len, h.tag});
      next_arena.append(arena, h.off, size_t{h.key_len} + h.value_len);
    }
    arena.swap(next_arena);
    window_bytes = left;
  }

  // The put of kPutManyRows[m] rows, compiled now if this is its first
  // use; nullptr when it does not compile (prepare_err).
  sqlite3_stmt* ManyPut(size_t m) {
    base::Result<sqlite3_stmt*> s =
        ManyCompiled(db, &put_many[m], table, kPutManyRows[m]);
    if (!s) {
      prepare_err = s.error();
      return nullptr;
    }
    return *s;
  }

  // Stores the pending puts: a whole group in one statement, a shorter
  // rest in the smaller ones, what remains one by one. Empties the group.
  int StorePuts(const KeyValue* group, size_t* grouped) {
    size_t j = 0;
    for (size_t m = 0; m < kPutManyRows.size(); ++m) {
      for (; *grouped - j >= kPutManyRows[m]; j += kPutManyRows[m]) {
        sqlite3_stmt* many = ManyPut(m);
        if (many == nullptr) return SQLITE_ERROR;
        int rc = StepMany(many, group + j, kPutManyRows[m]);
        if (rc != SQLITE_DONE) return rc;
      }
    }
    sqlite3_stmt* st = put.get();
    for (; j < *grouped; ++j) {
      BindBlob(st, 1, group[j].key);
      BindBlob(st, 2, group[j].value);
      int rc = sqlite3_step(st);
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return rc;
    }
    *grouped = 0;
    return SQLITE_DONE;
  }

  base::Error ApplyPaged(const std::vector<std::string>& batch) {
    for (const std::string& ops : batch) {
      size_t i = 0;
      Op op;
      while (NextOp(ops, &i, &op)) {
        if (base::Error e = AddPaged(op.tag, op.key, op.value)) return e;
      }
    }
    if (log_buf.size() >= (256u << 10)) return FlushLog();
    return {};
  }

  // A paged stager's operation: a put after every key so far goes into the
  // pages, anything else to the log.
  base::Error AddPaged(char tag, std::string_view key, std::string_view value) {
    bool after = !any || std::string_view(last_key) < key;
    if (after && tag != 'D') {
      if (base::Error e = tree->Add(key, value)) return e;
      any = true;
      last_key.assign(key);
      if (tag == 'R' && holds) {
        awaited[std::string(key)].size = static_cast<uint32_t>(value.size());
      }
      return {};
    }
    // A key after every row so far is in neither the pages nor the
    // log (every logged key came before a row): nothing to delete.
    if (after) return {};
    if (tag == 'R') tag = 'P';
    if (!awaited.empty()) {
      auto it = awaited.find(std::string(key));
      if (it != awaited.end()) {
        if (tag == 'P' && value.size() == it->second.size) {
          return Rewrite(it, value);
        }
        // Anything else goes to the log, on top of the row as first put.
        if (base::Error e = Unawait(it)) return e;
      }
    }
    Log(tag, key, value);
    return {};
  }

  // Logs the operation, keeping its patch while every one so far is kept.
  void Log(char tag, std::string_view key, std::string_view value) {
    if (logged_all) LogPatch(tag, key, value);
    AppendOp(&log_buf, tag, key, value);
  }

  // Keeps the patch of the operation about to be logged (see `logged`).
  void LogPatch(char tag, std::string_view key, std::string_view value) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    const uint64_t value_off = log_size + log_buf.size() + kOpHead + key.size();
    if (tag != 'P' || value_off + value.size() > kMax ||
        logged_keys.size() + key.size() > kMax || logged.size() >= kMax) {
      logged_all = false;
      std::vector<Patch>().swap(logged);
      std::string().swap(logged_keys);
      return;
    }
    AddPatch(&logged, &logged_keys, key, value_off, value.size());
  }

  // The awaited row's rewrite: applied to its held page, which is
  // written once no row on it is awaited, or kept until its page is
  // sealed.
  base::Error Rewrite(std::unordered_map<std::string, Awaited>::iterator it,
                      std::string_view value) {
    Awaited& a = it->second;
    if (a.page == 0) {
      a.value.assign(value);
      a.rewritten = true;
      return {};
    }
    const uint64_t page = a.page;
    std::memcpy(held_pages.find(page)->second.buf.data() + a.off, value.data(),
                value.size());
    awaited.erase(it);
    return Release(page);
  }

  // The row is no longer awaited: its page keeps the value it has.
  base::Error Unawait(std::unordered_map<std::string, Awaited>::iterator it) {
    const uint64_t page = it->second.page;
    awaited.erase(it);
    if (page == 0) return {};
    return Release(page);
  }

  // One row awaited on the held page `page` (its seal number) is done
  // with: the page is written once none is left.
  base::Error Release(uint64_t page) {
    auto hp = held_pages.find(page);
    if (--hp->second.waiting != 0) return {};
    base::Error e = WriteHeld(hp->second);
    held_pages.erase(hp);
    return e;
  }

  base::Error WriteHeld(const HeldPage& hp) {
    return tree->WritePage(hp.number, hp.buf.data());
  }

  // A page the builder sealed (see `holds`): written at once unless a row
  // on it is awaited.
  base::Error TakeSealed(uint32_t number, const uint8_t* data);

  // ApplyPaged through the window: each round's smallest keys go to
  // AddPaged in key order.
  base::Error ApplyPagedWindowed(const std::vector<std::string>& batch) {
    base::Error err;
    int rc = Window(batch, [&](size_t keep) {
      size_t left = 0;
      const size_t cut = SortWindow(keep, &left);
      for (size_t i = 0; i < cut && !err; ++i) {
        const Held& h = merged[i];
        err = AddPaged(h.tag, h.Key(arena), h.Value(arena));
      }
      KeepBack(cut, left);
      return err ? SQLITE_ERROR : SQLITE_DONE;
    });
    if (rc != SQLITE_DONE) return err;
    if (log_buf.size() >= (256u << 10)) return FlushLog();
    return {};
  }

  // A sorted stager's batch: gathered, sorted a chunk at a time into runs
  // kept in memory (see SortChunk); with `batch` empty (the stager stops),
  // the last chunk sorted.
  base::Error ApplySorted(const std::vector<std::string>& batch) {
    if (batch.empty()) return FinishSorted();
    if (arena.capacity() < chunk_bytes) arena.reserve(chunk_bytes);
    for (const std::string& ops : batch) {
      size_t i = 0;
      Op op;
      while (NextOp(ops, &i, &op)) {
        const size_t more = op.key.size() + op.value.size();
        if (!fresh.empty() &&
            (arena.size() + more + (fresh.size() + 1) * sizeof(Held) >
                 chunk_bytes ||
             arena.size() + more > std::numeric_limits<uint32_t>::max())) {
          if (base::Error e = SortChunk()) return e;
        }
        fresh.push_back(Held{static_cast<uint32_t>(arena.size()),
                             static_cast<uint32_t>(op.key.size()),
                             static_cast<uint32_t>(op.value.size()), op.tag});
        arena.append(op.key);
        arena.append(op.value);
        if (op.tag != 'P') {
          sorted_deletes = true;
        } else if (sorted_puts++ == 0) {
          sorted_key_bytes = static_cast<uint32_t>(op.key.size());
          sorted_value_bytes = static_cast<uint32_t>(op.value.size());
        } else if (op.key.size() != sorted_key_bytes ||
                   op.value.size() != sorted_value_bytes) {
          sorted_mixed = true;
        }
      }
    }
    return {};
  }

  // Sorts the gathered operations by key, the last of each key only (of
  // equal keys, the one gathered last counts: its bytes lie after the
  // others'), into the newest run in memory; once the runs in memory
  // outgrow their bound, they are merged into one run of the runs file.
  base::Error SortChunk() {
    std::sort(fresh.begin(), fresh.end(), [this](const Held& x, const Held& y) {
      int c = x.Key(arena).compare(y.Key(arena));
      return c < 0 || (c == 0 && x.off < y.off);
    });
    std::string run;
    run.reserve(arena.size() + fresh.size() * kOpHead);
    for (size_t i = 0; i < fresh.size(); ++i) {
      const Held& h = fresh[i];
      if (i + 1 < fresh.size() && h.Key(arena) == fresh[i + 1].Key(arena)) {
        continue;
      }
      AppendOp(&run, h.tag, h.Key(arena), h.Value(arena));
    }
    fresh.clear();
    arena.clear();
    mem_bytes += run.size();
    mem_runs.push_back(std::move(run));
    if (mem_bytes + chunk_bytes <= run_bytes) return {};
    return SpillRuns();
  }

  // One run read in order: a run in memory, or one of the runs file read
  // back a buffer at a time.
  struct RunReader {
    const std::string* mem = nullptr;
    int fd = -1;
    uint64_t pos = 0, end = 0;
    size_t read_bytes = kSortMergeReadBytes;  // read from the file at once
    std::string buf;
    size_t i = 0;
    Op op;
    bool valid = false;
    // The key of the operation before `op`, still readable: where reading
    // on moved its bytes, a copy of it in `saved`.
    std::string_view prev;
    std::string saved;
    // Moves to the run's next operation (`valid` false past its end).
    base::Error Next() {
      prev = valid ? op.key : std::string_view();
      if (mem != nullptr) {
        valid = NextOp(*mem, &i, &op);
        if (!valid && i != mem->size()) {
          return base::NewError("bucketstore: bad run");
        }
        return {};
      }
      for (;;) {
        if (NextOp(buf, &i, &op)) {
          valid = true;
          return {};
        }
        valid = false;
        if (pos >= end) {
          if (i != buf.size()) return base::NewError("bucketstore: bad run");
          return {};
        }
        if (!prev.empty() && prev.data() != saved.data()) {
          saved.assign(prev);
          prev = saved;
        }
        buf.erase(0, i);
        i = 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(
            end - pos, std::max<size_t>(read_bytes, buf.size())));
        const size_t have = buf.size();
        buf.resize(have + n);
        if (base::Error e =
                PReadAll(fd, buf.data() + have, n, static_cast<off_t>(pos))) {
          return e;
        }
        pos += n;
      }
    }
  };

  // Hands every key of the runs (`readers`, oldest first, each at its first
  // operation) to `fn` once, in key order, with the latest run's operation
  // for it.
  template <typename Fn>
  static base::Error MergeRuns(std::vector<RunReader>& readers, const Fn& fn) {
    const size_t k = readers.size();
    if (k == 0) return {};
    // A tournament of the runs: each match's loser is kept at its node
    // (tree[1..k-1], run k+i's leaf below them) and the winner at tree[0],
    // so the next operation costs one match a level on the winner's path
    // (a heap's pop and push took about twice as many comparisons, and
    // comparing the top with its children for a repeated key two more).
    // A run past its end loses to every other; of equal keys, the later
    // run wins.
    auto wins = [&](size_t x, size_t y) {
      const RunReader& a = readers[x];
      const RunReader& b = readers[y];
      if (!a.valid || !b.valid) return a.valid;
      const int c = base::BytesCompare(a.op.key, b.op.key);
      return c < 0 || (c == 0 && x > y);
    };
    std::vector<size_t> tree(k);
    // Plays the matches below `node`, keeping their losers; gives the
    // winner.
    auto play = [&](auto& self, size_t node) -> size_t {
      if (node >= k) return node - k;
      const size_t x = self(self, 2 * node);
      const size_t y = self(self, 2 * node + 1);
      const bool x_wins = wins(x, y);
      tree[node] = x_wins ? y : x;
      return x_wins ? x : y;
    };
    tree[0] = play(play, 1 < k ? 1 : k);
    // Moves the winning run to its next operation and plays its matches
    // again.
    auto advance = [&]() -> base::Error {
      size_t w = tree[0];
      if (base::Error e = readers[w].Next()) return e;
      for (size_t node = (w + k) / 2; node != 0; node /= 2) {
        if (wins(tree[node], w)) std::swap(tree[node], w);
      }
      tree[0] = w;
      return {};
    };
    while (readers[tree[0]].valid) {
      const size_t w = tree[0];
      const Op& op = readers[w].op;
      if (base::Error e = fn(op.tag, op.key, op.value)) return e;
      if (base::Error e = advance()) return e;
      // The older runs' operations for the key come next. A run's keys
      // all differ: the winner's own key stays readable as its `prev`
      // while the others move on.
      const std::string_view key = readers[w].prev;
      while (k > 1 && readers[tree[0]].valid &&
             base::BytesCompare(readers[tree[0]].op.key, key) == 0) {
        if (base::Error e = advance()) return e;
      }
    }
    return {};
  }

  // Readers of the runs, oldest first, each at its first operation: the
  // file's (unless `memory_only`), then those in memory.
  base::Result<std::vector<RunReader>> RunReaders(bool memory_only) {
    const size_t in_file = memory_only ? 0 : runs.size();
    // The file's runs share kSortMergeReadTotal of read buffers, down to a
    // floor each: a huge tree spills many runs, and a buffer of the full
    // size for each would grow the merge's memory with the tree.
    const size_t read_bytes =
        in_file == 0
            ? kSortMergeReadBytes
            : std::clamp<size_t>(sort_merge_read_total / in_file,
                                 sort_merge_read_floor, kSortMergeReadBytes);
    std::vector<RunReader> readers(in_file + mem_runs.size());
    for (size_t k = 0; k < readers.size(); ++k) {
      RunReader& r = readers[k];
      if (k < in_file) {
        r.read_bytes = read_bytes;
        r.fd = runs_fd;
        r.pos = runs[k].off;
        r.end = runs[k].end;
      } else {
        r.mem = &mem_runs[k - in_file];
      }
      if (base::Error e = r.Next()) return base::Fail(e);
    }
    return readers;
  }

  // Merges the runs in memory into one run of the runs file (deletes kept:
  // they hide the older runs' puts).
  base::Error SpillRuns() {
    base::Result<std::vector<RunReader>> readers = RunReaders(true);
    if (!readers) return readers.error();
    const uint64_t start = runs_size;
    std::string buf;
    buf.reserve(kSortSpillBytes + (64u << 10));
    auto flush = [&]() -> base::Error {
      if (buf.empty()) return {};
      if (base::Error e = PWriteAll(runs_fd, buf.data(), buf.size(),
                                    static_cast<off_t>(runs_size))) {
        return e;
      }
      if (on_write != nullptr && *on_write) (*on_write)(buf.size());
      runs_size += buf.size();
      buf.clear();
      return {};
    };
    if (base::Error e = MergeRuns(*readers,
                                  [&](char tag, std::string_view k,
                                      std::string_view v) -> base::Error {
                                    AppendOp(&buf, tag, k, v);
                                    return buf.size() >= kSortSpillBytes
                                               ? flush()
                                               : base::Error();
                                  })) {
      return e;
    }
    if (base::Error e = flush()) return e;
    runs.push_back(Span{start, runs_size});
    mem_runs.clear();
    mem_bytes = 0;
    return {};
  }

  // The stager stops: the chunk gathered last is sorted; the rows are laid
  // out at the copy (EachSorted).
  base::Error FinishSorted() {
    if (!fresh.empty()) {
      if (base::Error e = SortChunk()) return e;
    }
    std::vector<Held>().swap(fresh);
    std::string().swap(arena);
    // Counted here, beside the other stagers' last writes: the merge at
    // Unstage then lays the rows out in pages planned for them, beside the
    // writes that go through SQLite, instead of before those (see
    // kSortCountBytes).
    if (sorted_puts != 0 && !sorted_mixed && !sorted_deletes &&
        runs_size + mem_bytes >= count_bytes) {
      base::Result<std::vector<RunReader>> readers = RunReaders(false);
      if (!readers) return readers.error();
      uint64_t rows = 0;
      if (base::Error e = MergeRuns(
              *readers, [&](char, std::string_view, std::string_view) {
                ++rows;
                return base::Error();
              })) {
        return e;
      }
      sorted_rows = rows;
    }
    return {};
  }

 public:
  // A stopped sorted stager's rows, each key once in key order with the
  // last operation handed over for it, a put's key and value to `fn` (a
  // delete leaves nothing: the bucket was empty).
  base::Error EachSorted(
      const std::function<base::Error(std::string_view, std::string_view)>&
          fn) {
    base::Result<std::vector<RunReader>> readers = RunReaders(false);
    if (!readers) return readers.error();
    return MergeRuns(
        *readers,
        [&](char tag, std::string_view k, std::string_view v) -> base::Error {
          return tag == 'P' ? fn(k, v) : base::Error();
        });
  }

  // Lays a stopped sorted stager's rows out in `fd` as its table's pages,
  // numbered from `first` and topped at page `root`, none written past
  // `last`; gives the last page numbered.
  base::Result<uint32_t> LayOut(
      int fd, uint32_t page, uint32_t usable, uint32_t first, uint32_t root,
      const std::function<void(uint64_t)>* meter,
      uint32_t last = std::numeric_limits<uint32_t>::max()) {
    TreeBuilder tree(fd, page, usable, first, root, meter);
    tree.SetLastPage(last);
    const StagedFault fault = StagedFaultNow();
    uint64_t row = 0;
    base::Error e =
        EachSorted([&](std::string_view k, std::string_view v) -> base::Error {
          if (fault) {
            if (base::Error f = fault(name, row++)) return f;
          }
          return tree.Add(k, v);
        });
    if (!e) e = tree.Finish();
    if (e) return base::Fail(e);
    return tree.last_page();
  }

 private:
  // A scratch stager's batch, in order, in one transaction of its file.
  base::Error ApplyInTx(const std::vector<std::string>& batch) {
    if (base::Error e = ExecOn(db, "BEGIN")) return e;
    KeyValue group[kPutManyRows[0]];
    size_t grouped = 0;
    auto fail = [&](int rc) { return Failed(rc, file); };
    auto drain = [&] { return StorePuts(group, &grouped); };
    for (const std::string& ops : batch) {
      size_t i = 0;
      Op op;
      while (NextOp(ops, &i, &op)) {
        if (op.tag == 'P') {
          group[grouped++] = KeyValue{op.key, op.value};
          if (grouped == kPutManyRows[0]) {
            if (int rc = drain(); rc != SQLITE_DONE) return fail(rc);
          }
          continue;
        }
        if (int rc = drain(); rc != SQLITE_DONE) return fail(rc);
        sqlite3_stmt* st = del.get();
        BindBlob(st, 1, op.key);
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) return fail(rc);
      }
    }
    // The views point into `batch`, alive until here.
    if (int rc = drain(); rc != SQLITE_DONE) return fail(rc);
    return ExecOn(db, "COMMIT");
  }
};

struct DB::Impl {
  // First, so that it outlives every connection opened through it.
  std::unique_ptr<MeteredVFS> vfs;
  const char* VfsName() const { return vfs ? vfs->name.c_str() : nullptr; }
  int fd = -1;
  std::mutex mu;
  std::vector<std::unique_ptr<Tx::Conn>> idle;  // read-only pool
  std::unique_ptr<Tx::Conn> writer;             // writable: the one connection
  bool writer_busy = false;
  bool closed = false;
  // Turns on the writer connection between transactions and in-place
  // stagers.
  ConnTurn turn;
  // Pages for direct stagers; `direct` while any may still take one.
  PageAllocator alloc;
  bool direct = false;
  // Held from a commit's release of the connection until its staged
  // writes are handed over, so they reach the stagers in commit order.
  std::mutex hand;
  // Staged buckets (writable files only), touched by the writer's thread.
  std::vector<std::unique_ptr<Stager>> stagers;
  Stager* FindStager(std::string_view name) {
    for (auto& st : stagers) {
      if (st->name == name) return st.get();
    }
    return nullptr;
  }
  // Stops every stager and removes its scratch file; gives the first
  // failure of a stager.
  base::Error DropStagers() {
    base::Error first;
    for (auto& st : stagers) {
      base::Error e = st->Stop();
      if (e && !first) first = e;
      // The names go now; the blocks, with the descriptors still open.
      if (!st->file.empty()) ::unlink(st->file.c_str());
      if (!st->log.empty()) ::unlink(st->log.c_str());
      for (int* fd : {&st->pages_fd, &st->log_fd}) {
        if (*fd >= 0) freeing.push_back(*fd);
        *fd = -1;
      }
    }
    stagers.clear();
    direct = false;
    FreeInBackground();
    return first;
  }

  // Removes a scratch file's name at once and leaves the freeing of its
  // blocks, which takes the file system a while for a large file, to a
  // thread of its own (see FreeInBackground).
  void RemoveScratch(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::unlink(file.c_str());
    if (fd >= 0) freeing.push_back(fd);
  }
  // Closes the descriptors of the removed scratch files on a thread: their
  // last close frees the blocks while the caller goes on. Close (and the
  // destructor) waits for those threads.
  void FreeInBackground() {
    if (freeing.empty()) return;
    auto close_all = [fds = std::move(freeing)] {
      for (int fd : fds) ::close(fd);
    };
    freeing.clear();
    try {
      freers.emplace_back(close_all);
    } catch (const std::system_error&) {
      close_all();  // no thread to be had: freed here
    }
  }
  void JoinFreers() {
    FreeInBackground();
    for (std::thread& t : freers) t.join();
    freers.clear();
  }
  std::vector<int> freeing;
  std::vector<std::thread> freers;
  ~Impl() { JoinFreers(); }
  // Takes the writable connection for a bulk load: refused when the file is
  // closed or read-only, or while a transaction or a stager holds it.
  base::Error ClaimWriterForLoad(bool read_only) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed || !writer) return kErrDatabaseNotOpen;
    if (read_only) return kErrDatabaseReadOnly;
    if (writer_busy || !stagers.empty()) return kErrTxBusy;
    writer_busy = true;
    return {};
  }
};

struct Cursor::Impl {
  Bucket* bucket = nullptr;
  Stmt stmt;          // the running query, stepped by Next/Prev
  int direction = 0;  // +1 ascending, -1 descending, 0 none running
  uint64_t changes = 0;
};

// ---- DB ----

DB::DB(std::string path, const Options& options)
    : path_(std::move(path)), options_(options), impl_(new Impl) {}

DB::~DB() { base::IgnoreError(Close()); }

namespace {

base::Error LockFd(int fd, bool shared, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return base::NewSyscallError("flock", e);
    if (std::chrono::steady_clock::now() >= deadline) return kErrTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- A new file's first buckets ----

// The format's varint (PutVarint), appended.
void AppendVarint(std::string* out, uint64_t v) {
  uint8_t buf[9];
  out->append(reinterpret_cast<const char*>(buf), PutVarint(buf, v));
}

// Fills a b-tree leaf page of kind `kind` at `page` (its header at `hdr`:
// 100 on page 1, after the file's header) with `cells`, as SQLite leaves a
// leaf filled by inserts in the cells' order: each cell placed below the
// one before, from the page's end down, and the pointers in `order`.
// Gives false when they do not fit.
bool FillLeaf(uint8_t* page, uint32_t size, uint32_t hdr, uint8_t kind,
              const std::vector<std::string>& cells,
              const std::vector<size_t>& order) {
  uint32_t top = size;
  std::vector<uint32_t> at(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].size() > top) return false;
    top -= static_cast<uint32_t>(cells[i].size());
    at[i] = top;
  }
  if (hdr + 8 + 2 * cells.size() > top) return false;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::memcpy(page + at[i], cells[i].data(), cells[i].size());
  }
  uint8_t* h = page + hdr;
  h[0] = kind;
  h[1] = h[2] = 0;  // no free block
  h[3] = static_cast<uint8_t>(cells.size() >> 8);
  h[4] = static_cast<uint8_t>(cells.size());
  // The content area's start; 0 stands for 65536 (an empty 64 KiB page).
  h[5] = static_cast<uint8_t>((top >> 8) & 0xff);
  h[6] = static_cast<uint8_t>(top & 0xff);
  h[7] = 0;  // no fragmented bytes
  for (size_t i = 0; i < order.size(); ++i) {
    h[8 + 2 * i] = static_cast<uint8_t>(at[order[i]] >> 8);
    h[9 + 2 * i] = static_cast<uint8_t>(at[order[i]]);
  }
  return true;
}

// The pages of a new file holding the catalogue and, empty and with
// sequence 0, each of `buckets` (distinct, not empty): the file exactly as
// SQLite leaves it when one connection creates the catalogue and then the
// buckets in that order in one transaction (schema rows and table roots
// numbered in that order, the catalogue's rows in key order), but for the
// header's library version, which is this library's. Empty when they do
// not fit in one page each (the caller creates them through SQLite).
std::string NewFileLayout(uint32_t page_size,
                          const std::vector<std::string>& buckets) {
  if (page_size < 512 || page_size > 65536 ||
      (page_size & (page_size - 1)) != 0) {
    return {};
  }
  const size_t tables = buckets.size() + 1;
  if (tables + 1 > 0xffff) return {};
  // Rows of the schema table: type, name, tbl_name, rootpage, sql.
  std::vector<std::string> schema;
  std::vector<size_t> rowid_order;
  auto add_table = [&](const std::string& name, const std::string& sql,
                       uint32_t root) -> bool {
    // The format's record: a header of serial types (text of n bytes
    // 2n+13, an integer in 1 or 2 bytes 1 or 2), then the values.
    std::string types;
    AppendVarint(&types, 23);  // "table"
    AppendVarint(&types, 2 * uint64_t{name.size()} + 13);
    AppendVarint(&types, 2 * uint64_t{name.size()} + 13);
    std::string rootv;
    if (root < 0x80) {
      AppendVarint(&types, 1);
      rootv.push_back(static_cast<char>(root));
    } else if (root >= 0x8000) {
      return false;
    } else {
      AppendVarint(&types, 2);
      rootv.push_back(static_cast<char>(root >> 8));
      rootv.push_back(static_cast<char>(root));
    }
    AppendVarint(&types, 2 * uint64_t{sql.size()} + 13);
    // The header's size counts its own varint, one byte while it is small.
    if (types.size() + 1 > 126) return false;
    std::string rec;
    AppendVarint(&rec, types.size() + 1);
    rec += types;
    rec += "table";
    rec += name;
    rec += name;
    rec += rootv;
    rec += sql;
    // A table leaf's cell: payload size, rowid, payload, whole on the page
    // (at most the usable size less 35 bytes).
    if (rec.size() > page_size - 35) return false;
    std::string cell;
    AppendVarint(&cell, rec.size());
    AppendVarint(&cell, schema.size() + 1);
    cell += rec;
    rowid_order.push_back(schema.size());
    schema.push_back(std::move(cell));
    return true;
  };
  if (!add_table(kCatalogue,
                 std::string("CREATE TABLE ") + kCatalogue + kCatalogueColumns,
                 2)) {
    return {};
  }
  // The catalogue's rows (name, 0), each an index leaf's cell: payload
  // size, payload, whole on the page.
  const uint32_t max_local = (page_size - 12) * 64 / 255 - 23;
  std::vector<std::string> catalogue;
  for (size_t i = 0; i < buckets.size(); ++i) {
    const std::string& name = buckets[i];
    std::string table = HexName(name);
    // The stored name is the quoted one's inside.
    std::string bare = table.substr(1, table.size() - 2);
    if (!add_table(bare, TableDDL(table), static_cast<uint32_t>(i + 3))) {
      return {};
    }
    // (name, 0): a blob of n bytes is 2n+12, the constant 0 is 8.
    std::string types;
    AppendVarint(&types, 2 * uint64_t{name.size()} + 12);
    AppendVarint(&types, 8);
    if (types.size() + 1 > 126) return {};
    std::string rec;
    AppendVarint(&rec, types.size() + 1);
    rec += types;
    rec += name;
    if (rec.size() > max_local) return {};
    std::string cell;
    AppendVarint(&cell, rec.size());
    cell += rec;
    catalogue.push_back(std::move(cell));
  }
  std::vector<size_t> by_key(buckets.size());
  for (size_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(),
            [&](size_t a, size_t b) { return buckets[a] < buckets[b]; });
  for (size_t i = 1; i < by_key.size(); ++i) {
    if (buckets[by_key[i - 1]] == buckets[by_key[i]]) return {};
  }
  const uint32_t pages = static_cast<uint32_t>(tables + 1);
  std::string file(static_cast<size_t>(pages) * page_size, '\0');
  auto* f = reinterpret_cast<uint8_t*>(file.data());
  if (!FillLeaf(f, page_size, 100, 0x0d, schema, rowid_order) ||
      !FillLeaf(f + page_size, page_size, 0, kIndexLeaf, catalogue, by_key)) {
    return {};
  }
  for (uint32_t p = 3; p <= pages; ++p) {
    if (!FillLeaf(f + static_cast<size_t>(p - 1) * page_size, page_size, 0,
                  kIndexLeaf, {}, {})) {
      return {};
    }
  }
  // The file's header. Two write transactions (the catalogue's, the
  // buckets'), one schema change per table.
  std::memcpy(f, "SQLite format 3", 16);
  f[16] = static_cast<uint8_t>(page_size == 65536 ? 0 : page_size >> 8);
  f[17] = static_cast<uint8_t>(page_size == 65536 ? 1 : page_size & 0xff);
  f[18] = f[19] = 1;  // rollback journal
  f[20] = 0;          // no reserved bytes
  f[21] = 64;         // payload fractions, fixed by the format
  f[22] = 32;
  f[23] = 32;
  const uint32_t counter = buckets.empty() ? 1 : 2;
  Put32(f + 24, counter);
  Put32(f + 28, pages);
  Put32(f + 40, static_cast<uint32_t>(tables));  // schema cookie
  Put32(f + 44, 4);                              // schema format
  Put32(f + 56, 1);                              // UTF-8
  Put32(f + 92, counter);
  Put32(f + 96, static_cast<uint32_t>(sqlite3_libversion_number()));
  return file;
}

base::Result<std::unique_ptr<Tx::Conn>> OpenConn(const std::string& path,
                                                 const Options& o,
                                                 const char* vfs) {
  auto conn = std::make_unique<Tx::Conn>();
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  std::string name;
  if (o.read_only) {
    flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    name = FileURI(path);
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    name = path;
  }
  int rc = sqlite3_open_v2(name.c_str(), &conn->db, flags, vfs);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteError(conn->db, rc, "open " + path);
    return base::Fail(err);
  }
  int64_t kib = o.cache_bytes / 1024;
  if (kib < 64) kib = 64;
  std::string pragmas = "PRAGMA cache_size=-" + std::to_string(kib) + ";";
  if (!o.read_only) {
    // Only a file without tables takes it: before the catalogue below.
    pragmas += PageSizePragma(o.page_bytes);
    // The journal stays in memory (no file beside the store) and the
    // connection keeps its SQLite lock for its life; our flock is the rule.
    pragmas +=
        "PRAGMA locking_mode=EXCLUSIVE;PRAGMA journal_mode=MEMORY;"
        "PRAGMA temp_store=MEMORY;";
    pragmas +=
        o.no_sync ? "PRAGMA synchronous=OFF;" : "PRAGMA synchronous=FULL;";
  }
  char* errmsg = nullptr;
  rc = sqlite3_exec(conn->db, pragmas.c_str(), nullptr, nullptr, &errmsg);
  sqlite3_free(errmsg);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(conn->db, rc, "pragma"));
  if (!o.read_only) {
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + kCatalogue +
                      kCatalogueColumns;
    rc = sqlite3_exec(conn->db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return base::Fail(SqliteError(conn->db, rc, "create catalogue"));
    }
  }
  std::string cat = kCatalogue;
  auto prep = [&](Stmt* s, const std::string& sql) -> base::Error {
    base::Result<Stmt> r = PrepareStmt(conn->db, sql);
    if (!r) return r.error();
    *s = std::move(*r);
    return {};
  };
  base::Error err =
      prep(&conn->get_bucket, "SELECT seq FROM " + cat + " WHERE name=?1");
  if (!err)
    err =
        prep(&conn->list_buckets, "SELECT name FROM " + cat + " ORDER BY name");
  if (!err && !o.read_only) {
    err = prep(&conn->put_bucket,
               "INSERT OR REPLACE INTO " + cat + "(name,seq) VALUES(?1,?2)");
    if (!err) {
      err = prep(&conn->del_bucket, "DELETE FROM " + cat + " WHERE name=?1");
    }
  }
  if (err) return base::Fail(err);
  return conn;
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path,
                                           const Options& options) {
  // Only this package uses SQLite in the process. Its memory statistics
  // take a process-wide mutex on every allocation; nothing reads them.
  static std::once_flag configured;
  std::call_once(configured,
                 [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  std::unique_ptr<DB> db(new DB(path, options));
  bool fresh = false;
  if (!options.read_only) {
    // A new file is created through the env and its name made durable; an
    // existing one (or a link planted in its place, refused below) stays.
    auto created = options.env->NewExclusiveFile(path, options.file_mode);
    fresh = static_cast<bool>(created);
    if (created) {
      if (base::Error err = (*created)->Close()) return base::Fail(err);
      if (!options.sync_created) {
        // The caller syncs the directory later.
      } else if (base::Error err = options.env->SyncDir(base::PathDir(path))) {
        return base::Fail(err);
      }
    } else if (!base::IsExist(created.error())) {
      return base::Fail(created.error());
    }
  }
  // This descriptor carries the flock for the store's whole life.
  int flags = O_CLOEXEC | O_NOFOLLOW | (options.read_only ? O_RDONLY : O_RDWR);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  db->impl_->fd = fd;
  if (base::Error err = LockFd(fd, options.read_only, options.lock_timeout)) {
    base::IgnoreError(db->Close());
    return base::Fail(err);
  }
  // The first buckets of a file this open created, and which no other open
  // has written meanwhile, go into it as pages, or else through SQLite
  // once its connection is open.
  bool create_buckets = false;
  if (fresh && !options.new_file_buckets.empty()) {
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) {
      base::Error err = base::NewPathError("stat", path, errno);
      base::IgnoreError(db->Close());
      return base::Fail(err);
    }
    std::string layout;
    if (sb.st_size == 0 && options.page_bytes != 0) {
      layout = NewFileLayout(static_cast<uint32_t>(options.page_bytes),
                             options.new_file_buckets);
    }
    if (!layout.empty()) {
      if (base::Error err = PWriteAll(fd, layout.data(), layout.size(), 0)) {
        base::IgnoreError(db->Close());
        return base::Fail(err);
      }
      if (options.on_write) options.on_write(layout.size());
    } else {
      create_buckets = true;
    }
  }
  // A first connection proves the file is a store and, for a writer, creates
  // the catalogue.
  if (!options.read_only && options.on_write) {
    db->impl_->vfs = std::make_unique<MeteredVFS>();
    if (base::Error err = db->impl_->vfs->Register(options.on_write)) {
      base::IgnoreError(db->Close());
      return base::Fail(err);
    }
  }
  base::Result<std::unique_ptr<Tx::Conn>> conn =
      OpenConn(path, options, db->impl_->VfsName());
  if (!conn) {
    base::IgnoreError(db->Close());
    return base::Fail(conn.error());
  }
  if (options.read_only) {
    // A read-only open of a file that is not a store fails here, not later.
    sqlite3_stmt* s = (*conn)->get_bucket.get();
    BindBlob(s, 1, "x");
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      base::Error err = SqliteError((*conn)->db, rc, "open " + path);
      base::IgnoreError(db->Close());
      return base::Fail(err);
    }
    db->impl_->idle.push_back(std::move(*conn));
  } else {
    db->impl_->writer = std::move(*conn);
  }
  if (create_buckets) {
    base::Error err = db->Update([&](Tx& tx) -> base::Error {
      for (const std::string& name : options.new_file_buckets) {
        if (auto b = tx.CreateBucketIfNotExists(name); !b) return b.error();
      }
      return {};
    });
    if (err) {
      base::IgnoreError(db->Close());
      return base::Fail(err);
    }
  }
  return db;
}

base::Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->closed) return base::Fail(kErrDatabaseNotOpen);
  if (writable && options_.read_only) return base::Fail(kErrDatabaseReadOnly);
  Tx::Conn* conn = nullptr;
  std::unique_ptr<Tx::Conn> fresh;
  // While buckets are staged a write transaction takes the connection when
  // it first needs it (Tx::Attach).
  const bool defer = writable && !options_.read_only && !impl_->stagers.empty();
  if (!options_.read_only) {
    if (impl_->writer_busy) return base::Fail(kErrTxBusy);
    if (!impl_->writer) return base::Fail(kErrDatabaseNotOpen);
    impl_->writer_busy = true;
    conn = impl_->writer.get();
    lock.unlock();
    // An in-place stager may be applying a batch: wait for its turn to end.
    if (!defer) impl_->turn.AcquireForTx();
  } else if (!impl_->idle.empty()) {
    fresh = std::move(impl_->idle.back());
    impl_->idle.pop_back();
  } else {
    lock.unlock();
    base::Result<std::unique_ptr<Tx::Conn>> c =
        OpenConn(path_, options_, impl_->VfsName());
    if (!c) return base::Fail(c.error());
    fresh = std::move(*c);
  }
  if (fresh) conn = fresh.release();
  std::unique_ptr<Tx> tx(new Tx(this, conn, writable));
  tx->deferred_ = defer;
  if (!options_.read_only && !defer) {
    if (base::Error err = tx->Exec(writable ? "BEGIN IMMEDIATE" : "BEGIN")) {
      tx->open_ = false;
      Return(conn, true);
      return base::Fail(err);
    }
  }
  return tx;
}

void DB::Return(Tx::Conn* conn, bool turn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!options_.read_only) {
    impl_->writer_busy = false;
    if (turn) impl_->turn.Release(true);
    return;
  }
  std::unique_ptr<Tx::Conn> owned(conn);
  // Keep a few idle read connections; more would only hold page caches.
  if (!impl_->closed && impl_->idle.size() < 8) {
    impl_->idle.push_back(std::move(owned));
  }
}

base::Error DB::Sync() {
  if (impl_->fd < 0) return kErrDatabaseNotOpen;
  return options_.env->SyncFile(path_);
}

namespace {
base::Result<uint32_t> PageCount(int fd, const std::string& h);
base::Error PReadAll(int fd, char* p, size_t n, off_t off);
base::Error WriteLoadHeader(int fd, std::string* header, uint32_t pages,
                            const std::function<void(uint64_t)>& on_write);
}  // namespace

base::Error DB::SqliteTakesFile() {
  if (!impl_->direct) return {};
  PageAllocator& a = impl_->alloc;
  uint32_t last;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    a.sqlite = true;
    last = a.next - 1;
    if (last <= a.known) return {};
  }
  // Pages were handed out since SQLite last looked: the header takes them
  // (a page handed out and not yet written reads as zeros, which nothing
  // of SQLite's reads: no tree leads to it yet), and the connection, which
  // holds the file exclusively and never reads its header again, is opened
  // anew. The transaction holding it keeps it: only its SQLite handle
  // changes.
  Tx::Conn* conn = impl_->writer.get();
  conn->Finalize();
  sqlite3_close_v2(conn->db);
  conn->db = nullptr;
  std::string h(100, '\0');
  if (base::Error e = PReadAll(impl_->fd, h.data(), h.size(), 0)) return e;
  const uint32_t page = HeaderPageSize(h);
  struct stat sb {};
  if (::fstat(impl_->fd, &sb) != 0) {
    return base::NewPathError("stat", path_, errno);
  }
  const off_t size = static_cast<off_t>(last) * page;
  if (sb.st_size < size && ::ftruncate(impl_->fd, size) != 0) {
    return base::NewPathError("truncate", path_, errno);
  }
  if (base::Error e = WriteLoadHeader(impl_->fd, &h, last, options_.on_write)) {
    return e;
  }
  base::Result<std::unique_ptr<Tx::Conn>> fresh =
      OpenConn(path_, options_, impl_->VfsName());
  if (!fresh) return fresh.error();
  std::swap(conn->db, (*fresh)->db);
  std::swap(conn->get_bucket, (*fresh)->get_bucket);
  std::swap(conn->put_bucket, (*fresh)->put_bucket);
  std::swap(conn->del_bucket, (*fresh)->del_bucket);
  std::swap(conn->list_buckets, (*fresh)->list_buckets);
  std::lock_guard<std::mutex> lock(a.mu);
  a.known = last;
  return {};
}

base::Error DB::SqliteGivesFile() {
  if (!impl_->direct) return {};
  PageAllocator& a = impl_->alloc;
  std::string h(100, '\0');
  base::Error err = PReadAll(impl_->fd, h.data(), h.size(), 0);
  base::Result<uint32_t> pages =
      err ? base::Result<uint32_t>(0u) : PageCount(impl_->fd, h);
  if (!err && !pages) err = pages.error();
  {
    // After a failure the builders go on where they were: the failure
    // fails the build, whose file is thrown away.
    std::lock_guard<std::mutex> lock(a.mu);
    if (!err) {
      a.known = std::max(a.known, *pages);
      a.next = std::max(a.next, *pages + 1);
    }
    a.sqlite = false;
  }
  a.free.notify_all();
  return err;
}

base::Error DB::EndDirect() {
  if (!impl_->direct) return {};
  for (auto& st : impl_->stagers) {
    if (!st->direct) continue;
    if (base::Error e = st->FinishTree()) return e;
  }
  base::Error err = SqliteTakesFile();
  impl_->direct = false;
  return err;
}

base::Result<std::vector<std::string>> DB::Stage(
    const std::vector<std::string_view>& buckets,
    const std::vector<std::string_view>& in_place,
    const std::vector<std::string_view>& paged,
    const std::vector<std::string_view>& direct,
    const std::vector<std::string_view>& sorted) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return base::Fail(kErrDatabaseNotOpen);
    if (options_.read_only) return base::Fail(kErrDatabaseReadOnly);
    if (impl_->writer_busy) return base::Fail(kErrTxBusy);
  }
  Tx::Conn* conn = impl_->writer.get();
  std::vector<std::string> staged;
  // Pages can be laid out only in a file that a bulk load could fill.
  uint32_t page_size = 0, usable = 0;
  if (!paged.empty() || !sorted.empty()) {
    LoadableFile(impl_->fd, &page_size, &usable);
  }
  auto named = [](const std::vector<std::string_view>& list,
                  std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // Pages go straight into the file only while no in-place stager grows it
  // through SQLite between transactions.
  bool direct_ok =
      page_size != 0 &&
      std::none_of(impl_->stagers.begin(), impl_->stagers.end(),
                   [](const auto& st) { return st->turn != nullptr; }) &&
      std::all_of(in_place.begin(), in_place.end(), [&](std::string_view n) {
        return named(paged, n) || !named(buckets, n);
      });
  for (std::string_view name : buckets) {
    if (name.empty() || impl_->FindStager(name) != nullptr) continue;
    // The catalogue is read on the file's connection, which the threads of
    // in-place stagers started before use in turns.
    impl_->turn.AcquireForStager();
    bool turn_held = true;
    base::ScopeExit release_turn([&] {
      if (turn_held) impl_->turn.Release(false);
    });
    sqlite3_stmt* s = conn->get_bucket.get();
    BindBlob(s, 1, name);
    int rc = sqlite3_step(s);
    const uint64_t sequence =
        rc == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(s, 0))
                         : 0;
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) continue;  // no such bucket: nothing to stage
    if (rc != SQLITE_ROW) {
      return base::Fail(SqliteError(conn->db, rc, "read catalogue"));
    }
    // Only an empty bucket is staged: its final content is then exactly
    // what the staged writes leave.
    std::string table = HexName(name);
    base::Result<Stmt> probe =
        PrepareStmt(conn->db, "SELECT 1 FROM " + table + " LIMIT 1");
    if (!probe) return base::Fail(probe.error());
    rc = sqlite3_step(probe->get());
    if (rc == SQLITE_ROW) continue;
    if (rc != SQLITE_DONE) {
      return base::Fail(SqliteError(conn->db, rc, "read " + table));
    }
    *probe = Stmt();
    const bool to_file = direct_ok && named(paged, name) &&
                         named(direct, name) && !named(sorted, name);
    uint32_t root = 0;
    if (to_file) {
      base::Result<uint32_t> r = TableRoot(conn->db, table);
      if (!r) return base::Fail(r.error());
      root = *r;
      if (!impl_->direct) {
        // The first direct stager: pages are handed out after the file's
        // last one (SQLite has committed everything: its header is in the
        // file).
        std::string h(100, '\0');
        if (base::Error e = PReadAll(impl_->fd, h.data(), h.size(), 0)) {
          return base::Fail(e);
        }
        base::Result<uint32_t> pages = PageCount(impl_->fd, h);
        if (!pages) return base::Fail(pages.error());
        std::lock_guard<std::mutex> lock(impl_->alloc.mu);
        impl_->alloc.known = *pages;
        impl_->alloc.next = *pages + 1;
        impl_->alloc.sqlite = false;
        impl_->alloc.lock =
            static_cast<uint32_t>(LockByteOffset() / page_size + 1);
        impl_->direct = true;
      }
    }
    turn_held = false;
    impl_->turn.Release(false);
    auto st = std::make_unique<Stager>();
    st->name = std::string(name);
    st->table = table;
    st->sequence = sequence;
    base::Error err;
    // Each start ends with its thread's: one that cannot be had fails
    // the staging like any other start, its files dropped with the rest.
    try {
      if (page_size != 0 && named(sorted, name)) {
        err = st->StartSorted(path_ + ".runs-" + Hex(name),
                              options_.on_write ? &options_.on_write : nullptr);
      } else if (page_size != 0 && named(paged, name)) {
        st->file = to_file ? std::string() : path_ + ".pages-" + Hex(name);
        st->log = path_ + ".log-" + Hex(name);
        st->windowed = named(in_place, name);
        err = st->StartPaged(
            page_size, usable, options_.on_write ? &options_.on_write : nullptr,
            to_file ? &impl_->alloc : nullptr, impl_->fd, root);
      } else if (named(in_place, name) && !impl_->direct) {
        err = st->StartInPlace(conn->db, &impl_->turn);
      } else {
        st->file = path_ + ".stage-" + Hex(name);
        err = st->Start(impl_->VfsName(), options_.page_bytes);
      }
    } catch (const std::system_error& e) {
      err = base::NewError(std::string("bucketstore: stage ") + e.what());
    }
    impl_->stagers.push_back(std::move(st));
    if (err) {
      base::IgnoreError(impl_->DropStagers());
      return base::Fail(err);
    }
    staged.emplace_back(name);
  }
  return staged;
}

namespace {

// Puts a stopped sorted stager's rows into its bucket through SQLite, in
// one write transaction (where its pages cannot be laid out directly).
base::Error InsertSorted(sqlite3* db, Stager* st) {
  base::Result<Stmt> put =
      PrepareStmt(db, "INSERT INTO " + st->table + "(k,v) VALUES(?1,?2)");
  if (!put) return put.error();
  return WriteTx(db, [&] {
    return st->EachSorted([&](std::string_view k, std::string_view v) {
      sqlite3_stmt* s = put->get();
      BindBlob(s, 1, k);
      BindBlob(s, 2, v);
      int rc = sqlite3_step(s);
      sqlite3_reset(s);
      return rc == SQLITE_DONE ? base::Error()
                               : SqliteError(db, rc, "insert " + st->table);
    });
  });
}

// Copies the scratch table of a stopped stager into its bucket in one write
// transaction and removes the scratch file. The scratch table has the
// bucket's own definition, so SQLite copies its records as they are,
// appending in key order to the empty table.
base::Error CopyStaged(
    sqlite3* db, const Stager& st,
    const std::function<void(const std::string&)>& remove_scratch) {
  base::ScopeExit remove([&] { remove_scratch(st.file); });
  base::Result<Stmt> attach =
      PrepareStmt(db, "ATTACH DATABASE ?1 AS bucketstore_stage");
  if (!attach) return attach.error();
  sqlite3_bind_text(attach->get(), 1, st.file.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(attach->get());
  attach->reset();
  if (rc != SQLITE_DONE) return SqliteError(db, rc, "attach " + st.file);
  base::Error err = WriteTx(db, [&] {
    return ExecOn(db, "INSERT INTO main." + st.table +
                          " SELECT * FROM bucketstore_stage." + st.table);
  });
  base::Error detach = ExecOn(db, "DETACH DATABASE bucketstore_stage");
  return err ? err : detach;
}

// Stores a bucket's sequence in the catalogue, inside the connection's open
// write transaction.
base::Error PutSequence(Tx::Conn* conn, std::string_view name,
                        uint64_t sequence) {
  sqlite3_stmt* s = conn->put_bucket.get();
  BindBlob(s, 1, name);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(sequence));
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return SqliteError(conn->db, rc, "store sequence");
  return {};
}

// Stores the sequences that transactions drew from staged buckets in the
// catalogue, in one write transaction on the file's own connection (whose
// turn the caller holds, or which no stager uses any more).
base::Error StoreSequences(Tx::Conn* conn,
                           const std::vector<Stager*>& stagers) {
  if (std::none_of(stagers.begin(), stagers.end(),
                   [](const Stager* st) { return st->sequence_dirty; })) {
    return {};
  }
  return WriteTx(conn->db, [&]() -> base::Error {
    for (const Stager* st : stagers) {
      if (!st->sequence_dirty) continue;
      if (base::Error e = PutSequence(conn, st->name, st->sequence)) return e;
    }
    return {};
  });
}

}  // namespace

base::Error DB::Unstage() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return kErrDatabaseNotOpen;
    if (impl_->writer_busy) return kErrTxBusy;
  }
  if (impl_->stagers.empty()) return {};
  // Every thread first: a failed one fails the whole staging.
  base::Error err;
  std::vector<Stager*> all;
  for (auto& st : impl_->stagers) st->Close();
  for (auto& st : impl_->stagers) {
    base::Error e = st->Stop();
    if (e && !err) err = e;
    all.push_back(st.get());
  }
  if (!err) err = EndDirect();
  if (!err) err = StoreSequences(impl_->writer.get(), all);
  if (!err) err = CopyAllStaged();
  base::Error drop = impl_->DropStagers();
  return err ? err : drop;
}

base::Error DB::Unstage(std::string_view bucket) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return kErrDatabaseNotOpen;
    if (impl_->writer_busy) return kErrTxBusy;
  }
  auto& stagers = impl_->stagers;
  auto it = std::find_if(stagers.begin(), stagers.end(),
                         [&](const auto& st) { return st->name == bucket; });
  if (it == stagers.end()) return {};
  std::unique_ptr<Stager> st = std::move(*it);
  stagers.erase(it);
  base::Error err = st->Stop();
  if (!err && st->direct) err = st->FinishTree();
  // SQLite takes the file from here on; the direct stagers left, if any,
  // take pages again after.
  bool took = false;
  if (!err && impl_->direct) {
    err = SqliteTakesFile();
    took = true;
    if (std::none_of(stagers.begin(), stagers.end(),
                     [](const auto& o) { return o->direct; })) {
      impl_->direct = false;
    }
  }
  base::ScopeExit give([&] {
    if (took) base::IgnoreError(SqliteGivesFile());
  });
  if (!err && st->sequence_dirty) {
    // In-place stagers of other buckets may be using the connection.
    impl_->turn.AcquireForStager();
    err = StoreSequences(impl_->writer.get(), {st.get()});
    impl_->turn.Release(false);
  }
  if (st->turn != nullptr) return err;
  if (st->sorted) {
    if (err) return err;
    // In-place stagers of other buckets may be using the connection.
    impl_->turn.AcquireForStager();
    err = InsertSorted(impl_->writer->db, st.get());
    impl_->turn.Release(false);
    return err;
  }
  if (st->paged) {
    base::ScopeExit remove([&] {
      st->CloseFiles();
      ::unlink(st->file.c_str());
      ::unlink(st->log.c_str());
    });
    if (err) return err;
    // The connection can be closed under the copy only while no in-place
    // stager holds statements on it; otherwise SQLite takes the rows.
    bool alone = std::none_of(stagers.begin(), stagers.end(),
                              [](const auto& o) { return o->turn != nullptr; });
    if (st->direct) {
      // Its pages are the table already.
      return st->log_size != 0 ? InsertPaged(st.get(), false) : base::Error();
    }
    return CopyPaged(st.get(), alone);
  }
  if (err) {
    ::unlink(st->file.c_str());
    return err;
  }
  base::Error copied =
      CopyStaged(impl_->writer->db, *st,
                 [this](const std::string& f) { impl_->RemoveScratch(f); });
  impl_->FreeInBackground();
  return copied;
}

base::Error DB::Close() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->idle.clear();
  // Staged writes not copied in by Unstage are dropped.
  base::IgnoreError(impl_->DropStagers());
  impl_->JoinFreers();
  base::Error err;
  if (impl_->writer) {
    sqlite3* d = impl_->writer->db;
    impl_->writer->Finalize();
    int rc = sqlite3_close(d);
    if (rc != SQLITE_OK) {
      err = SqliteError(d, rc, "close");
      sqlite3_close_v2(d);
    }
    impl_->writer->db = nullptr;
    impl_->writer.reset();
  }
  if (impl_->fd >= 0) {
    // Closing the descriptor releases the flock.
    if (::close(impl_->fd) != 0 && !err) {
      err = base::NewPathError("close", path_, errno);
    }
    impl_->fd = -1;
  }
  return err;
}

// ---- Loader ----

namespace {

uint32_t HeaderU32(const std::string& h, size_t off) {
  return Get32(reinterpret_cast<const uint8_t*>(h.data() + off));
}

void HeaderPut32(std::string* h, size_t off, uint32_t v) {
  Put32(reinterpret_cast<uint8_t*>(h->data() + off), v);
}

// The file's page count: the header's, valid only while the change
// counter matches the version-valid-for number; otherwise the file's size.
base::Result<uint32_t> PageCount(int fd, const std::string& h) {
  uint32_t pages = HeaderU32(h, 28);
  if (pages != 0 && HeaderU32(h, 24) == HeaderU32(h, 92)) return pages;
  uint32_t page = HeaderPageSize(h);
  if (page == 0) return base::Fail(base::NewError("bucketstore: bad header"));
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return base::Fail(base::NewSyscallError("lseek", errno));
  return static_cast<uint32_t>(end / page);
}

// The page and usable sizes and the page count of a file a loader writes
// into, from its header `h`; refused as corrupt when its pages cannot be
// written directly or it holds fewer than two.
base::Error LoaderLayout(int fd, const std::string& h, uint32_t* page,
                         uint32_t* usable, uint32_t* pages) {
  base::Result<uint32_t> n = PageCount(fd, h);
  if (!n) return n.error();
  if (!LoadableLayout(h, page, usable) || *n < 2) {
    return base::NewError("bucketstore: file layout not loadable",
                          base::Category::kCorrupt);
  }
  *pages = *n;
  return {};
}

// Records the file's new size `pages` in its header under a bumped change
// counter, as SQLite's own commits do.
base::Error WriteLoadHeader(int fd, std::string* header, uint32_t pages,
                            const std::function<void(uint64_t)>& on_write) {
  uint32_t counter = HeaderU32(*header, 24) + 1;
  HeaderPut32(header, 24, counter);
  HeaderPut32(header, 28, pages);
  HeaderPut32(header, 92, counter);
  HeaderPut32(header, 96, static_cast<uint32_t>(sqlite3_libversion_number()));
  base::Error err = PWriteAll(fd, header->data(), header->size(), 0);
  if (!err && on_write) on_write(header->size());
  return err;
}

// The format's varint at p (at most 9 bytes); gives its length.
uint32_t GetVarint(const uint8_t* p, uint64_t* v) {
  uint64_t x = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    x = (x << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      *v = x;
      return i + 1;
    }
  }
  *v = (x << 8) | p[8];
  return 9;
}

base::Error PReadAll(int fd, char* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::NewSyscallError("pread", errno);
    }
    if (r == 0) return base::NewError("bucketstore: short read");
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return {};
}

// The shape of one index b-tree cell: its payload's size and how much of
// it lies on the page (the rest in an overflow chain named by the 4 bytes
// after it), with the format's thresholds for index pages.
struct CellShape {
  uint32_t head = 0;  // length of the payload size's varint
  uint64_t payload = 0;
  uint32_t local = 0;
  bool Spills() const { return local < payload; }
};

CellShape ShapeCell(const uint8_t* c, uint32_t usable) {
  uint32_t max_local = (usable - 12) * 64 / 255 - 23;
  uint32_t min_local = (usable - 12) * 32 / 255 - 23;
  CellShape sh;
  sh.head = GetVarint(c, &sh.payload);
  if (sh.payload <= max_local) {
    sh.local = static_cast<uint32_t>(sh.payload);
  } else {
    uint64_t k = min_local + (sh.payload - min_local) % (usable - 4);
    sh.local = static_cast<uint32_t>(k <= max_local ? k : min_local);
  }
  return sh;
}

}  // namespace

base::Error Stager::TakeSealed(uint32_t number, const uint8_t* data) {
  const uint8_t kind = data[0];
  if (awaited.empty() || (kind != kIndexLeaf && kind != kIndexInterior)) {
    return tree->WritePage(number, data);
  }
  const bool leaf = kind == kIndexLeaf;
  const uint32_t hdr = leaf ? 8 : 12;
  const uint32_t cells = (uint32_t{data[3]} << 8) | data[4];
  HeldPage hp;
  std::string key;
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t at =
        (uint32_t{data[hdr + 2 * i]} << 8) | data[hdr + 2 * i + 1];
    const uint8_t* c = data + at + (leaf ? 0 : 4);
    const CellShape sh = ShapeCell(c, usable);
    const uint8_t* rec = c + sh.head;
    uint64_t hsize, kt, vt;
    uint32_t n = GetVarint(rec, &hsize);
    n += GetVarint(rec + n, &kt);
    GetVarint(rec + n, &vt);
    if (kt < 12 || vt < 12) continue;
    const uint64_t kn = (kt - 12) / 2, vn = (vt - 12) / 2;
    // A key not whole on the page is not looked up: its row's rewrite, if
    // awaited, goes to the log at the end (FinishTree).
    if (hsize + kn > sh.local) continue;
    key.assign(reinterpret_cast<const char*>(rec + hsize), kn);
    auto it = awaited.find(key);
    if (it == awaited.end() || it->second.page != 0) continue;
    Awaited& a = it->second;
    if (hsize + kn + vn > sh.local || vn != a.size) {
      // A value not whole on the page: the rewrite, come or to come, goes
      // to the log.
      if (a.rewritten) Log('P', key, a.value);
      awaited.erase(it);
      continue;
    }
    if (hp.buf.empty()) hp.buf.assign(data, data + page_size);
    const uint32_t off = static_cast<uint32_t>(rec + hsize + kn - data);
    if (a.rewritten) {
      std::memcpy(hp.buf.data() + off, a.value.data(), a.value.size());
      awaited.erase(it);
      continue;
    }
    a.page = seals + 1;
    a.off = off;
    ++hp.waiting;
    hp.keys.push_back(key);
  }
  if (hp.buf.empty()) return tree->WritePage(number, data);
  if (hp.waiting == 0) return tree->WritePage(number, hp.buf.data());
  hp.number = number;
  held_pages.emplace(++seals, std::move(hp));
  if (held_pages.size() <= hold_limit) return {};
  // The oldest goes as it is; its rows' rewrites go to the log.
  auto old = held_pages.begin();
  for (const std::string& k : old->second.keys) {
    auto it = awaited.find(k);
    if (it != awaited.end() && it->second.page == old->first) awaited.erase(it);
  }
  base::Error e = WriteHeld(old->second);
  held_pages.erase(old);
  return e;
}

base::Error Stager::FinishTree() {
  if (base::Error e = tree->Finish()) return e;
  if (!holds) return {};
  base::Error e;
  for (auto& [seal, hp] : held_pages) {
    if (!e) e = WriteHeld(hp);
  }
  held_pages.clear();
  // Rows whose page never showed them whole (see TakeSealed): their
  // rewrites go through the log, after every operation logged before
  // (none of them on these keys).
  for (auto& [k, a] : awaited) {
    if (a.rewritten) Log('P', k, a.value);
  }
  awaited.clear();
  if (!e && !log_buf.empty()) e = FlushLog();
  return e;
}

base::Error DB::InsertPaged(Stager* st, bool pages) {
  // Shares the connection with in-place stagers that may still run.
  impl_->turn.AcquireForStager();
  base::ScopeExit release([&] { impl_->turn.Release(false); });
  sqlite3* db = impl_->writer->db;
  base::Result<Stmt> put = PrepareStmt(
      db, "INSERT OR REPLACE INTO " + st->table + "(k,v) VALUES(?1,?2)");
  if (!put) return put.error();
  base::Result<Stmt> del =
      PrepareStmt(db, "DELETE FROM " + st->table + " WHERE k=?1");
  if (!del) return del.error();
  return WriteTx(db, [&]() -> base::Error {
    auto step = [&](sqlite3_stmt* s, std::string_view k, std::string_view v,
                    bool with_value) -> base::Error {
      BindBlob(s, 1, k);
      if (with_value) BindBlob(s, 2, v);
      int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) return SqliteError(db, rc, "stage " + st->name);
      return {};
    };
    base::Error err;
    if (pages) {
      // The scratch file's tree starts at its page 1 (it has no header).
      struct stat sb {};
      if (::fstat(st->pages_fd, &sb) != 0) {
        err = base::NewSyscallError("fstat", errno);
      } else {
        TreeReader reader(st->pages_fd, st->page_size, st->usable,
                          static_cast<uint32_t>(sb.st_size / st->page_size), 1);
        err = reader.Walk(1, [&](std::string_view k, std::string_view v) {
          return step(put->get(), k, v, true);
        });
      }
    }
    // The log, in order, after the rows it followed.
    std::string buf;
    uint64_t at = 0;
    while (!err && at < st->log_size) {
      size_t want = static_cast<size_t>(
          std::min<uint64_t>(st->log_size - at, uint64_t{1} << 20));
      size_t had = buf.size();
      buf.resize(had + want);
      err =
          PReadAll(st->log_fd, buf.data() + had, want, static_cast<off_t>(at));
      at += want;
      size_t i = 0;
      Op op;
      while (!err && NextOp(buf, &i, &op)) {
        err = op.tag == 'P' ? step(put->get(), op.key, op.value, true)
                            : step(del->get(), op.key, {}, false);
      }
      buf.erase(0, i);
    }
    return err;
  });
}

// The copy of one stopped paged stager's pages into the file: scratch page
// 1 becomes the bucket's root, pages 2.. go to consecutive pages from
// `first` on, past the lock-byte page; every child and overflow pointer is
// renumbered on the way.
struct DB::PagedCopy {
  Stager* st = nullptr;
  uint32_t root = 0;
  uint32_t first = 0;
  uint32_t lock = 0;
  // The log's puts by key, the last one of each key only. Kept as one
  // sorted array over the keys' bytes (a hundred thousand directories'
  // rewrites in a large build): no allocation per patch, and the copy
  // threads look keys up in it without touching it.
  std::string patch_keys;
  std::vector<Patch> patches;
  // The log goes through SQLite after the copy: it holds a delete, or puts
  // that the copied pages could not take in place. The pages hold every
  // row put before the log's first operation on its key, so the log
  // applied in order on top of them leaves what the writes left.
  bool log_after = false;
  std::vector<uint8_t> root_page;  // transformed, written last
  // A direct stager's: the file's page count once its pages are in.
  uint32_t file_pages = 0;
  // The log holds puts only, all of them in `patches`.
  bool puts_only = false;
  // Its log is not read yet (ReadPatches).
  bool log_pending = false;
  // A windowed stager's pages of its own: its log holds the keys that came
  // too late for the window, which its pages lack (a directory's listing
  // keyed by an id drawn before its earlier siblings' whole subtrees were
  // listed), so the table is laid out anew from the pages and the log
  // merged in key order (ReadPaged) after the file's last page, instead of
  // the pages being copied and SQLite splicing the late rows into them.
  bool merged = false;

  std::string_view PatchKey(const Patch& p) const {
    return std::string_view(patch_keys).substr(p.key_off, p.key_len);
  }
  uint32_t Target(uint32_t s) const {
    if (s == 1) return root;
    uint32_t x = first + (s - 2);
    if (first <= lock && x >= lock) ++x;
    return x;
  }
  // The highest page the copy writes besides the root (first - 1 when
  // there is none).
  uint32_t Last() const {
    if (st->direct) return 0;  // its pages are in the file already
    if (merged) return 0;      // laid out after every copy's range
    uint32_t last = st->tree->last_page();
    return last >= 2 ? Target(last) : first - 1;
  }
};

base::Error DB::PreparePaged(Stager* st, PagedCopy* pc, bool logs_later) {
  pc->st = st;
  if (base::Error e = st->FinishTree()) return e;
  base::Result<uint32_t> root = TableRoot(impl_->writer->db, st->table);
  if (!root) return root.error();
  pc->root = *root;
  if (st->direct) {
    std::lock_guard<std::mutex> lock(impl_->alloc.mu);
    pc->file_pages = impl_->alloc.known;
  }
  pc->log_pending = true;
  return logs_later ? base::Error() : ReadPatches(pc);
}

base::Error DB::ReadPatches(PagedCopy* pc) {
  if (!pc->log_pending) return {};
  pc->log_pending = false;
  Stager* st = pc->st;
  bool slow = st->log_size > std::numeric_limits<uint32_t>::max();
  // Gathered as the log was written: the patches its read would find.
  const bool gathered = !slow && st->logged_all;
  if (gathered) {
    pc->patches = std::move(st->logged);
    pc->patch_keys = std::move(st->logged_keys);
    st->logged_all = false;  // moved out: another copy reads the log
  }
  std::string buf;
  uint64_t at = gathered ? st->log_size : 0, base_off = 0;
  while (!slow && at < st->log_size) {
    size_t want = static_cast<size_t>(
        std::min<uint64_t>(st->log_size - at, uint64_t{1} << 20));
    size_t had = buf.size();
    buf.resize(had + want);
    if (base::Error e = PReadAll(st->log_fd, buf.data() + had, want,
                                 static_cast<off_t>(at))) {
      return e;
    }
    at += want;
    size_t i = 0;
    Op op;
    while (NextOp(buf, &i, &op)) {
      if (op.tag != 'P') {
        slow = true;
        break;
      }
      AddPatch(&pc->patches, &pc->patch_keys, op.key,
               base_off + static_cast<uint64_t>(op.value.data() - buf.data()),
               op.value.size());
    }
    buf.erase(0, i);
    base_off += i;
  }
  if (slow || pc->patch_keys.size() > std::numeric_limits<uint32_t>::max() ||
      pc->patches.size() > std::numeric_limits<uint32_t>::max()) {
    pc->log_after = true;
    pc->patches.clear();
    pc->patch_keys.clear();
  } else {
    pc->puts_only = true;
  }
  // By key, the last put of each key first; then one entry per key.
  auto less = [&](const Patch& a, const Patch& b) {
    if (a.head != b.head) return a.head < b.head;
    std::string_view ka = pc->PatchKey(a), kb = pc->PatchKey(b);
    if (ka != kb) return ka < kb;
    return a.value_off > b.value_off;
  };
  // A log's puts come mostly in that order already (the late keys of
  // `children` each after the one before, the second reports of `nodes`
  // as the directories are finished): the patches that come after every
  // one kept so far stay, in order, at the front; only the others are
  // sorted, and the two merged (a large build's sort of every patch took
  // tens of milliseconds where a pass and a short sort take one or two).
  std::vector<Patch>& all = pc->patches;
  std::vector<Patch> rest;
  size_t kept = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (kept == 0 || !less(all[i], all[kept - 1])) {
      all[kept++] = all[i];
    } else {
      rest.push_back(all[i]);
    }
  }
  std::sort(rest.begin(), rest.end(), less);
  std::copy(rest.begin(), rest.end(), all.begin() + kept);
  std::inplace_merge(all.begin(), all.begin() + kept, all.end(), less);
  pc->patches.erase(std::unique(pc->patches.begin(), pc->patches.end(),
                                [&](const Patch& a, const Patch& b) {
                                  return a.head == b.head &&
                                         pc->PatchKey(a) == pc->PatchKey(b);
                                }),
                    pc->patches.end());
  return {};
}

base::Error DB::PrepareAllPaged(std::vector<PagedCopy>* copies,
                                const std::function<bool(const Stager&)>& pick,
                                bool logs_later) {
  auto picked = [&](const Stager& st) {
    return st.paged && (!pick || pick(st));
  };
  size_t n = copies->size();
  for (auto& st : impl_->stagers) n += picked(*st) ? 1 : 0;
  copies->reserve(n);
  for (auto& st : impl_->stagers) {
    if (!picked(*st)) continue;
    copies->emplace_back();
    if (base::Error e = PreparePaged(st.get(), &copies->back(), logs_later)) {
      return e;
    }
  }
  return {};
}

base::Error DB::ReadPaged(
    const PagedCopy& pc,
    const std::function<base::Error(std::string_view, std::string_view)>& fn) {
  Stager* st = pc.st;
  const std::vector<Patch>& patches = pc.patches;
  // A small log is read whole, as the copy reads it; a large one a value
  // at a time.
  std::string log_data, one;
  const bool whole = st->log_size <= (16u << 20);
  if (!patches.empty() && whole) {
    log_data.resize(st->log_size);
    if (base::Error e =
            PReadAll(st->log_fd, log_data.data(), log_data.size(), 0)) {
      return e;
    }
  }
  auto value = [&](const Patch& p) -> base::Result<std::string_view> {
    if (whole) {
      return std::string_view(log_data).substr(p.value_off, p.value_len);
    }
    one.resize(p.value_len);
    if (base::Error e = PReadAll(st->log_fd, one.data(), one.size(),
                                 static_cast<off_t>(p.value_off))) {
      return base::Fail(e);
    }
    return std::string_view(one);
  };
  auto patch = [&](const Patch& p) -> base::Error {
    base::Result<std::string_view> v = value(p);
    if (!v) return v.error();
    return fn(pc.PatchKey(p), *v);
  };
  size_t j = 0;
  // The log's puts of keys before `key` (or all, without one): rows the
  // pages do not hold.
  auto before = [&](const std::string_view* key) -> base::Error {
    for (; j < patches.size() &&
           (key == nullptr || pc.PatchKey(patches[j]) < *key);
         ++j) {
      if (base::Error e = patch(patches[j])) return e;
    }
    return {};
  };
  struct stat sb {};
  if (!st->direct && ::fstat(st->pages_fd, &sb) != 0) {
    return base::NewPathError("stat", st->file, errno);
  }
  // The scratch file's tree starts at its page 1 (it has no header); a
  // direct stager's is the bucket's table in the file.
  TreeReader reader(
      st->direct ? impl_->fd : st->pages_fd, st->page_size, st->usable,
      st->direct ? pc.file_pages
                 : static_cast<uint32_t>(sb.st_size / st->page_size),
      st->direct ? 2 : 1);
  base::Error err = reader.Walk(
      st->direct ? pc.root : 1, [&](std::string_view k, std::string_view v) {
        if (base::Error e = before(&k)) return e;
        if (j < patches.size() && pc.PatchKey(patches[j]) == k) {
          return patch(patches[j++]);
        }
        return fn(k, v);
      });
  if (err) return err;
  return before(nullptr);
}

base::Error DB::InsertLog(const PagedCopy& pc) {
  Stager* st = pc.st;
  // Only puts: the last put of each key is the row it leaves, whatever
  // the order of the keys, so they go in key order, many to a statement
  // (SQLite's descents then follow each other down the same pages).
  if (!pc.puts_only || st->log_size > (16u << 20)) {
    return InsertPaged(st, false);
  }
  std::string log_data(st->log_size, '\0');
  if (base::Error e =
          PReadAll(st->log_fd, log_data.data(), log_data.size(), 0)) {
    return e;
  }
  sqlite3* db = impl_->writer->db;
  std::array<Stmt, kPutManyRows.size()> many;
  for (size_t m = 0; m < kPutManyRows.size(); ++m) {
    base::Result<Stmt> p =
        PrepareStmt(db, PutManySQL(st->table, kPutManyRows[m]));
    if (!p) return p.error();
    many[m] = std::move(*p);
  }
  base::Result<Stmt> one = PrepareStmt(db, PutManySQL(st->table, 1));
  if (!one) return one.error();
  return WriteTx(db, [&]() -> base::Error {
    std::vector<KeyValue> rows;
    rows.reserve(kPutManyRows[0]);
    int rc = SQLITE_DONE;
    for (size_t i = 0; i < pc.patches.size() && rc == SQLITE_DONE;) {
      size_t m = 0;
      while (m < kPutManyRows.size() &&
             pc.patches.size() - i < kPutManyRows[m]) {
        ++m;
      }
      const size_t n = m < kPutManyRows.size() ? kPutManyRows[m] : 1;
      rows.clear();
      for (size_t j = i; j < i + n; ++j) {
        const Patch& p = pc.patches[j];
        rows.push_back(KeyValue{
            pc.PatchKey(p),
            std::string_view(log_data).substr(p.value_off, p.value_len)});
      }
      rc = StepMany(m < kPutManyRows.size() ? many[m].get() : one->get(),
                    rows.data(), n);
      i += n;
    }
    if (rc != SQLITE_DONE) return SqliteError(db, rc, "stage " + st->name);
    return {};
  });
}

base::Error DB::CopyPages(PagedCopy* pc) {
  Stager* st = pc->st;
  const uint32_t ps = st->page_size;
  const uint32_t usable = st->usable;
  const uint32_t last = st->tree->last_page();
  std::atomic<size_t> patched{0};
  std::atomic<bool> fits{true};
  const std::vector<Patch>& patches = pc->patches;
  // A small log is read whole: one read instead of one per patch.
  std::string log_data;
  if (!patches.empty() && st->log_size <= (16u << 20)) {
    log_data.resize(st->log_size);
    if (base::Error e =
            PReadAll(st->log_fd, log_data.data(), log_data.size(), 0)) {
      return e;
    }
  }
  // Renumbers the child and overflow pointers of one page and applies
  // the patches to its cells.
  auto transform = [&](uint32_t s, uint8_t* b) -> base::Error {
    if (s < st->overflow.size() && st->overflow[s]) {
      uint32_t next = Get32(b);
      if (next != 0) Put32(b, pc->Target(next));
      return {};
    }
    bool leaf = b[0] == kIndexLeaf;
    if (!leaf && b[0] != kIndexInterior) {
      return base::NewError("bucketstore: staged pages malformed",
                            base::Category::kCorrupt);
    }
    uint32_t hdr = leaf ? 8 : 12;
    if (!leaf) Put32(b + 8, pc->Target(Get32(b + 8)));
    uint32_t cells = (uint32_t{b[3]} << 8) | b[4];
    // A page's cells come in key order: the search for a cell's patch
    // starts where the previous cell's ended, and mostly ends a step or
    // two later (a search of the whole array for each cell was most of
    // the copy's own work for a bucket with many rewrites).
    auto from = patches.begin();
    for (uint32_t i = 0; i < cells; ++i) {
      uint8_t* c = b + ((uint32_t{b[hdr + 2 * i]} << 8) | b[hdr + 2 * i + 1]);
      if (!leaf) {
        Put32(c, pc->Target(Get32(c)));
        c += 4;
      }
      CellShape sh = ShapeCell(c, usable);
      uint8_t* rec = c + sh.head;
      if (sh.Spills()) {
        Put32(rec + sh.local, pc->Target(Get32(rec + sh.local)));
      }
      if (patches.empty()) continue;
      uint64_t hsize, kt, vt;
      uint32_t n = GetVarint(rec, &hsize);
      n += GetVarint(rec + n, &kt);
      GetVarint(rec + n, &vt);
      uint64_t kn = (kt - 12) / 2, vn = (vt - 12) / 2;
      if (hsize + kn > sh.local) {
        // A key not on the page: whether it is patched is not known.
        fits = false;
        continue;
      }
      const std::string_view key(reinterpret_cast<const char*>(rec + hsize),
                                 kn);
      auto it = from;
      for (int step = 0; it != patches.end() && pc->PatchKey(*it) < key; ++it) {
        if (++step == 4) {
          it = std::lower_bound(it, patches.end(), key,
                                [&](const Patch& p, std::string_view k) {
                                  return pc->PatchKey(p) < k;
                                });
          break;
        }
      }
      from = it;
      if (it == patches.end() || pc->PatchKey(*it) != key) continue;
      if (it->value_len != vn || hsize + kn + vn > sh.local) {
        fits = false;
        continue;
      }
      uint8_t* dst = rec + hsize + kn;
      if (!log_data.empty()) {
        std::memcpy(dst, log_data.data() + it->value_off, vn);
      } else if (base::Error e =
                     PReadAll(st->log_fd, reinterpret_cast<char*>(dst), vn,
                              static_cast<off_t>(it->value_off))) {
        return e;
      }
      ++patched;
    }
    return {};
  };
  // The copy is memory bound: six threads take every sixth stretch of
  // pages each (the scan is over, its cores are free; beside the tables
  // rebuilt on the caller's thread, four left a large copy the last to
  // end).
  constexpr uint32_t kChunk = 64;
  constexpr uint32_t kThreads = 6;
  pc->root_page.assign(ps, 0);
  const auto& meter = options_.on_write;
  const int fd = impl_->fd;
  auto copy_part = [&](uint32_t part) -> base::Error {
    // Left unset: every page is read into it before it is used.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t{kChunk} * ps]);
    for (uint32_t s0 = 1 + part * kChunk; s0 <= last; s0 += kThreads * kChunk) {
      uint32_t n = std::min(kChunk, last - s0 + 1);
      if (base::Error e =
              PReadAll(st->pages_fd, reinterpret_cast<char*>(buf.get()),
                       size_t{n} * ps, static_cast<off_t>(s0 - 1) * ps)) {
        return e;
      }
      for (uint32_t j = 0; j < n; ++j) {
        if (base::Error e = transform(s0 + j, buf.get() + size_t{j} * ps)) {
          return e;
        }
      }
      // Runs of consecutive target pages, each in one write; the root
      // waits for the end.
      for (uint32_t j = 0; j < n;) {
        uint32_t s = s0 + j;
        if (s == 1) {
          std::memcpy(pc->root_page.data(), buf.get(), ps);
          ++j;
          continue;
        }
        uint32_t k = j + 1;
        while (k < n && pc->Target(s0 + k) == pc->Target(s0 + k - 1) + 1) ++k;
        size_t bytes = size_t{k - j} * ps;
        if (base::Error e = PWriteAll(
                fd, reinterpret_cast<const char*>(buf.get()) + size_t{j} * ps,
                bytes, static_cast<off_t>(pc->Target(s) - 1) * ps)) {
          return e;
        }
        if (meter) meter(bytes);
        j = k;
      }
    }
    return {};
  };
  // A small copy takes fewer threads: one a stretch.
  const uint32_t threads =
      std::clamp<uint32_t>((last + kChunk - 1) / kChunk, 1, kThreads);
  std::vector<base::Error> errs(kThreads);
  {
    std::vector<std::thread> workers;
    uint32_t started = 1;
    try {
      for (; started < threads; ++started) {
        workers.emplace_back([&, t = started] { errs[t] = copy_part(t); });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: the parts left are copied here.
    }
    errs[0] = copy_part(0);
    for (uint32_t t = started; t < threads; ++t) errs[t] = copy_part(t);
    for (std::thread& w : workers) w.join();
  }
  for (base::Error& e : errs) {
    if (e) return e;
  }
  // Patches the pages did not all take: the log goes through SQLite on top
  // of them (the patches taken are then written again, to the same
  // values).
  if (!fits || patched != patches.size()) pc->log_after = true;
  return {};
}

base::Result<std::string> DB::ReservePages(std::vector<PagedCopy>* copies) {
  std::string h(100, '\0');
  if (base::Error e = PReadAll(impl_->fd, h.data(), h.size(), 0)) {
    return base::Fail(e);
  }
  uint32_t page = 0, usable = 0;
  if (!LoadableLayout(h, &page, &usable)) {
    return base::Fail(
        base::NewError("bucketstore: file layout changed while staged",
                       base::Category::kCorrupt));
  }
  base::Result<uint32_t> pages = PageCount(impl_->fd, h);
  if (!pages) return base::Fail(pages.error());
  const uint32_t lock = static_cast<uint32_t>(LockByteOffset() / page + 1);
  uint32_t end = *pages;
  for (PagedCopy& pc : *copies) {
    if (pc.st->direct) continue;
    if (pc.st->page_size != page || pc.st->usable != usable) {
      return base::Fail(
          base::NewError("bucketstore: file layout changed while staged",
                         base::Category::kCorrupt));
    }
    if (pc.merged) continue;  // laid out after the copies, not copied
    pc.lock = lock;
    pc.first = end + 1;
    end = std::max(end, pc.Last());
  }
  return h;
}

base::Error DB::CopyPaged(Stager* st, bool direct) {
  if (!direct) {
    if (base::Error e = st->FinishTree()) return e;
    return InsertPaged(st, true);
  }
  std::vector<PagedCopy> copies(1);
  if (base::Error e = PreparePaged(st, &copies[0])) return e;
  PagedCopy& pc = copies[0];
  base::Error err = WithWriterClosed([&]() -> base::Error {
    base::Result<std::string> h = ReservePages(&copies);
    if (!h) return h.error();
    base::Result<uint32_t> pages = PageCount(impl_->fd, *h);
    if (!pages) return pages.error();
    if (base::Error e = CopyPages(&pc)) return e;
    // The root last: until it is written the table is still the empty
    // one, and the pages after the recorded size are not part of the file.
    const uint32_t ps = st->page_size;
    if (base::Error e = PWriteAll(
            impl_->fd, reinterpret_cast<const char*>(pc.root_page.data()), ps,
            static_cast<off_t>(pc.root - 1) * ps)) {
      return e;
    }
    if (options_.on_write) options_.on_write(ps);
    return WriteLoadHeader(impl_->fd, &*h, std::max(*pages, pc.Last()),
                           options_.on_write);
  });
  if (err) return err;
  if (pc.log_after) return InsertLog(pc);
  return {};
}

namespace {

// Whether a stopped windowed stager's table is laid out anew, its late
// keys merged in, rather than copied as pages with the late keys put in
// through SQLite after: SQLite's insert of a row into the middle of a
// table costs about ten times a row laid out, so when the log holds an
// eighth of the rows or more (by their bytes: a fifth of `children` on a
// tree of a million entries, a few hundredths on /usr).
bool MergesLate(const Stager& st) {
  const uint64_t pages = st.tree != nullptr ? st.tree->last_page() : 0;
  return st.log_size * 8 >= pages * st.page_size;
}

// A stopped stager with a scratch file of its own whose rows go into the
// bucket's table page by page: read in key order straight from the scratch
// file's pages and laid out by the bulk loader after the file's last page.
struct PageRebuild {
  Stager* st = nullptr;
  uint32_t root = 0;  // of the bucket's table in the file
  int fd = -1;        // the scratch file, read only
  uint32_t pages = 0;
  ~PageRebuild() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the scratch file of `st` for a page-level rebuild when its layout
// is the file's (`page_size`, `usable`); false when it is not (SQLite then
// copies the rows).
base::Result<bool> OpenRebuild(Stager* st, uint32_t page_size, uint32_t usable,
                               PageRebuild* rb) {
  rb->st = st;
  if (st->scratch_root < 2) return false;
  rb->fd = ::open(st->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rb->fd < 0)
    return base::Fail(base::NewPathError("open", st->file, errno));
  std::string h(100, '\0');
  if (base::Error e = PReadAll(rb->fd, h.data(), h.size(), 0)) {
    return base::Fail(e);
  }
  uint32_t page = 0, use = 0;
  if (!LoadableLayout(h, &page, &use) || page != page_size || use != usable) {
    return false;
  }
  base::Result<uint32_t> pages = PageCount(rb->fd, h);
  if (!pages) return base::Fail(pages.error());
  rb->pages = *pages;
  return true;
}

}  // namespace

base::Error DB::CopyAllStaged(std::vector<PagedCopy>* prepared,
                              const Stager* read_last,
                              const std::function<void()>& before_read_last) {
  // Every stager's rows go in as pages while SQLite's connection is
  // closed: the paged buckets' pages are copied on a thread of their own
  // into ranges reserved after the file's last page, while the buckets
  // staged in scratch files of their own are rebuilt by the bulk loader
  // after those ranges, from their rows read in key order straight from the
  // scratch pages (SQLite's own copy of them paid a descent per row). The
  // roots are written last: until then the tables are still the empty
  // ones. A scratch file of another layout is copied in by SQLite after.
  std::vector<PagedCopy> own;
  if (prepared == nullptr) {
    if (base::Error e = PrepareAllPaged(&own, nullptr, true)) return e;
  }
  std::vector<PagedCopy>& copies = prepared != nullptr ? *prepared : own;
  for (PagedCopy& pc : copies) {
    pc.merged = pc.st->windowed && !pc.st->direct && pc.st->log_size != 0 &&
                MergesLate(*pc.st);
  }
  std::vector<std::unique_ptr<PageRebuild>> rebuilds;
  std::vector<Stager*> through_sqlite;
  // The sorted stagers' tables are laid out from their runs beside the
  // copy, as the rebuilds are, by their roots.
  std::vector<std::pair<Stager*, uint32_t>> sorted;
  base::ScopeExit remove_rebuilt([&] {
    for (const auto& rb : rebuilds) impl_->RemoveScratch(rb->st->file);
  });
  {
    uint32_t page = 0, usable = 0;
    const bool loadable = LoadableFile(impl_->fd, &page, &usable);
    for (auto& st : impl_->stagers) {
      if (st->turn != nullptr || st->paged) continue;
      if (st->sorted) {
        if (!loadable) {
          through_sqlite.push_back(st.get());
          continue;
        }
        base::Result<uint32_t> root = TableRoot(impl_->writer->db, st->table);
        if (!root) return root.error();
        sorted.emplace_back(st.get(), *root);
        continue;
      }
      auto rb = std::make_unique<PageRebuild>();
      base::Result<bool> direct =
          loadable ? OpenRebuild(st.get(), page, usable, rb.get()) : false;
      if (!direct) return direct.error();
      if (!*direct) {
        through_sqlite.push_back(st.get());
        continue;
      }
      base::Result<uint32_t> root = TableRoot(impl_->writer->db, st->table);
      if (!root) return root.error();
      rb->root = *root;
      rebuilds.push_back(std::move(rb));
    }
  }
  // A direct stager's log goes in through SQLite after the copy: it is
  // read and sorted beside the copy instead of before it (the 1M-entry
  // tree's `children` log of a hundred thousand late keys took tens of
  // milliseconds there). A copied stager's log is read on the copying
  // thread, before its pages.
  std::vector<base::Error> log_errs(copies.size());
  auto read_direct_logs = [&] {
    for (size_t i = 0; i < copies.size(); ++i) {
      if (copies[i].st->direct) log_errs[i] = ReadPatches(&copies[i]);
    }
  };
  std::thread log_reader;
  base::ScopeExit join_logs([&] {
    if (log_reader.joinable()) log_reader.join();
  });
  try {
    log_reader = std::thread(read_direct_logs);
  } catch (const std::system_error&) {
    read_direct_logs();
  }
  const bool to_copy =
      std::any_of(copies.begin(), copies.end(),
                  [](const PagedCopy& pc) { return !pc.st->direct; });
  // The copy's and the sorted stagers' threads. Where every sorted stager's
  // rows were counted (each of one size: its pages are known before they
  // are laid out), their ranges are reserved after the rebuilt tables and
  // the file's header takes them at once: SQLite, opened again, then puts
  // the direct stagers' logs in after those ranges while the threads are
  // still writing them (SQLite reads no page of theirs: no tree of its
  // leads there until they are done). Else the sorted stagers' tables are
  // laid out here, and the logs wait for them.
  std::vector<base::Error> copy_errs(copies.size());
  // Each copy's pages: 0 not (yet) copied, 1 copied, 2 its root written
  // (a merged one's: laid out whole).
  std::vector<char> copied(copies.size(), 0);
  // Whose logs went in.
  std::vector<char> logged(copies.size(), 0);
  std::thread copier;
  struct Planned {
    Stager* st;
    uint32_t root, first, last;
    base::Error err;
  };
  std::vector<Planned> planned;
  std::vector<std::thread> mergers;
  auto join_all = [&] {
    if (copier.joinable()) copier.join();
    for (std::thread& t : mergers) {
      if (t.joinable()) t.join();
    }
  };
  base::ScopeExit join_threads(join_all);
  bool beside = false;  // the threads go on once the writer is open again
  // What a failure leaves to undo once pages were written past the file's
  // `pages_before` (see FreeUnrooted): the end of the ranges once the
  // header took them, the ranges that a table's root leads to, and the
  // roots of the tables whose layout failed.
  bool touched = false;
  uint32_t pages_before = 0, header_end = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rooted;
  std::vector<uint32_t> emptied;
  bool settled = false;
  // Waits for the threads; the planned tables laid out whole are rooted.
  auto settle = [&] {
    join_all();
    if (settled) return;
    settled = true;
    for (const Planned& pl : planned) {
      if (pl.err) {
        emptied.push_back(pl.root);
      } else {
        rooted.emplace_back(pl.first, pl.last);
      }
    }
  };
  // Writes the copied tables' roots (their pages are in once the copier
  // ends): until then the tables are the empty ones. The builders of the
  // direct and merged ones wrote theirs.
  auto write_roots = [&]() -> base::Error {
    for (size_t i = 0; i < copies.size(); ++i) {
      const PagedCopy& pc = copies[i];
      if (pc.st->direct || pc.merged || copied[i] != 1) continue;
      const uint32_t ps = pc.st->page_size;
      if (base::Error e = PWriteAll(
              impl_->fd, reinterpret_cast<const char*>(pc.root_page.data()), ps,
              static_cast<off_t>(pc.root - 1) * ps)) {
        return e;
      }
      if (options_.on_write) options_.on_write(ps);
      if (pc.Last() >= pc.first) rooted.emplace_back(pc.first, pc.Last());
      copied[i] = 2;
    }
    return {};
  };
  // Whether a copy's table stands whole in the file and still lacks its
  // log: a direct stager's always does (its pages are the table), a
  // copied or merged one's once it is in (copied[i] 2).
  auto log_due = [&](size_t i) {
    const PagedCopy& pc = copies[i];
    if (logged[i]) return false;
    if (pc.st->direct) return pc.st->log_size != 0;
    return pc.log_after && copied[i] == 2;
  };
  // Puts the due logs through SQLite (those of the direct stagers or the
  // others), but the one of `read_last`, each in a transaction of its
  // own: one that fails leaves its table as it was, and the others still
  // go in. Gives the first failure.
  auto insert_logs = [&](bool direct) -> base::Error {
    base::Error first;
    for (size_t i = 0; i < copies.size(); ++i) {
      if (copies[i].st->direct != direct || copies[i].st == read_last ||
          !log_due(i)) {
        continue;
      }
      logged[i] = 1;
      base::Error e = InsertLog(copies[i]);
      if (e && !first) first = e;
    }
    return first;
  };
  // A failed copy's draft stays a sound file: the tables laid out or
  // copied whole are kept, with the logs that go on top of them where
  // these still go in (a draft is read back: a table without its log
  // would lack its late keys, its rewrites and its deletes), the others
  // are empty, and no page is left unaccounted for. The failure that
  // came first is what counts.
  auto salvage = [&](base::Error err) -> base::Error {
    if (touched) {
      settle();
      auto undo = [&] {
        base::IgnoreError(write_roots());
        return FreeUnrooted(pages_before, header_end, rooted, emptied);
      };
      if (impl_->writer) {
        base::IgnoreError(WithWriterClosed(undo));
      } else {
        // The connection's reopen failed: the file is SQLite's again after.
        base::IgnoreError(undo());
        base::IgnoreError(ReopenWriter());
      }
    }
    if (!impl_->writer) return err;
    // The direct stagers' logs are read on a thread of their own, and
    // the bucket read beside the copy reads its table until its reader
    // ends.
    if (log_reader.joinable()) log_reader.join();
    base::IgnoreError(insert_logs(true));
    base::IgnoreError(insert_logs(false));
    if (before_read_last) before_read_last();
    for (size_t i = 0; i < copies.size(); ++i) {
      if (copies[i].st == read_last && log_due(i)) {
        logged[i] = 1;
        base::IgnoreError(InsertLog(copies[i]));
      }
    }
    return err;
  };
  if (to_copy || !rebuilds.empty() || !sorted.empty()) {
    base::Error err = WithWriterClosed([&]() -> base::Error {
      base::Result<std::string> h = ReservePages(&copies);
      if (!h) return h.error();
      base::Result<uint32_t> pages = PageCount(impl_->fd, *h);
      if (!pages) return pages.error();
      pages_before = *pages;
      touched = true;
      uint32_t end = *pages;
      for (const PagedCopy& pc : copies) end = std::max(end, pc.Last());
      const StagedFault fault = StagedFaultNow();
      // Goes on past this function when the sorted tables are laid out
      // beside it: it holds its own copy of the fault.
      auto copy_all = [&, fault] {
        for (size_t i = 0; i < copies.size(); ++i) {
          if (copies[i].st->direct || copies[i].merged) continue;
          copy_errs[i] = ReadPatches(&copies[i]);
          if (!copy_errs[i]) copy_errs[i] = CopyPages(&copies[i]);
          if (!copy_errs[i] && fault) {
            copy_errs[i] = fault(copies[i].st->name, kFaultCopied);
          }
          if (copy_errs[i]) break;
          copied[i] = 1;
        }
      };
      if (!copies.empty()) {
        try {
          copier = std::thread(copy_all);
        } catch (const std::system_error&) {
          copy_all();  // no thread to be had: copied here
        }
      }
      base::Error err;
      uint32_t page = 0, usable = 0;
      LoadableLayout(*h, &page, &usable);  // ReservePages checked it
      // Lays out a table after `end` from the rows `feed` hands its
      // builder: rooted when whole, its root emptied again when not.
      auto lay_out = [&](uint32_t root,
                         const std::function<base::Error(TreeBuilder&)>& feed) {
        TreeBuilder tree(impl_->fd, page, usable, end + 1, root,
                         options_.on_write ? &options_.on_write : nullptr);
        base::Error e = feed(tree);
        if (!e) e = tree.Finish();
        if (e) {
          emptied.push_back(root);
          return e;
        }
        if (tree.last_page() > end) {
          rooted.emplace_back(end + 1, tree.last_page());
        }
        end = std::max(end, tree.last_page());
        return base::Error();
      };
      for (const auto& rb : rebuilds) {
        TreeReader reader(rb->fd, page, usable, rb->pages);
        err = lay_out(rb->root, [&](TreeBuilder& tree) {
          return reader.Walk(rb->st->scratch_root,
                             [&](std::string_view k, std::string_view v) {
                               return tree.Add(k, v);
                             });
        });
        if (err) break;
      }
      // Each planned table's range, as LoadAll's: after the one before,
      // taking the lock byte's page where it covers it. All of them or
      // none.
      const uint64_t lock = LockByteOffset() / page + 1;
      const int64_t skew = planned_pages_skew.load();
      uint64_t plan_end = end;
      for (const auto& [st, root] : sorted) {
        std::optional<uint64_t> n;
        if (st->sorted_rows) {
          n = TreeBuilder::PagesFor(*st->sorted_rows, st->sorted_key_bytes,
                                    st->sorted_value_bytes, usable);
          if (n) n = *n + skew;
        }
        if (err || !n || *n == 0) {
          planned.clear();
          break;
        }
        const uint64_t first = plan_end + 1;
        uint64_t last = plan_end + *n;
        if (first <= lock && lock <= last) ++last;
        if (last >= std::numeric_limits<uint32_t>::max()) {
          planned.clear();
          break;
        }
        planned.push_back(Planned{st,
                                  root,
                                  static_cast<uint32_t>(first),
                                  static_cast<uint32_t>(last),
                                  {}});
        plan_end = last;
      }
      if (!planned.empty()) {
        end = static_cast<uint32_t>(plan_end);
        for (Planned& pl : planned) {
          auto merge = [this, page, usable, &pl] {
            // None of its pages goes past its range, which the next one
            // or SQLite's pages follow.
            base::Result<uint32_t> last = pl.st->LayOut(
                impl_->fd, page, usable, pl.first, pl.root,
                options_.on_write ? &options_.on_write : nullptr, pl.last);
            if (!last) pl.err = last.error();
            // Its range holds exactly the pages numbered, or the file is
            // unusable.
            if (!pl.err && *last != pl.last) {
              pl.err = base::NewError(
                  "bucketstore: sorted rows differ from their count",
                  base::Category::kCorrupt);
            }
          };
          try {
            mergers.emplace_back(merge);
          } catch (const std::system_error&) {
            merge();  // no thread to be had: laid out here
          }
        }
        beside = true;
      }
      // The merged tables, here while the sorted stagers' threads lay
      // theirs out: their sizes are known only once they are laid out.
      for (size_t i = 0; i < copies.size() && !err; ++i) {
        PagedCopy& pc = copies[i];
        if (!pc.merged) continue;
        err = ReadPatches(&pc);
        if (err) break;
        err = lay_out(pc.root, [&](TreeBuilder& tree) {
          base::Error e =
              ReadPaged(pc, [&](std::string_view k, std::string_view v) {
                return tree.Add(k, v);
              });
          if (!e && fault) e = fault(pc.st->name, kFaultCopied);
          return e;
        });
        if (!err) copied[i] = 2;
      }
      for (const auto& [st, root] : sorted) {
        if (err || beside) break;
        base::Result<uint32_t> last =
            st->LayOut(impl_->fd, page, usable, end + 1, root,
                       options_.on_write ? &options_.on_write : nullptr);
        if (!last) {
          err = last.error();
          emptied.push_back(root);
          break;
        }
        if (*last > end) rooted.emplace_back(end + 1, *last);
        end = std::max(end, *last);
      }
      if (!beside) {
        if (copier.joinable()) copier.join();
        for (base::Error& e : copy_errs) {
          if (e && !err) err = e;
        }
      }
      if (err) return err;
      if (!beside) {
        if (base::Error e = write_roots()) return e;
      }
      // SQLite refuses a file shorter than its header says.
      struct stat sb;
      if (::fstat(impl_->fd, &sb) != 0) {
        return base::NewPathError("stat", path_, errno);
      }
      const off_t size = static_cast<off_t>(end) * page;
      if (sb.st_size < size && ::ftruncate(impl_->fd, size) != 0) {
        return base::NewPathError("truncate", path_, errno);
      }
      if (base::Error e =
              WriteLoadHeader(impl_->fd, &*h, end, options_.on_write)) {
        return e;
      }
      header_end = end;
      return {};
    });
    if (err) return salvage(err);
  }
  for (Stager* st : through_sqlite) {
    if (st->sorted) {
      if (base::Error e = InsertSorted(impl_->writer->db, st)) {
        return salvage(e);
      }
      continue;
    }
    if (base::Error e = CopyStaged(
            impl_->writer->db, *st,
            [this](const std::string& f) { impl_->RemoveScratch(f); })) {
      return salvage(e);
    }
  }
  if (log_reader.joinable()) log_reader.join();
  for (base::Error& e : log_errs) {
    if (e) return salvage(e);
  }
  // A direct stager's log goes through SQLite: its pages are not copied,
  // so not patched on the way. The bucket read beside the copy goes last,
  // once its reader, which reads its table's pages, is done. A copied
  // table's log waits for its pages and root, which the copy's threads
  // may still be writing (and a copier decides log_after as it copies):
  // below.
  if (base::Error e = insert_logs(true)) return salvage(e);
  if (beside) {
    settle();
    for (base::Error& e : copy_errs) {
      if (e) return salvage(e);
    }
    for (const Planned& pl : planned) {
      if (pl.err) return salvage(pl.err);
    }
    if (base::Error e = write_roots()) return salvage(e);
    // The connection is opened anew: it reads the tables just finished
    // from the file, never from a page it held before they were.
    if (base::Error e = WithWriterClosed([] { return base::Error(); })) {
      return salvage(e);
    }
  }
  if (base::Error e = insert_logs(false)) return salvage(e);
  if (before_read_last) before_read_last();
  for (size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].st != read_last || !log_due(i)) continue;
    logged[i] = 1;
    if (base::Error e = InsertLog(copies[i])) return salvage(e);
  }
  return {};
}

base::Result<uint32_t> DB::LoadRoot(std::string_view bucket) {
  Tx::Conn* conn = impl_->writer.get();
  sqlite3_stmt* s = conn->get_bucket.get();
  BindBlob(s, 1, bucket);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_DONE) return base::Fail(kErrBucketNotFound);
  if (rc != SQLITE_ROW) {
    return base::Fail(SqliteError(conn->db, rc, "read catalogue"));
  }
  std::string table = HexName(bucket);
  base::Result<Stmt> probe =
      PrepareStmt(conn->db, "SELECT 1 FROM " + table + " LIMIT 1");
  if (!probe) return base::Fail(probe.error());
  rc = sqlite3_step(probe->get());
  probe->reset();
  if (rc == SQLITE_ROW) return base::Fail(kErrBucketNotEmpty);
  if (rc != SQLITE_DONE) {
    return base::Fail(SqliteError(conn->db, rc, "read " + table));
  }
  base::Result<Stmt> root_q =
      PrepareStmt(conn->db, "SELECT rootpage FROM sqlite_schema WHERE name=?1");
  if (!root_q) return base::Fail(root_q.error());
  std::string bare = table.substr(1, table.size() - 2);
  sqlite3_bind_text(root_q->get(), 1, bare.c_str(), -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(root_q->get());
  int64_t root = rc == SQLITE_ROW ? sqlite3_column_int64(root_q->get(), 0) : 0;
  root_q->reset();
  if (root < 2 || root > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::NewError("bucketstore: no root page for " + table,
                                     base::Category::kCorrupt));
  }
  return static_cast<uint32_t>(root);
}

base::Result<std::unique_ptr<Loader>> DB::Load(std::string_view bucket) {
  if (base::Error e = impl_->ClaimWriterForLoad(options_.read_only)) {
    return base::Fail(e);
  }
  base::ScopeExit idle([&] {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->writer_busy = false;
  });
  base::Result<uint32_t> root = LoadRoot(bucket);
  if (!root) return base::Fail(root.error());
  // SQLite's cache would go stale under the direct writes: the connection
  // is closed (its committed pages are all in the file) and opened again
  // when the load ends.
  CloseWriter();
  std::unique_ptr<Loader> loader(
      new Loader(this, nullptr, std::string(100, 0)));
  std::string& h = loader->header_;
  ssize_t got = ::pread(impl_->fd, h.data(), h.size(), 0);
  if (got != static_cast<ssize_t>(h.size())) {
    return base::Fail(
        base::NewPathError("read header", path_, got < 0 ? errno : EIO));
  }
  uint32_t page = 0, usable = 0, pages = 0;
  if (base::Error e = LoaderLayout(impl_->fd, h, &page, &usable, &pages)) {
    return base::Fail(e);
  }
  loader->tree_ = std::make_unique<TreeBuilder>(
      impl_->fd, page, usable, pages + 1, *root,
      options_.on_write ? &options_.on_write : nullptr);
  idle.Dismiss();
  return loader;
}

// The loaders of one LoadAll or LoadInterleaved: the last of them to end
// writes the header (when none failed) and opens the connection again.
struct Loader::Group {
  std::mutex mu;
  std::string header;  // the file's first 100 bytes when the load began
  uint32_t pages = 0;  // the file's page count once every range is in
  size_t open = 0;     // loaders not yet ended
  bool failed = false;
  // LoadInterleaved's: the next page number to hand out, and the page the
  // format keeps for its lock byte, never handed out.
  bool interleaved = false;
  std::atomic<uint32_t> next{0};
  uint32_t lock_page = 0;

  uint32_t Take() {
    uint32_t n = next.fetch_add(1);
    if (n == lock_page) n = next.fetch_add(1);
    return n;
  }
  // Takes `n` consecutive numbers, the lock-byte page among them and one
  // more when it falls in: gives the first, the end in *end.
  uint32_t TakeRun(uint32_t n, uint32_t* end) {
    uint32_t first = next.load();
    uint32_t want;
    do {
      want = n + (first <= lock_page && lock_page < first + n ? 1 : 0);
    } while (!next.compare_exchange_weak(first, first + want));
    *end = first + want;
    return first;
  }

  // One loader ends, `err` its own outcome.
  base::Error Leave(DB* db, base::Error err) {
    std::unique_lock<std::mutex> lock(mu);
    if (err) failed = true;
    if (--open != 0) return err;
    // Every number handed out is a written page: the highest is the last.
    if (interleaved) pages = next.load() - 1;
    base::Error header_err;
    if (!failed) {
      header_err =
          WriteLoadHeader(db->impl_->fd, &header, pages, db->options_.on_write);
    } else if (!err) {
      header_err = base::NewError("bucketstore: a load beside this one failed");
    }
    lock.unlock();
    base::Error reopen = db->ReopenWriter();
    return err ? err : header_err ? header_err : reopen;
  }
};

template <class Plan, class Layout, class Make>
base::Result<std::vector<std::unique_ptr<Loader>>> DB::LoadGroup(
    std::span<const Plan> plans, Layout layout, Make make) {
  if (base::Error e = impl_->ClaimWriterForLoad(options_.read_only)) {
    return base::Fail(e);
  }
  base::ScopeExit idle([&] {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->writer_busy = false;
  });
  std::vector<uint32_t> roots;
  for (const Plan& p : plans) {
    base::Result<uint32_t> root = LoadRoot(p.bucket);
    if (!root) return base::Fail(root.error());
    roots.push_back(*root);
  }
  auto group = std::make_shared<Loader::Group>();
  std::string& h = group->header;
  h.assign(100, '\0');
  if (base::Error e = PReadAll(impl_->fd, h.data(), h.size(), 0)) {
    return base::Fail(e);
  }
  GroupLayout g;
  if (base::Error e =
          LoaderLayout(impl_->fd, h, &g.page, &g.usable, &g.pages)) {
    return base::Fail(e);
  }
  if (base::Error e = layout(*group, g)) return base::Fail(e);
  // SQLite's cache would go stale under the direct writes (see Load).
  CloseWriter();
  std::vector<std::unique_ptr<Loader>> loaders;
  group->open = plans.size();
  for (size_t i = 0; i < plans.size(); ++i) {
    std::unique_ptr<Loader> l(new Loader(this, nullptr, std::string()));
    l->group_ = group;
    make(i, g, roots[i], *l);
    loaders.push_back(std::move(l));
  }
  if (plans.empty()) {
    if (base::Error e = ReopenWriter()) return base::Fail(e);
  }
  idle.Dismiss();
  return loaders;
}

base::Result<std::vector<std::unique_ptr<Loader>>> DB::LoadAll(
    std::span<const LoadPlan> plans) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // first, last
  auto layout = [&](Loader::Group& group, const GroupLayout& g) {
    // Each range starts after the one before, and takes the page the
    // format keeps for its lock byte (never used) where it covers it, as
    // the builder's numbering skips it.
    const uint64_t lock = LockByteOffset() / g.page + 1;
    uint64_t end = g.pages;
    for (const LoadPlan& p : plans) {
      std::optional<uint64_t> n =
          TreeBuilder::PagesFor(p.rows, p.key_bytes, p.value_bytes, g.usable);
      if (!n) {
        return base::NewError("bucketstore: rows too large to plan",
                              base::Category::kInvalidArgument);
      }
      uint64_t first = end + 1;
      uint64_t last = end + *n;
      if (*n != 0 && first <= lock && lock <= last) ++last;
      if (last >= std::numeric_limits<uint32_t>::max()) {
        return base::NewError("bucketstore: file too large",
                              base::Category::kInvalidArgument);
      }
      ranges.emplace_back(static_cast<uint32_t>(first),
                          static_cast<uint32_t>(last));
      end = last;
    }
    group.pages = static_cast<uint32_t>(end);
    return base::Error();
  };
  auto make = [&](size_t i, const GroupLayout& g, uint32_t root, Loader& l) {
    l.last_ = ranges[i].second;
    l.tree_ = std::make_unique<TreeBuilder>(
        impl_->fd, g.page, g.usable, ranges[i].first, root,
        options_.on_write ? &options_.on_write : nullptr);
  };
  return LoadGroup(plans, layout, make);
}

base::Result<std::vector<std::unique_ptr<Loader>>> DB::LoadInterleaved(
    std::span<const InterleavePlan> plans) {
  auto layout = [&](Loader::Group& group, const GroupLayout& g) {
    group.interleaved = true;
    group.next = g.pages + 1;
    group.lock_page = static_cast<uint32_t>(LockByteOffset() / g.page + 1);
    return base::Error();
  };
  auto make = [&](size_t i, const GroupLayout& g, uint32_t root, Loader& l) {
    l.tree_ = std::make_unique<TreeBuilder>(
        impl_->fd, g.page, g.usable, g.pages + 1, root,
        options_.on_write ? &options_.on_write : nullptr);
    // Every page the builder numbers holds fewer of the rows' bytes than
    // the page's size, and its top page is the root, numbered already: it
    // numbers at least that many pages.
    const uint64_t floor = plans[i].min_bytes / g.page;
    l.run_pages_left_ = floor > 0 ? floor - 1 : 0;
    Loader* self = &l;
    l.tree_->SetAllocator([self] { return self->TakePage(); },
                          l.run_pages_left_ >= kInterleaveRun);
  };
  return LoadGroup(plans, layout, make);
}

base::Result<uint64_t> DB::FreePages() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed || !impl_->writer) return base::Fail(kErrDatabaseNotOpen);
    if (options_.read_only) return base::Fail(kErrDatabaseReadOnly);
    if (impl_->writer_busy) return base::Fail(kErrTxBusy);
  }
  sqlite3* d = impl_->writer->db;
  base::Result<Stmt> q = PrepareStmt(d, "PRAGMA freelist_count");
  if (!q) return base::Fail(q.error());
  int rc = sqlite3_step(q->get());
  if (rc != SQLITE_ROW) return base::Fail(SqliteError(d, rc, "freelist_count"));
  return static_cast<uint64_t>(sqlite3_column_int64(q->get(), 0));
}

Loader::Loader(DB* db, std::unique_ptr<TreeBuilder> tree, std::string header)
    : db_(db), tree_(std::move(tree)), header_(std::move(header)) {}

Loader::~Loader() { base::IgnoreError(Reopen()); }

base::Error Loader::Add(std::string_view key, std::string_view value) {
  if (!open_) return kErrTxClosed;
  return tree_->Add(key, value);
}

uint32_t Loader::TakePage() {
  if (run_next_ == run_end_ && run_pages_left_ >= DB::kInterleaveRun) {
    run_next_ = group_->TakeRun(DB::kInterleaveRun, &run_end_);
    run_pages_left_ -= DB::kInterleaveRun;
  }
  if (run_next_ == run_end_) return group_->Take();
  uint32_t n = run_next_++;
  if (n == group_->lock_page) n = run_next_++;
  return n;
}

base::Error Loader::Finish() {
  if (!open_) return kErrTxClosed;
  base::Error err = tree_->Finish();
  if (group_) {
    // Its range holds exactly the pages numbered, or the file is unusable;
    // so does every run of numbers an interleaved loader took.
    const bool run_left =
        run_next_ != run_end_ &&
        !(run_next_ == group_->lock_page && run_next_ + 1 == run_end_);
    if (!err &&
        (group_->interleaved ? run_left : tree_->last_page() != last_)) {
      err = base::NewError("bucketstore: bulk load rows differ from its plan",
                           base::Category::kInvalidArgument);
    }
    open_ = false;
    return group_->Leave(db_, err);
  }
  if (!err) {
    err = WriteLoadHeader(db_->impl_->fd, &header_, tree_->last_page(),
                          db_->options_.on_write);
  }
  base::Error reopen = Reopen();
  return err ? err : reopen;
}

base::Error Loader::Reopen() {
  if (!open_) return {};
  open_ = false;
  if (group_) {
    return group_->Leave(db_, base::NewError("bucketstore: load abandoned"));
  }
  return db_->ReopenWriter();
}

base::Error DB::FreeUnrooted(uint32_t before, uint32_t header_end,
                             std::vector<std::pair<uint32_t, uint32_t>> rooted,
                             const std::vector<uint32_t>& emptied) {
  const int fd = impl_->fd;
  std::string h(100, '\0');
  if (base::Error e = PReadAll(fd, h.data(), h.size(), 0)) return e;
  uint32_t page = 0, usable = 0;
  if (!LoadableLayout(h, &page, &usable)) {
    return base::NewError("bucketstore: file layout not loadable",
                          base::Category::kCorrupt);
  }
  base::Result<uint32_t> count = PageCount(fd, h);
  if (!count) return count.error();
  // A table whose layout failed is the empty one it was: its root may
  // already lead into its range, or be half written.
  std::vector<uint8_t> buf(page, 0);
  buf[0] = kIndexLeaf;
  buf[5] = static_cast<uint8_t>((usable & 0xffff) >> 8);
  buf[6] = static_cast<uint8_t>(usable & 0xff);
  base::Error err;
  for (uint32_t root : emptied) {
    err = PWriteAll(fd, buf.data(), page, static_cast<off_t>(root - 1) * page);
    if (err) break;
    if (options_.on_write) options_.on_write(page);
  }
  // The file ends at its last page in use: SQLite's (its own before the
  // copy, or those it added after the copy's ranges) or a rooted table's.
  uint32_t end = before;
  if (header_end != 0 && *count > header_end) end = *count;
  for (const auto& r : rooted) end = std::max(end, r.second);
  const uint32_t ours = header_end != 0 ? std::min(end, header_end) : end;
  const uint32_t lock = static_cast<uint32_t>(LockByteOffset() / page + 1);
  std::sort(rooted.begin(), rooted.end());
  std::vector<uint32_t> free;
  size_t r = 0;
  // A root that could not be emptied may still lead into its range: no
  // page is listed then (they stay unused) rather than one handed out
  // twice.
  for (uint64_t p = uint64_t{before} + 1; !err && p <= ours; ++p) {
    while (r < rooted.size() && rooted[r].second < p) ++r;
    if (r < rooted.size() && rooted[r].first <= p) {
      p = rooted[r].second;  // the loop steps past the range
      continue;
    }
    if (p != lock) free.push_back(static_cast<uint32_t>(p));
  }
  // Trunk pages, each naming the next one (the last the list there was)
  // and as many leaves as SQLite itself puts on one. They are written from
  // the list's far end back, each naming the one written before it: a
  // write that fails (a full disk, a trunk landing in a range never
  // written) leaves the trunks written so far a sound list and the pages
  // of the others unlisted, never a trunk naming one not written.
  const uint32_t per_trunk = usable / 4 - 8;
  const size_t trunks = (free.size() + per_trunk) / (size_t{per_trunk} + 1);
  const StagedFault fault = StagedFaultNow();
  uint32_t head = HeaderU32(h, 32);
  uint32_t listed = 0;
  for (size_t t = trunks; !err && t-- > 0;) {
    const size_t i = t * (size_t{per_trunk} + 1);
    const size_t leaves = std::min<size_t>(per_trunk, free.size() - i - 1);
    std::fill(buf.begin(), buf.end(), 0);
    Put32(buf.data(), head);
    Put32(buf.data() + 4, static_cast<uint32_t>(leaves));
    for (size_t j = 0; j < leaves; ++j) {
      Put32(buf.data() + 8 + 4 * j, free[i + 1 + j]);
    }
    if (fault) err = fault("", kFaultFreeList);
    if (!err) {
      err = PWriteAll(fd, buf.data(), page,
                      static_cast<off_t>(free[i] - 1) * page);
    }
    if (err) break;
    if (options_.on_write) options_.on_write(page);
    head = free[i];
    listed += static_cast<uint32_t>(leaves + 1);
  }
  // The header is written whatever failed above: the tables kept may lie
  // past the size it records.
  struct stat sb;
  if (::fstat(fd, &sb) != 0) {
    return err ? err : base::NewPathError("stat", path_, errno);
  }
  const off_t size = static_cast<off_t>(end) * page;
  if (sb.st_size != size && ::ftruncate(fd, size) != 0) {
    base::Error e = base::NewPathError("truncate", path_, errno);
    // SQLite refuses a file shorter than its header says.
    if (sb.st_size < size) return err ? err : e;
    if (!err) err = e;
  }
  if (listed == 0 && end == *count) return err;
  if (listed != 0) {
    HeaderPut32(&h, 32, head);
    HeaderPut32(&h, 36, HeaderU32(h, 36) + listed);
  }
  base::Error header = WriteLoadHeader(fd, &h, end, options_.on_write);
  return err ? err : header;
}

base::Error DB::WithWriterClosed(const std::function<base::Error()>& fn) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->writer_busy = true;
  }
  CloseWriter();
  base::Error err = fn();
  base::Error reopened = ReopenWriter();
  return err ? err : reopened;
}

void DB::CloseWriter() {
  Tx::Conn* conn = impl_->writer.get();
  conn->Finalize();
  sqlite3_close_v2(conn->db);
  conn->db = nullptr;
  impl_->writer.reset();
}

base::Error DB::ReopenWriter() {
  base::Result<std::unique_ptr<Tx::Conn>> conn =
      OpenConn(path_, options_, impl_->VfsName());
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->writer_busy = false;
  if (!conn) return conn.error();
  impl_->writer = std::move(*conn);
  return {};
}

// ---- Tx ----

Tx::Tx(DB* db, Conn* conn, bool writable)
    : db_(db), conn_(conn), writable_(writable) {}

Tx::~Tx() {
  if (open_) base::IgnoreError(End(false));
}

base::Error Tx::Attach() {
  if (!deferred_) return {};
  db_->impl_->turn.AcquireForTx();
  base::Error err = db_->SqliteTakesFile();
  took_file_ = true;
  if (!err) err = Exec("BEGIN IMMEDIATE");
  if (err) {
    base::IgnoreError(db_->SqliteGivesFile());
    took_file_ = false;
    db_->impl_->turn.Release(true);
    return err;
  }
  deferred_ = false;
  return {};
}

base::Error Tx::Exec(const char* sql) {
  char* errmsg = nullptr;
  int rc = sqlite3_exec(conn_->db, sql, nullptr, nullptr, &errmsg);
  sqlite3_free(errmsg);
  if (rc != SQLITE_OK) return SqliteError(conn_->db, rc, sql);
  return {};
}

base::Error Tx::End(bool commit) {
  if (!open_) return kErrTxClosed;
  base::Error err;
  if (commit) {
    // A stager that has failed fails every later commit.
    for (auto& b : buckets_) {
      if (b->stager_ == nullptr || b->staged_ops_.empty()) continue;
      err = b->stager_->Failure();
      if (err) break;
    }
  }
  if (commit && !err) {
    for (auto& b : buckets_) {
      // A staged bucket's sequence goes to its stager once committed.
      if (b == nullptr || !b->sequence_dirty_ || b->stager_ != nullptr) {
        continue;
      }
      err = PutSequence(conn_, b->name_, b->sequence_);
      if (err) break;
    }
  }
  missing_.clear();
  // Committed: the staged writes go to their threads, in order, once the
  // connection is free (an in-place stager applies them through it).
  std::vector<std::pair<Stager*, std::string>> hand;
  std::unique_lock<std::mutex> hand_order(db_->impl_->hand, std::defer_lock);
  // A deferred transaction never took the connection: it has nothing of
  // SQLite's to commit or roll back.
  const bool attached = !deferred_;
  if (!db_->options_.read_only) {
    bool rolled_back = !commit || err;
    if (commit && !err) {
      if (attached) {
        err = Exec("COMMIT");
        if (err) {
          base::IgnoreError(Exec("ROLLBACK"));
          rolled_back = true;
        }
      }
      for (auto& b : buckets_) {
        if (err) break;
        if (b->stager_ == nullptr) continue;
        if (b->sequence_dirty_) {
          b->stager_->sequence = b->sequence_;
          b->stager_->sequence_dirty = true;
        }
        if (b->staged_ops_.empty()) continue;
        hand.emplace_back(b->stager_, std::move(b->staged_ops_));
      }
      if (!hand.empty()) hand_order.lock();
    } else if (attached) {
      base::Error rb = Exec("ROLLBACK");
      if (!commit) err = rb;
    }
    // A rolled back transaction may have created or dropped tables.
    if (rolled_back && writable_ && attached) conn_->ForgetTables();
    if (took_file_) {
      base::Error given = db_->SqliteGivesFile();
      if (!err) err = given;
      took_file_ = false;
    }
  }
  buckets_.clear();
  open_ = false;
  db_->Return(conn_, attached);
  conn_ = nullptr;
  for (auto& [stager, ops] : hand) {
    if (err) break;
    err = stager->Hand(std::move(ops));
  }
  return err;
}

base::Error Tx::Commit() {
  if (!open_) return kErrTxClosed;
  if (!writable_) {
    base::IgnoreError(End(false));
    return kErrTxNotWritable;
  }
  return End(true);
}

base::Error Tx::Rollback() { return End(false); }

base::Result<Bucket*> Tx::Load(std::string_view name, bool create,
                               bool must_be_new) {
  if (!open_) return base::Fail(kErrTxClosed);
  if (name.empty()) return base::Fail(kErrBucketNameRequired);
  for (auto& b : buckets_) {
    if (b->name_ == name) {
      if (must_be_new) return base::Fail(kErrBucketExists);
      return b.get();
    }
  }
  // A staged bucket exists, with its sequence kept by its stager; it is
  // read and written through nothing of SQLite's.
  Stager* stager =
      db_->options_.read_only ? nullptr : db_->impl_->FindStager(name);
  if (stager != nullptr) {
    if (must_be_new) return base::Fail(kErrBucketExists);
    std::unique_ptr<Bucket> b(
        new Bucket(this, std::string(name), stager->sequence));
    b->stager_ = stager;
    buckets_.push_back(std::move(b));
    return buckets_.back().get();
  }
  auto known_missing = std::find(missing_.begin(), missing_.end(), name);
  if (known_missing != missing_.end() && !create) return nullptr;
  if (base::Error err = Attach()) return base::Fail(err);
  sqlite3_stmt* s = conn_->get_bucket.get();
  BindBlob(s, 1, name);
  int rc = sqlite3_step(s);
  uint64_t seq = 0;
  bool found = rc == SQLITE_ROW;
  if (found) seq = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return base::Fail(SqliteError(conn_->db, rc, "read catalogue"));
  }
  if (found && must_be_new) return base::Fail(kErrBucketExists);
  if (!found) {
    if (!create) {
      if (known_missing == missing_.end()) missing_.emplace_back(name);
      return nullptr;
    }
    if (known_missing != missing_.end()) missing_.erase(known_missing);
    if (!writable_) return base::Fail(kErrTxNotWritable);
    std::string sql = TableDDL(HexName(name));
    if (base::Error err = Exec(sql.c_str())) return base::Fail(err);
    sqlite3_stmt* p = conn_->put_bucket.get();
    BindBlob(p, 1, name);
    sqlite3_bind_int64(p, 2, 0);
    rc = sqlite3_step(p);
    sqlite3_reset(p);
    if (rc != SQLITE_DONE) {
      return base::Fail(SqliteError(conn_->db, rc, "write catalogue"));
    }
  }
  std::unique_ptr<Bucket> b(new Bucket(this, std::string(name), seq));
  b->Prepare();
  buckets_.push_back(std::move(b));
  return buckets_.back().get();
}

Bucket* Tx::GetBucket(std::string_view name) {
  base::Result<Bucket*> b = Load(name, false, false);
  if (!b) {
    if (!error_) error_ = b.error();
    return nullptr;
  }
  return *b;
}

base::Result<Bucket*> Tx::CreateBucket(std::string_view name) {
  if (!writable_) return base::Fail(kErrTxNotWritable);
  return Load(name, true, true);
}

base::Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  if (!writable_) return base::Fail(kErrTxNotWritable);
  return Load(name, true, false);
}

base::Error Tx::DeleteBucket(std::string_view name) {
  if (!open_) return kErrTxClosed;
  if (!writable_) return kErrTxNotWritable;
  base::Result<Bucket*> b = Load(name, false, false);
  if (!b) return b.error();
  if (*b == nullptr) return kErrBucketNotFound;
  if ((*b)->stager_ != nullptr) return kErrBucketStaged;
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
    if (it->get() == *b) {
      buckets_.erase(it);
      break;
    }
  }
  std::string table = HexName(name);
  conn_->tables.erase(table);
  std::string sql = "DROP TABLE " + table;
  if (base::Error err = Exec(sql.c_str())) return err;
  missing_.emplace_back(name);
  sqlite3_stmt* s = conn_->del_bucket.get();
  BindBlob(s, 1, name);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return SqliteError(conn_->db, rc, "write catalogue");
  return {};
}

base::Result<std::vector<std::string>> Tx::BucketNames() {
  if (!open_) return base::Fail(kErrTxClosed);
  if (base::Error err = Attach()) return base::Fail(err);
  std::vector<std::string> out;
  sqlite3_stmt* s = conn_->list_buckets.get();
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(ColumnBlob(s, 0));
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    return base::Fail(SqliteError(conn_->db, rc, "read catalogue"));
  }
  return out;
}

// ---- Bucket ----

Bucket::Bucket(Tx* tx, std::string name, uint64_t sequence)
    : tx_(tx),
      name_(std::move(name)),
      table_(HexName(name_)),
      sequence_(sequence) {}

Bucket::~Bucket() = default;

void Bucket::Prepare() {
  Tx::Conn* conn = tx_->conn_;
  std::unique_ptr<TableStmts>& cached = conn->tables[table_];
  if (!cached) cached = std::make_unique<TableStmts>();
  stmts_ = cached.get();
}

base::Error Bucket::Unusable() {
  base::Result<sqlite3_stmt*> get = GetStmt(tx_->conn_->db, stmts_, table_);
  return get ? base::Error() : get.error();
}

void Bucket::TakeStageBuffer() {
  constexpr size_t kSize = 64 << 10;
  if (staged_ops_.capacity() >= kSize) return;
  staged_ops_ = stager_->Buffer();
  if (staged_ops_.capacity() < kSize) staged_ops_.reserve(kSize);
}

base::Result<std::optional<std::string>> Bucket::Get(std::string_view key) {
  std::string value;
  base::Result<bool> found = GetInto(key, &value);
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(value));
}

base::Result<bool> Bucket::GetInto(std::string_view key, std::string* out) {
  if (!tx_->open_) return base::Fail(kErrTxClosed);
  if (stager_ != nullptr) return base::Fail(kErrBucketStaged);
  if (memo_ && key == memo_key_) {
    out->assign(memo_value_);
    return true;
  }
  base::Result<sqlite3_stmt*> get = GetStmt(tx_->conn_->db, stmts_, table_);
  if (!get) return base::Fail(get.error());
  sqlite3_stmt* s = *get;
  BindBlob(s, 1, key);
  int rc = sqlite3_step(s);
  bool found = rc == SQLITE_ROW;
  if (found) {
    const void* p = sqlite3_column_blob(s, 0);
    int n = sqlite3_column_bytes(s, 0);
    if (p == nullptr || n <= 0) {
      out->clear();
    } else {
      out->assign(static_cast<const char*>(p), static_cast<size_t>(n));
    }
  }
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return base::Fail(SqliteError(tx_->conn_->db, rc, "get"));
  }
  if (found) {
    memo_ = true;
    memo_key_.assign(key);
    memo_value_.assign(*out);
  }
  return found;
}

base::Error Bucket::Put(std::string_view key, std::string_view value) {
  if (stager_ != nullptr) return PutParts('P', key, {value});
  if (!tx_->open_) return kErrTxClosed;
  if (!tx_->writable_) return kErrTxNotWritable;
  if (key.empty()) return kErrKeyRequired;
  base::Result<sqlite3_stmt*> put =
      Compiled(tx_->conn_->db, &stmts_->put, "INSERT OR REPLACE INTO ", table_,
               "(k,v) VALUES(?1,?2)");
  if (!put) return put.error();
  sqlite3_stmt* s = *put;
  BindBlob(s, 1, key);
  BindBlob(s, 2, value);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  ++changes_;
  if (memo_ && key == memo_key_) {
    memo_ = rc == SQLITE_DONE;
    memo_value_.assign(value);
  }
  if (rc != SQLITE_DONE) return SqliteError(tx_->conn_->db, rc, "put");
  return {};
}

base::Error Bucket::PutRewrittenLater(std::string_view key,
                                      std::string_view value) {
  return PutParts('R', key, {value});
}

base::Error Bucket::PutJoined(std::string_view key,
                              std::initializer_list<std::string_view> value) {
  return PutParts('P', key, value);
}

base::Error Bucket::PutRewrittenLaterJoined(
    std::string_view key, std::initializer_list<std::string_view> value) {
  return PutParts('R', key, value);
}

base::Error Bucket::PutParts(char tag, std::string_view key,
                             std::initializer_list<std::string_view> value) {
  if (tag == 'R' && (stager_ == nullptr || !stager_->holds)) tag = 'P';
  if (stager_ == nullptr) {
    if (value.size() == 1) return Put(key, *value.begin());
    // Joined in a buffer the bucket keeps: a writer putting a row at a time
    // allocates nothing per row.
    joined_.clear();
    for (std::string_view part : value) joined_.append(part);
    return Put(key, joined_);
  }
  if (!tx_->open_) return kErrTxClosed;
  if (!tx_->writable_) return kErrTxNotWritable;
  if (key.empty()) return kErrKeyRequired;
  if (staged_ops_.empty()) TakeStageBuffer();
  AppendOpParts(&staged_ops_, tag, key, value);
  ++changes_;
  return {};
}

base::Error Bucket::PutMany(std::span<const KeyValue> pairs) {
  if (!tx_->open_) return kErrTxClosed;
  if (!tx_->writable_) return kErrTxNotWritable;
  for (const KeyValue& kv : pairs) {
    if (kv.key.empty()) return kErrKeyRequired;
  }
  if (stager_ != nullptr) {
    if (staged_ops_.empty() && !pairs.empty()) TakeStageBuffer();
    for (const KeyValue& kv : pairs)
      AppendOp(&staged_ops_, 'P', kv.key, kv.value);
    changes_ += pairs.size();
    return {};
  }
  size_t i = 0;
  for (size_t m = 0; m < kPutManyRows.size(); ++m) {
    const size_t rows = kPutManyRows[m];
    if (pairs.size() - i < rows) continue;
    base::Result<sqlite3_stmt*> many =
        ManyCompiled(tx_->conn_->db, &stmts_->put_many[m], table_, rows);
    if (!many) return many.error();
    for (; pairs.size() - i >= rows; i += rows) {
      if (memo_) {
        for (size_t j = 0; j < rows; ++j) {
          const KeyValue& kv = pairs[i + j];
          if (kv.key == memo_key_) memo_value_.assign(kv.value);
        }
      }
      int rc = StepMany(*many, pairs.data() + i, rows);
      changes_ += rows;
      if (rc != SQLITE_DONE) {
        memo_ = false;
        return SqliteError(tx_->conn_->db, rc, "put");
      }
    }
  }
  for (; i < pairs.size(); ++i) {
    if (base::Error err = Put(pairs[i].key, pairs[i].value)) return err;
  }
  return {};
}

base::Result<bool> Bucket::PutIfAbsent(std::string_view key,
                                       std::string_view value) {
  if (!tx_->open_) return base::Fail(kErrTxClosed);
  if (!tx_->writable_) return base::Fail(kErrTxNotWritable);
  if (key.empty()) return base::Fail(kErrKeyRequired);
  if (stager_ != nullptr) return base::Fail(kErrBucketStaged);
  // The remembered entry exists: nothing to store.
  if (memo_ && key == memo_key_) return false;
  base::Result<sqlite3_stmt*> put_new =
      Compiled(tx_->conn_->db, &stmts_->put_new, "INSERT OR IGNORE INTO ",
               table_, "(k,v) VALUES(?1,?2)");
  if (!put_new) return base::Fail(put_new.error());
  sqlite3_stmt* s = *put_new;
  BindBlob(s, 1, key);
  BindBlob(s, 2, value);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE)
    return base::Fail(SqliteError(tx_->conn_->db, rc, "put"));
  bool stored = sqlite3_changes(tx_->conn_->db) > 0;
  if (stored) ++changes_;
  return stored;
}

base::Error Bucket::Delete(std::string_view key) {
  if (!tx_->open_) return kErrTxClosed;
  if (!tx_->writable_) return kErrTxNotWritable;
  if (stager_ != nullptr) {
    if (staged_ops_.empty()) TakeStageBuffer();
    AppendOp(&staged_ops_, 'D', key, {});
    ++changes_;
    return {};
  }
  base::Result<sqlite3_stmt*> del = Compiled(
      tx_->conn_->db, &stmts_->del, "DELETE FROM ", table_, " WHERE k=?1");
  if (!del) return del.error();
  sqlite3_stmt* s = *del;
  BindBlob(s, 1, key);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  ++changes_;
  if (memo_ && key == memo_key_) memo_ = false;
  if (rc != SQLITE_DONE) return SqliteError(tx_->conn_->db, rc, "delete");
  return {};
}

base::Result<uint64_t> Bucket::NextSequence() {
  if (!tx_->open_) return base::Fail(kErrTxClosed);
  if (!tx_->writable_) return base::Fail(kErrTxNotWritable);
  ++sequence_;
  sequence_dirty_ = true;
  return sequence_;
}

base::Error Bucket::SetSequence(uint64_t v) {
  if (!tx_->open_) return kErrTxClosed;
  if (!tx_->writable_) return kErrTxNotWritable;
  sequence_ = v;
  sequence_dirty_ = true;
  return {};
}

base::Error Bucket::EachRow(
    const std::function<base::Error(std::string_view, std::string_view)>& fn,
    std::string_view from) {
  base::Error err = Walk(fn, from);
  if (!base::Is(err, kErrWalkUnsupported)) return err;
  Cursor c = NewCursor();
  for (bool ok = from.empty() ? c.First() : c.Seek(from); ok; ok = c.Next()) {
    if (base::Error e = fn(c.key(), c.value())) return e;
  }
  return c.error();
}

namespace {

// Where a table's rows lie, for a TreeReader: the file's layout and page
// count, and the table's top page.
struct PageTable {
  uint32_t page = 0;
  uint32_t usable = 0;
  uint32_t pages = 0;
  uint32_t root = 0;
};

// Finds `table` (quoted, as HexName gives it) in the file open as `fd` at
// `path`, through the connection `db` for its top page. False when the
// file's layout does not let its pages be read directly (kErrWalkUnsupported
// then) or the table does not exist (kErrBucketNotFound).
base::Error FindPageTable(int fd, const std::string& path, sqlite3* db,
                          const std::string& table, PageTable* out) {
  std::string h(100, '\0');
  if (::pread(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
    return base::NewPathError("read header", path, errno ? errno : EIO);
  }
  // Read and write versions 1: a rollback journal (in WAL mode committed
  // pages may still be in the log).
  const auto* hb = reinterpret_cast<const uint8_t*>(h.data());
  uint32_t page = HeaderPageSize(h);
  if (hb[18] != 1 || hb[19] != 1 || page < 512 || (page & (page - 1)) != 0 ||
      page - hb[20] < 480) {
    return kErrWalkUnsupported;
  }
  base::Result<uint32_t> pages = PageCount(fd, h);
  if (!pages) return pages.error();
  base::Result<Stmt> root_q =
      PrepareStmt(db, "SELECT rootpage FROM sqlite_schema WHERE name=?1");
  if (!root_q) return root_q.error();
  std::string bare = table.substr(1, table.size() - 2);
  sqlite3_bind_text(root_q->get(), 1, bare.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(root_q->get());
  if (rc == SQLITE_DONE) return kErrBucketNotFound;
  if (rc != SQLITE_ROW) return SqliteError(db, rc, "read schema");
  int64_t root = sqlite3_column_int64(root_q->get(), 0);
  root_q->reset();
  if (root < 2 || root > *pages) {
    return base::NewError("bucketstore: no root page for " + table,
                          base::Category::kCorrupt);
  }
  *out = PageTable{page, page - hb[20], *pages, static_cast<uint32_t>(root)};
  return {};
}

}  // namespace

base::Error Bucket::Walk(
    const std::function<base::Error(std::string_view, std::string_view)>& fn,
    std::string_view from) {
  if (tx_->writable() || stager_ != nullptr) return kErrWalkUnsupported;
  DB* db = tx_->db_;
  {
    std::lock_guard<std::mutex> lock(db->impl_->mu);
    if (!db->impl_->stagers.empty()) return kErrWalkUnsupported;
  }
  PageTable t;
  base::Error err =
      FindPageTable(db->impl_->fd, db->path(), tx_->conn_->db, table_, &t);
  if (base::Is(err, kErrBucketNotFound)) {
    if (base::Error e = Unusable()) return e;
    return base::NewError("bucketstore: no root page for " + table_,
                          base::Category::kCorrupt);
  }
  if (err) return err;
  TreeReader reader(db->impl_->fd, t.page, t.usable, t.pages);
  return reader.Walk(t.root, fn, from);
}

base::Error DB::UnstageReading(
    std::string_view bucket,
    const std::function<base::Error(std::string_view, std::string_view)>& fn,
    const std::function<void()>& done) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return kErrDatabaseNotOpen;
    if (impl_->writer_busy) return kErrTxBusy;
  }
  if (bucket.empty()) return kErrBucketNameRequired;
  // Every thread first: a failed one fails the whole staging.
  base::Error err;
  std::vector<Stager*> all;
  bool in_scratch = false;  // its rows are in the file only after the copy
  bool paged = false;       // its rows are in its own scratch pages
  for (auto& st : impl_->stagers) st->Close();
  for (auto& st : impl_->stagers) {
    base::Error e = st->Stop();
    if (e && !err) err = e;
    all.push_back(st.get());
    if (st->name == bucket && st->turn == nullptr) {
      (st->paged ? paged : in_scratch) = true;
    }
  }
  if (!err) err = EndDirect();
  if (!err && !all.empty()) err = StoreSequences(impl_->writer.get(), all);
  // A paged bucket's scratch pages and log are read as they are, beside
  // the copy, which only reads them too: it is prepared first, and its
  // reader starts before the others are. Never moved once prepared.
  std::vector<PagedCopy> copies;
  copies.reserve(impl_->stagers.size());
  const PagedCopy* scratch = nullptr;
  auto read_bucket = [&](const Stager& st) { return st.name == bucket; };
  if (!err && paged) {
    err = PrepareAllPaged(&copies, read_bucket);
    if (!err && copies.size() == 1 && !copies[0].log_after) {
      scratch = &copies[0];
    }
  }
  // The table's pages as the stagers left them: nothing writes them from
  // here on, so they are read while the copy goes on.
  PageTable t;
  bool beside = false;
  base::Error read_err;
  if (!err && scratch != nullptr) {
    beside = true;
  } else if (!err && !in_scratch && !paged) {
    read_err =
        FindPageTable(impl_->fd, path_, impl_->writer->db, HexName(bucket), &t);
    beside = !read_err;
    // Read after the copy instead.
    if (base::Is(read_err, kErrWalkUnsupported)) read_err = base::Error();
  }
  std::thread reader;
  if (beside) {
    try {
      reader = std::thread([&] {
        if (scratch != nullptr) {
          read_err = ReadPaged(*scratch, fn);
        } else {
          TreeReader r(impl_->fd, t.page, t.usable, t.pages);
          read_err = r.Walk(t.root, fn);
        }
        if (!read_err && done) done();
      });
    } catch (const std::system_error&) {
      beside = false;  // read after the copy instead
    }
  }
  base::ScopeExit join([&] {
    if (reader.joinable()) reader.join();
  });
  if (!err && !all.empty()) {
    err = PrepareAllPaged(
        &copies, [&](const Stager& st) { return !paged || !read_bucket(st); },
        true);
  }
  // A direct bucket's reader reads its table in the file, which its log
  // then changes: the log waits for the reader.
  const Stager* read_last =
      scratch != nullptr && scratch->st->direct ? scratch->st : nullptr;
  if (!err && !all.empty()) {
    err = CopyAllStaged(&copies, read_last, [&] {
      if (reader.joinable()) reader.join();
    });
  }
  if (reader.joinable()) reader.join();
  if (!all.empty()) {
    base::Error drop = impl_->DropStagers();
    if (!err) err = drop;
  }
  if (err) return err;
  if (beside || read_err) return read_err;
  base::Error read = View([&](Tx& tx) -> base::Error {
    Bucket* b = tx.GetBucket(bucket);
    if (b == nullptr) return tx.error() ? tx.error() : kErrBucketNotFound;
    return b->EachRow(fn);
  });
  if (!read && done) done();
  return read;
}

Cursor Bucket::NewCursor() {
  auto impl = std::make_unique<Cursor::Impl>();
  impl->bucket = this;
  return Cursor(std::move(impl));
}

// ---- Cursor ----

Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

bool Cursor::Load(int rc) {
  sqlite3_stmt* s = impl_->stmt.get();
  if (rc == SQLITE_ROW) {
    AssignColumnBlob(s, 0, &key_);
    AssignColumnBlob(s, 1, &value_);
    valid_ = true;
    return true;
  }
  valid_ = false;
  key_.clear();
  value_.clear();
  if (rc != SQLITE_DONE && !error_) {
    error_ = SqliteError(impl_->bucket->tx_->conn_->db, rc, "cursor");
  }
  impl_->stmt.reset();
  impl_->direction = 0;
  return false;
}

bool Cursor::Query(const char* where_order, const std::string* bound) {
  Bucket* b = impl_->bucket;
  impl_->stmt.reset();
  if (!b->tx_->open_ || b->stager_ != nullptr) {
    valid_ = false;
    if (!error_) error_ = b->tx_->open_ ? kErrBucketStaged : kErrTxClosed;
    return false;
  }
  std::string sql = "SELECT k,v FROM " + b->table_ + " " + where_order;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(b->tx_->conn_->db, sql.c_str(),
                              static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    valid_ = false;
    if (!error_) error_ = b->Unusable();
    if (!error_) error_ = SqliteError(b->tx_->conn_->db, rc, "cursor");
    return false;
  }
  impl_->stmt.reset(s);
  if (bound != nullptr) {
    // Copied: the statement keeps stepping after the caller's key is gone.
    sqlite3_bind_blob64(s, 1, bound->empty() ? "" : bound->data(),
                        bound->size(), SQLITE_TRANSIENT);
  }
  impl_->changes = b->changes_;
  return Load(sqlite3_step(s));
}

bool Cursor::First() {
  impl_->direction = 1;
  bool ok = Query("ORDER BY k ASC", nullptr);
  if (ok) impl_->direction = 1;
  return ok;
}

bool Cursor::Last() {
  bool ok = Query("ORDER BY k DESC", nullptr);
  if (ok) impl_->direction = -1;
  return ok;
}

bool Cursor::Seek(std::string_view key) {
  std::string k(key);
  bool ok = Query("WHERE k>=?1 ORDER BY k ASC", &k);
  if (ok) impl_->direction = 1;
  return ok;
}

bool Cursor::Next() {
  if (!valid_) return false;
  if (impl_->direction == 1 && impl_->stmt &&
      impl_->changes == impl_->bucket->changes_) {
    return Load(sqlite3_step(impl_->stmt.get()));
  }
  std::string k = key_;
  bool ok = Query("WHERE k>?1 ORDER BY k ASC", &k);
  if (ok) impl_->direction = 1;
  return ok;
}

bool Cursor::Prev() {
  if (!valid_) return false;
  if (impl_->direction == -1 && impl_->stmt &&
      impl_->changes == impl_->bucket->changes_) {
    return Load(sqlite3_step(impl_->stmt.get()));
  }
  std::string k = key_;
  bool ok = Query("WHERE k<?1 ORDER BY k DESC", &k);
  if (ok) impl_->direction = -1;
  return ok;
}

}  // namespace internal::bucketstore
