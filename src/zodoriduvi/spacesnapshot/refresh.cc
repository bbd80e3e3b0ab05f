// Directory refresh: a new generation from a copy of the current tree file
// with one directory rescanned.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/encoding.h"
#include "base/fileinfo.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/incremental.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/spacesnapshot/reader.h"

namespace zodoriduvi::spacesnapshot {
namespace {

// Wall-clock time in the unit of Node's time fields. The seconds are widened to 64 bits before
// multiplying: 1700000000 s and 5 ns give 1700000000000000005.
int64_t NowUnixNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Puts a zero byte before the path, which the range callbacks strip again with key.substr(1).
// Callers pass "a/" with its slash to reach what lies below "a" without matching "a" itself or a
// sibling such as "ab".
std::string PathsKey(std::string_view path) {
  std::string k(1, '\0');
  k.append(path);
  return k;
}

// The empty path stands for the root itself and must not gain a trailing slash: "/srv" with ""
// stays "/srv", with "a/b" it becomes "/srv/a/b".
std::string Join(const std::string& root, std::string_view path) {
  return path.empty() ? root : root + "/" + std::string(path);
}

// Keeps the sentinel as the cause, so base::Is still matches it behind the longer text.
base::Error Wrap(const base::Error& sentinel, std::string_view text) {
  return base::WithCause(sentinel.Message() + ": " + std::string(text),
                         sentinel);
}

base::Error FullRefresh(std::string_view what) {
  return Wrap(kErrChanged, std::string(what) + "; perform full refresh");
}

// Re-reads one ancestor's own metadata and leaves its stored byte and file totals as they were.
// The node must already be stored; a missing one ends the refresh with the lookup's error.
base::Error RefreshAncestor(bs::Tx& tx, const std::string& root,
                            std::string_view path) {
  base::Result<Node> n = GetNodeCompact(tx, path);
  if (!n) return n.error();
  std::string abs = Join(root, path);
  base::Result<base::FileInfo> info = base::Lstat(abs);
  if (!info) return info.error();
  // Lstat does not follow links, so an ancestor replaced by a symbolic link is caught here as
  // well.
  if (!info->IsDir()) return kErrChanged;
  base::Result<disk::SpaceRecord> rec =
      disk::RecordInfo(std::string(path), *info);
  if (!rec) return rec.error();
  n->own_allocated_bytes = rec->allocated_bytes;
  n->modified = rec->modified;
  n->mode = rec->mode;
  n->hard_links = rec->hard_links;
  n->device = rec->device;
  n->inode = rec->inode;
  n->observed_at = NowUnixNanos();
  return PutNodeCompact(tx, *n);
}

// Walks upwards and includes the root: "a/b", then "a", then "". The empty path is tested after
// its own update, otherwise the root would be skipped.
base::Error RefreshAncestors(bs::Tx& tx, const std::string& root,
                             std::string_view path) {
  for (;;) {
    if (base::Error err = RefreshAncestor(tx, root, path)) return err;
    if (path.empty()) return {};
    path = ParentPath(path);
  }
}

// One outside path of an affected inode, re-examined on disk.
base::Error ReexamineAlias(bs::Tx& tx, const std::string& root,
                           const std::string& path) {
  std::string abs = Join(root, path);
  std::string parent = base::PathDir(abs);
  char* resolved = ::realpath(parent.c_str(), nullptr);
  // A symbolic link anywhere in the parent path makes the resolved form differ, and a missing
  // parent gives null. Either way the stored path can no longer be relied on to name the same
  // place.
  bool same = resolved != nullptr && parent == resolved;
  ::free(resolved);
  if (!same) return FullRefresh("alias parent changed");
  base::Result<base::FileInfo> info = base::Lstat(abs);
  if (!info) {
    // A vanished alias is an ordinary outcome: its node is deleted and the ancestors are re-read,
    // because removing an entry changes its parent directory's metadata.
    if (!base::IsNotExist(info.error())) return info.error();
    base::Result<Node> stored = GetNodeCompact(tx, path);
    if (!stored) return stored.error();
    if (base::Error err = DeleteNodeCompact(tx, *stored)) return err;
    return RefreshAncestors(tx, root, ParentPath(path));
  }
  if (info->IsDir()) return FullRefresh("alias became directory");
  base::Result<disk::SpaceRecord> rec = disk::RecordInfo(path, *info);
  if (!rec) return rec.error();
  Node n;
  n.path = path;
  n.logical_bytes = rec->logical_bytes;
  n.allocated_bytes = rec->allocated_bytes;
  n.attributed_bytes = rec->attributed_bytes;
  n.device = rec->device;
  n.inode = rec->inode;
  n.hard_links = rec->hard_links;
  n.modified = rec->modified;
  n.mode = rec->mode;
  n.own_allocated_bytes = rec->allocated_bytes;
  n.latest_modified = rec->modified;
  n.observed_at = NowUnixNanos();
  n.complete = true;
  base::Result<Node> stored = GetNodeCompact(tx, path);
  if (!stored) return stored.error();
  // Affected inodes are keyed by device and inode. A path that now names a different inode would
  // bring in one that this pass did not select, so nothing is written and a full refresh is asked
  // for.
  if (stored->device != n.device || stored->inode != n.inode) {
    return FullRefresh("alias identity changed");
  }
  if (base::Error err = PutNodeCompact(tx, n)) return err;
  return RefreshAncestors(tx, root, ParentPath(path));
}

// Re-examines every stored path of one inode outside the refreshed
// directory. The paths pass through a spill file so that no read
// transaction is open while the write transactions run.
base::Error VerifyOutsideAliases(const base::Context& ctx, bs::DB& db,
                                 const std::string& root,
                                 const std::string& dir,
                                 std::string_view inode_key) {
  std::string spill_path;
  FILE* spill = nullptr;
  auto close_spill = [&] {
    if (spill != nullptr) {
      ::fclose(spill);
      spill = nullptr;
    }
    // The path is empty until a spill file is wanted and is cleared when creating it fails, so
    // there is then nothing to unlink.
    if (!spill_path.empty()) ::unlink(spill_path.c_str());
  };
  base::ScopeExit cleanup(close_spill);
  std::unique_ptr<char[]> wbuf;
  std::string ikey(inode_key);
  std::string inside = dir + "/";
  base::Error err = db.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* ip = tx.GetBucket(kInodePaths);
    if (ip == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    bs::Cursor c = ip->NewCursor();
    uint64_t count = 0;
    // Keys of one inode share the prefix and lie next to each other, so the scan starts at the
    // first and stops at the first key without it. The value is a reference that still has to be
    // resolved to a node.
    for (bool ok = c.Seek(ikey); ok && c.key().starts_with(ikey);
         ok = c.Next()) {
      if (++count % 128 == 0) {
        if (base::Error e = Checkpoint(ctx)) return e;
      }
      base::Result<Node> n = GetReferencedNode(tx, c.value());
      if (!n) return n.error();
      // Paths in the refreshed directory are covered by its rescan. The slash in inside matters:
      // with dir "a/b", "a/b/f" is skipped but "a/bc" is not.
      if (n->path == dir || n->path.starts_with(inside)) continue;
      // Created at the first outside path; an inode whose stored paths all lie inside costs no
      // file.
      if (spill == nullptr) {
        spill_path = base::PathDir(db.path()) + "/alias-replay-XXXXXX";
        int fd = ::mkstemp(spill_path.data());
        if (fd < 0) {
          base::Error e = base::NewPathError("createtemp", spill_path, errno);
          spill_path.clear();
          return e;
        }
        spill = ::fdopen(fd, "w+");
        if (spill == nullptr) {
          ::close(fd);
          return base::NewPathError("open", spill_path, errno);
        }
        wbuf.reset(new char[64 << 10]);
        ::setvbuf(spill, wbuf.get(), _IOFBF, 64 << 10);
      }
      // Base64 keeps a path with newlines or arbitrary bytes on one line, and the quotes make that
      // line a JSON string: "a/b" is stored as "YS9i".
      std::string line = "\"" + base::Base64StdEncode(n->path) + "\"\n";
      if (::fwrite(line.data(), 1, line.size(), spill) != line.size()) {
        return base::NewPathError("write", spill_path, errno);
      }
    }
    if (c.error()) return c.error();
    // Flushing here reports a failed buffered write before any path is replayed.
    if (spill != nullptr && ::fflush(spill) != 0) {
      return base::NewPathError("write", spill_path, errno);
    }
    return {};
  });
  if (err || spill == nullptr) return err;
  ::rewind(spill);
  ::setvbuf(spill, nullptr, _IOFBF, 4 << 10);
  char* line = nullptr;
  size_t cap = 0;
  base::ScopeExit free_line([&] { ::free(line); });
  for (;;) {
    if (base::Error e = Checkpoint(ctx)) return e;
    // getline returns -1 both at the end of the file and on failure; a cleared errno tells the two
    // apart.
    errno = 0;
    ssize_t n = ::getline(&line, &cap, spill);
    if (n < 0) {
      if (errno != 0) return base::NewPathError("read", spill_path, errno);
      return {};
    }
    base::Result<base::JsonValue> v =
        base::ParseJson(std::string_view(line, static_cast<size_t>(n)));
    if (!v) return v.error();
    if (v->kind() != base::JsonValue::Kind::kString) return kErrCorrupt;
    base::Result<std::string> path = base::Base64StdDecode(v->text());
    if (!path) return path.error();
    // One transaction per path lets the checkpoint stop the loop between paths; paths already
    // handled stay committed in this database.
    if (base::Error e = db.Update(
            [&](bs::Tx& tx) { return ReexamineAlias(tx, root, *path); })) {
      return e;
    }
  }
}

// The refresh's own check, run before anything is locked and again by the
// scan and the publication.
struct Validation {
  base::Context ctx;
  std::string root;
  std::string identity;
  base::JsonValue disk;
  // The check the caller supplied in the build options; may be empty.
  std::function<base::Error()> caller;

