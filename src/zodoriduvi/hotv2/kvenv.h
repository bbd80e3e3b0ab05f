// File-system seams for the hot store's LevelDB handles.
//
// LevelDB has no read-only open: DB::Open rewrites MANIFEST, CURRENT and the
// write-ahead log, removes obsolete files and takes an exclusive lock. The
// read-only environment below lets the real library recover a store from its
// files while every file it writes lives in memory, so the store's directory
// is never changed, and any number of readers in any number of processes may
// share it.
//
// Locking is our own flock(2) on the store's "LOCK" file, never fcntl record
// locks: flock locks belong to the open file description, so two opens in one
// process conflict exactly as two processes do. Writers hold it exclusive,
// read-only views shared.
#ifndef TESSARINE_ZODORIDUVI_HOTV2_KVENV_H_
#define TESSARINE_ZODORIDUVI_HOTV2_KVENV_H_

#include <memory>
#include <string>

#include "base/env.h"
#include "leveldb/env.h"

namespace zodoriduvi::hotv2 {

// An environment for read-only opens of the store in `dir` (a cleaned
// absolute or relative path, the same text handed to DB::Open). Reads of the
// store's files go to disk; every file LevelDB creates, renames or removes
// there is kept in, or hidden by, an in-memory layer that dies with the
// environment. Nothing on disk is ever created, written, renamed or removed.
// LockFile takes a shared, non-blocking flock on the existing lock file.
//
// One environment serves one DB handle and must outlive it. The caller owns
// the result.
std::unique_ptr<leveldb::Env> NewReadOnlyEnv(const std::string& dir);

// An environment for writable opens: every file LevelDB creates, writes,
// syncs, renames or removes goes through the file-system seam `env` (which
// must outlive it and be backed by the disk LevelDB reads through its
// default environment: POSIX, or a FaultEnv over it in crash tests); files
// are created readable by their owner only (the store holds the library's
// paths), and the store lock is an exclusive, non-blocking flock.
std::unique_ptr<leveldb::Env> NewWritableEnv(
    base::Env* env = base::DefaultEnv());

// A logger that drops everything. The store's opens use it, so that no
// "LOG" file is written, nor rotated by an open that then fails on the lock.
std::unique_ptr<leveldb::Logger> NewNullLogger();

}  // namespace zodoriduvi::hotv2

#endif  // TESSARINE_ZODORIDUVI_HOTV2_KVENV_H_
