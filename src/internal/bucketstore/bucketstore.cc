#include "internal/bucketstore/bucketstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/oserror.h"
#include "base/paths.h"

namespace internal::bucketstore {
namespace {

constexpr char kCatalogue[] = "bucketstore_buckets";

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

std::string HexName(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"b_";
  for (unsigned char c : name) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  out.push_back('"');
  return out;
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

std::string ColumnBlob(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace

// The statements of one table.
struct TableStmts {
  Stmt get, put, del;
};

// A bucket's view of its table's statements, which the connection owns.
struct Bucket::Stmts {
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* del = nullptr;
};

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

struct DB::Impl {
  int fd = -1;
  std::mutex mu;
  std::vector<std::unique_ptr<Tx::Conn>> idle;  // read-only pool
  std::unique_ptr<Tx::Conn> writer;             // writable: the one connection
  bool writer_busy = false;
  bool closed = false;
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

base::Result<std::unique_ptr<Tx::Conn>> OpenConn(const std::string& path,
                                                 const Options& o) {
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
  int rc = sqlite3_open_v2(name.c_str(), &conn->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteError(conn->db, rc, "open " + path);
    return base::Fail(err);
  }
  int64_t kib = o.cache_bytes / 1024;
  if (kib < 64) kib = 64;
  std::string pragmas = "PRAGMA cache_size=-" + std::to_string(kib) + ";";
  if (!o.read_only) {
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
                      "(name BLOB PRIMARY KEY, seq INTEGER NOT NULL) "
                      "WITHOUT ROWID";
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
  std::unique_ptr<DB> db(new DB(path, options));
  if (!options.read_only) {
    // A new file is created through the env and its name made durable; an
    // existing one (or a link planted in its place, refused below) stays.
    auto created = options.env->NewExclusiveFile(path, options.file_mode);
    if (created) {
      if (base::Error err = (*created)->Close()) return base::Fail(err);
      if (base::Error err = options.env->SyncDir(base::PathDir(path))) {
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
  // A first connection proves the file is a store and, for a writer, creates
  // the catalogue.
  base::Result<std::unique_ptr<Tx::Conn>> conn = OpenConn(path, options);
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
  return db;
}

base::Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->closed) return base::Fail(kErrDatabaseNotOpen);
  if (writable && options_.read_only) return base::Fail(kErrDatabaseReadOnly);
  Tx::Conn* conn = nullptr;
  std::unique_ptr<Tx::Conn> fresh;
  if (!options_.read_only) {
    if (impl_->writer_busy) return base::Fail(kErrTxBusy);
    impl_->writer_busy = true;
    conn = impl_->writer.get();
  } else if (!impl_->idle.empty()) {
    fresh = std::move(impl_->idle.back());
    impl_->idle.pop_back();
  } else {
    lock.unlock();
    base::Result<std::unique_ptr<Tx::Conn>> c = OpenConn(path_, options_);
    if (!c) return base::Fail(c.error());
    fresh = std::move(*c);
  }
  if (fresh) conn = fresh.release();
  std::unique_ptr<Tx> tx(new Tx(this, conn, writable));
  if (!options_.read_only) {
    if (base::Error err = tx->Exec(writable ? "BEGIN IMMEDIATE" : "BEGIN")) {
      tx->open_ = false;
      Return(conn);
      return base::Fail(err);
    }
  }
  return tx;
}

void DB::Return(Tx::Conn* conn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!options_.read_only) {
    impl_->writer_busy = false;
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

base::Error DB::Close() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->idle.clear();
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

// ---- Tx ----

Tx::Tx(DB* db, Conn* conn, bool writable)
    : db_(db), conn_(conn), writable_(writable) {}

Tx::~Tx() {
  if (open_) base::IgnoreError(End(false));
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
    for (auto& b : buckets_) {
      if (b == nullptr || !b->sequence_dirty_) continue;
      sqlite3_stmt* s = conn_->put_bucket.get();
      BindBlob(s, 1, b->name_);
      sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(b->sequence_));
      int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) {
        err = SqliteError(conn_->db, rc, "store sequence");
        break;
      }
    }
  }
  // Statements of the transaction's buckets end before the transaction.
  buckets_.clear();
  missing_.clear();
  if (!db_->options_.read_only) {
    bool rolled_back = !commit || err;
    if (commit && !err) {
      err = Exec("COMMIT");
      if (err) {
        base::IgnoreError(Exec("ROLLBACK"));
        rolled_back = true;
      }
    } else {
      base::Error rb = Exec("ROLLBACK");
      if (!commit) err = rb;
    }
    // A rolled back transaction may have created or dropped tables.
    if (rolled_back && writable_) conn_->ForgetTables();
  }
  open_ = false;
  db_->Return(conn_);
  conn_ = nullptr;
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
  auto known_missing = std::find(missing_.begin(), missing_.end(), name);
  if (known_missing != missing_.end() && !create) return nullptr;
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
    std::string sql = "CREATE TABLE " + HexName(name) +
                      "(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) "
                      "WITHOUT ROWID";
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
  if (base::Error err = b->Prepare()) return base::Fail(err);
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

base::Error Bucket::Prepare() {
  Tx::Conn* conn = tx_->conn_;
  std::unique_ptr<TableStmts>& cached = conn->tables[table_];
  if (!cached) cached = std::make_unique<TableStmts>();
  auto prep = [&](Stmt* s, const std::string& sql) -> base::Error {
    if (*s) return {};
    base::Result<Stmt> r = PrepareStmt(conn->db, sql);
    if (!r) return r.error();
    *s = std::move(*r);
    return {};
  };
  if (base::Error err =
          prep(&cached->get, "SELECT v FROM " + table_ + " WHERE k=?1")) {
    return err;
  }
  if (tx_->writable_) {
    if (base::Error err =
            prep(&cached->put,
                 "INSERT OR REPLACE INTO " + table_ + "(k,v) VALUES(?1,?2)")) {
      return err;
    }
    if (base::Error err =
            prep(&cached->del, "DELETE FROM " + table_ + " WHERE k=?1")) {
      return err;
    }
  }
  stmts_ = std::make_unique<Stmts>(
      Stmts{cached->get.get(), cached->put.get(), cached->del.get()});
  return {};
}

base::Result<std::optional<std::string>> Bucket::Get(std::string_view key) {
  if (!tx_->open_) return base::Fail(kErrTxClosed);
  sqlite3_stmt* s = stmts_->get;
  BindBlob(s, 1, key);
  int rc = sqlite3_step(s);
  std::optional<std::string> out;
  if (rc == SQLITE_ROW) out = ColumnBlob(s, 0);
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return base::Fail(SqliteError(tx_->conn_->db, rc, "get"));
  }
  return out;
}

base::Error Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_->open_) return kErrTxClosed;
  if (!tx_->writable_) return kErrTxNotWritable;
  if (key.empty()) return kErrKeyRequired;
  sqlite3_stmt* s = stmts_->put;
  BindBlob(s, 1, key);
  BindBlob(s, 2, value);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  ++changes_;
  if (rc != SQLITE_DONE) return SqliteError(tx_->conn_->db, rc, "put");
  return {};
}

base::Error Bucket::Delete(std::string_view key) {
  if (!tx_->open_) return kErrTxClosed;
  if (!tx_->writable_) return kErrTxNotWritable;
  sqlite3_stmt* s = stmts_->del;
  BindBlob(s, 1, key);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  ++changes_;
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
    key_ = ColumnBlob(s, 0);
    value_ = ColumnBlob(s, 1);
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
  if (!b->tx_->open_) {
    valid_ = false;
    if (!error_) error_ = kErrTxClosed;
    return false;
  }
  std::string sql = "SELECT k,v FROM " + b->table_ + " " + where_order;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(b->tx_->conn_->db, sql.c_str(),
                              static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    valid_ = false;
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