  base::Error operator()() const {
    if (base::Error err = ctx.Err()) return err;
    base::Result<std::string> now = clistore::FileIdentity(root);
    // An identity that cannot be read counts as changed, just like a different one.
    if (!now || *now != identity) return kErrChanged;
    // A disk record without a scope token has no scope to check, so disk validation is skipped.
    if (!MemberString(disk, "scopeToken").empty()) {
      if (base::Error err = disk::Validate(ctx, DiskFromJson(disk))) {
        return err;
      }
    }
    return caller ? caller() : base::Error();
  }
};

// Takes the place of the scan when the directory no longer exists. It reports a complete result
// with equal start and finish times and adds no nodes, so the removal made by prepare stands.
base::Error EmptyScan(const base::Context& ctx, const base::JsonValue&,
                      const ScanSettings& s, base::JsonValue* result) {
  *result = base::JsonValue::Object();
  SetMember(*result, "view", base::JsonValue::String("scan"));
  SetMember(*result, "freshness", base::JsonValue::String("observed"));
  SetMember(*result, "complete", base::JsonValue::Bool(true));
  SetMember(*result, "root", base::JsonValue::String(s.root));
  base::Time now = base::Time::NowUTC();
  SetMember(*result, "startedAt", JsonTime(now));
  SetMember(*result, "finishedAt", JsonTime(now));
  return ctx.Err();
}

// Refuses a directory whose parent the current generation does not hold
// as a directory: recording it would leave an ancestor that is no
// directory, and the finalize would report a valid request as corrupt.
base::Error CheckParentRecorded(const Store& store, std::string_view name,
                                uint64_t generation, const std::string& dir) {
  // The parent of a top-level directory such as "photos" is the snapshot root, which needs no
  // lookup.
  if (ParentPath(dir).empty()) return {};
  base::Result<std::unique_ptr<bs::DB>> db =
      OpenTreeFile(store.GenerationDir(name, generation) + "/tree.db", true);
  if (!db) return FormatError(db.error(), name);
  bool recorded = false;
  base::Error err = (*db)->View([&](bs::Tx& tx) -> base::Error {
    base::Result<Node> parent = GetNodeCompact(tx, ParentPath(dir));
    if (!parent) {
      // Not an error inside the transaction: recorded stays false and the request is refused below
      // with advice to the user.
      if (base::Is(parent.error(), kErrEntryNotFound)) return {};
      return parent.error();
    }
    recorded = parent->directory;
    return {};
  });
  // Closes before looking at err, so a failed read also releases the file; the read error takes
  // precedence over the close error.
  base::Error close = (*db)->Close();
  if (err) return FormatError(err, name);
  if (close) return close;
  if (!recorded) {
    return Wrap(kErrInvalidRequest,
                "parent directory not in snapshot; refresh its parent or the "
                "whole snapshot");
  }
  return {};
}

}  // namespace

