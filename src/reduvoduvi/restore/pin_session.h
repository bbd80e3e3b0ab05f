// The restore pin session: before a restore writes anything it collects
// every object the revision needs, stores an active restore pin naming
// them, reads the pin back to confirm it, then renews it from a task of its
// own until the run ends, reports a failed renewal once, and finally stores
// the pin as released. While the pin is active the collector keeps those
// objects, so a revision deleted and collected meanwhile still restores.
#ifndef TESSARINE_REDUVODUVI_RESTORE_PIN_SESSION_H_
#define TESSARINE_REDUVODUVI_RESTORE_PIN_SESSION_H_

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/publish/restore_pin.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/restore/restore.h"

namespace reduvoduvi::restore {

class PinSession {
 public:
  ~PinSession();
  PinSession(const PinSession&) = delete;
  PinSession& operator=(const PinSession&) = delete;

  const std::string& PinID() const { return pin_id_; }
  // Ranged reads of the run happen under this scope: a failed renewal
  // ends it.
  const base::Context& ctx() const { return scope_.ctx(); }
  // The renewal failure, taken out so it is reported once; nil when none.
  base::Error SessionError();
  // Stops renewal, waits for the task, stores the pin as released under
  // `ctx` (its outcome ignored). Runs once.
  void Release(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<PinSession>> StartPinSession(
      const base::Context&, blobstore::BlobStore*,
      const repository::RevisionView&, const Options&);
  PinSession(const base::Context& parent, blobstore::BlobStore* store,
             Options opts, publish::RestorePin pin);
  void RenewLoop();

  base::CancelScope scope_;
  blobstore::BlobStore* store_;
  Options opts_;
  publish::RestorePin pin_;  // written by the task alone while it runs
  std::string pin_id_;
  std::mutex mu_;
  base::Error failure_;  // a queue of one
  std::thread task_;
  bool released_ = false;
};

// No session (and no error) when the options do not ask for a pin.
base::Result<std::unique_ptr<PinSession>> StartPinSession(
    const base::Context& ctx, blobstore::BlobStore* store,
    const repository::RevisionView& view, const Options& opts);

// The caller's scope error when it has ended; else the session's failure.
base::Error CheckSession(const base::Context& caller, PinSession* session);

// The pinned object set: the revision record, the manifest, the metablock
// index, then per metablock the block and the objects its extents name,
// each once, in first-met order.
base::Result<std::vector<blobstore::ObjectRef>> RestorePinObjectRefs(
    const base::Context& ctx, blobstore::BlobStore* store,
    const repository::RevisionView& view,
    std::span<const uint8_t> object_id_key,
    std::span<const uint8_t> path_encryption_key);

}  // namespace reduvoduvi::restore

#endif  // TESSARINE_REDUVODUVI_RESTORE_PIN_SESSION_H_