// Produces the next generation by one of two routes. An empty directory hands the whole root to
// Build; any other is locked, checked again and given to ConstructGeneration with two hooks:
// prepare removes the old subtree, after_scan repairs what the rescan cannot see outside it.
base::Result<Manifest> RefreshGeneration(const Store& store,
                                         const base::Context& ctx,
                                         std::string_view name,
                                         std::string_view dir_in,
                                         BuildOptions opts) {
  // 1-4
  base::Result<std::string> dir = NormalizeDir(dir_in);
  if (!dir) return base::Fail(dir.error());
  base::Result<Manifest> base = store.Current(name);
  if (!base) return base;
  // Zero accepts whatever is current; otherwise a caller expecting 4 while 5 is published gets
  // kErrChanged.
  if (opts.expected_generation != 0 &&
      opts.expected_generation != base->generation) {
    return base::Fail(kErrChanged);
  }
  base::Result<std::string> identity = clistore::FileIdentity(base->root);
  if (!identity || *identity != base->root_identity) {
    return base::Fail(kErrChanged);
  }
  // 5-6
  Validation validation{ctx, base->root, base->root_identity, base->disk,
                        opts.validate};
  // The caller's check was copied into validation first, so replacing the option here does not
  // lose it.
  opts.validate = validation;
  if (base::Error err = opts.validate()) return base::Fail(err);
  opts.name = std::string(name);
  opts.disk = base->disk;
  // 7: the whole snapshot.
  if (dir->empty()) {
    // A scoped disk is discovered afresh so the build gets its present record, but it must still
    // have the same scope token and root identity.
    if (!MemberString(base->disk, "scopeToken").empty()) {
      base::Result<std::vector<disk::Disk>> disks = disk::Discover(ctx);
      if (!disks) return base::Fail(disks.error());
      base::Result<disk::Disk> d =
          disk::Select(*disks, MemberString(base->disk, "id"));
      if (!d) return base::Fail(d.error());
      if (d->scope_token != MemberString(base->disk, "scopeToken") ||
          d->root_identity != MemberString(base->disk, "rootIdentity")) {
        return base::Fail(kErrChanged);
      }
      // Goes through text because the build options hold the disk as a JSON value, not as a
      // disk::Disk.
      base::Result<std::string> text = base::MarshalJson(*d);
      if (!text) return base::Fail(text.error());
      base::Result<base::JsonValue> v = base::ParseJson(*text);
      if (!v) return base::Fail(v.error());
      opts.disk = std::move(*v);
    }
    opts.root = base->root;
    return Build(store, ctx, std::move(opts));
  }
  // 8: one directory, under the writer lock and a build slot.
  base::Result<clistore::BuildLock> locks =
      store.Acquire(ctx, name, opts.locks);
  if (!locks) return base::Fail(locks.error());
  base::ScopeExit release([&] { base::IgnoreError(locks->Close()); });
  // Another writer may have published between the first read and the lock, so the generation is
  // compared again now that the lock is held.
  base::Result<Manifest> again = store.Current(name);
  if (!again) return again;
  if (again->generation != base->generation) return base::Fail(kErrChanged);
  opts.root = base->root + "/" + *dir;
  base::Result<std::string> canonical = clistore::Canonical(opts.root);
  if (!canonical) return base::Fail(canonical.error());
  if (*canonical != opts.root || base::PathWithin(store.root, opts.root)) {
    return base::Fail(kErrInvalidRequest);
  }
  bool vanished = false;
  struct stat st;
  // A directory that is gone is a valid request whose result is its removal from the snapshot.
  // Other lstat failures end the refresh.
  if (::lstat(opts.root.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::Fail(base::NewPathError("lstat", opts.root, errno));
    }
    vanished = true;
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Fail(Wrap(kErrInvalidRequest, "refresh selects a directory"));
  }
  if (base::Error err =
          CheckParentRecorded(store, name, base->generation, *dir)) {
    return base::Fail(err);
  }
  // The hooks capture copies, since *base is moved into ConstructGeneration and must not be
  // referred to afterwards.
  std::string root = base->root;
  std::string d = *dir;
  // Hard links tie the directory to paths elsewhere. If "a/f" and "b/f" share an inode and "a" is
  // refreshed, the link count stored for "b/f" may be stale, so the inodes now found inside join
  // those marked by prepare and their outside paths are read again.
  opts.after_scan = [root, d](const base::Context& actx,
                              bs::DB& db) -> base::Error {
    std::string prefix = PathsKey(d + "/");
    if (base::Error err = VisitRangeBatches(
            actx, db, kNodes, prefix, false,
            [](bs::Tx& tx, std::string_view key,
               std::string_view record) -> base::Error {
              base::Result<Node> n =
                  DecodeNode(std::string(key.substr(1)), record);
              if (!n) return n.error();
              if (n->directory) return {};
              bs::Bucket* affected = tx.GetBucket(kAffected);
              if (affected == nullptr) {
                return tx.error() ? tx.error() : kErrCorrupt;
              }
              // The inode is the key, so several links to it inside the directory leave one entry.
              return affected->Put(InodeKey(n->device, n->inode),
                                   std::string(1, '\x01'));
            })) {
      return err;
    }
    if (base::Error err = VisitEachKey(
            actx, db, kAffected, [&](std::string_view key) -> base::Error {
              return VerifyOutsideAliases(actx, db, root, d, key);
            })) {
      return err;
    }
    return db.Update([&](bs::Tx& tx) -> base::Error {
      // Starts at the parent because the scan covers the directory itself: for "a/b" this updates
      // "a" and the root.
      if (base::Error err = RefreshAncestors(tx, root, ParentPath(d))) {
        return err;
      }
      // With incremental work active the affected inodes stay in the database; otherwise the
      // bucket was needed for this pass alone and is dropped.
      if (IncrementalActive(tx)) return {};
      return tx.DeleteBucket(kAffected);
    });
  };
  if (vanished) opts.scan = EmptyScan;
  // Works in three steps: check the stored node and create the buckets, remove what lies below the
  // directory, then remove the directory's own node. The buckets must exist before the first file
  // is marked.
  PrepareFn prepare = [d](const base::Context& ctx, bs::DB& db) -> base::Error {
    auto mark_and_delete = [](bs::Tx& tx, const Node& n) -> base::Error {
      // The inode is noted before the node is deleted, because afterwards a file removed from disk
      // would leave no trace of which other links need another look.
      if (!n.directory) {
        bs::Bucket* affected = tx.GetBucket(kAffected);
        if (affected == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
        if (base::Error err = affected->Put(InodeKey(n.device, n.inode),
                                            std::string(1, '\x01'))) {
          return err;
        }
      }
      return DeleteNodeCompact(tx, n);
    };
    if (base::Error err = db.Update([&](bs::Tx& tx) -> base::Error {
          base::Result<Node> n = GetNodeCompact(tx, d);
          // A path stored as a file cannot be refreshed as a directory. A path not stored at all
          // is accepted, which lets a new directory enter the snapshot.
          if (n && !n->directory) return kErrInvalidRequest;
          if (!n && !base::Is(n.error(), kErrEntryNotFound)) return n.error();
          if (auto b = tx.CreateBucketIfNotExists(kAffected); !b) {
            return b.error();
          }
          if (IncrementalReady(tx)) {
            for (std::string_view name : {kPendingIndex, kDirtyDirs}) {
              if (auto b = tx.CreateBucketIfNotExists(name); !b) {
                return b.error();
              }
            }
          }
          return {};
        })) {
      return err;
    }
    if (base::Error err =
            VisitRangeBatches(ctx, db, kNodes, PathsKey(d + "/"), false,
                              [&](bs::Tx& tx, std::string_view key,
                                  std::string_view record) -> base::Error {
                                base::Result<Node> n = DecodeNode(
                                    std::string(key.substr(1)), record);
                                if (!n) return n.error();
                                return mark_and_delete(tx, *n);
                              })) {
      return err;
    }
    // The prefix ends in a slash and so missed the directory's own node, which is removed here; a
    // new directory has none.
    return db.Update([&](bs::Tx& tx) -> base::Error {
      base::Result<Node> n = GetNodeCompact(tx, d);
      if (!n) {
        if (base::Is(n.error(), kErrEntryNotFound)) return {};
        return n.error();
      }
      return mark_and_delete(tx, *n);
    });
  };
  return ConstructGeneration(store, ctx, d, std::move(prepare), std::move(opts),
                             std::move(*base));
}

}  // namespace zodoriduvi::spacesnapshot
