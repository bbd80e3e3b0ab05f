// A backup repository in a directory of a local file system.
//
// Write-once by construction: an object is written to an exclusive
// temporary file in its final directory while it is hashed, synced, and only
// then given its final name by a hard link, which cannot replace an existing
// file; the directory is synced after. Concurrent puts of the same object
// from any number of threads or processes therefore publish exactly one
// file; the others find it, compare, and report Existing (or a conflict).
// On file systems without hard links a rename that refuses to replace an
// existing name takes the link's place.
//
// The store keeps no state but its root and no lock; every operation opens
// and closes what it uses. The cancellation scope is not consulted: a
// started operation runs to its end.
//
// Crash rules (every write goes through a base::Env, so a test can kill a
// put at any step and cut the power):
//   1. An object's bytes are synced before it has its final name.
//   2. The final name is created by a hard link (or a no-replace rename), so
//      an existing object is never replaced or torn.
//   3. The final name is durable only after its directory is synced; a put
//      whose directory sync fails reports the failure, never success.
//   4. A killed put leaves at most a ".tmp-*" file, never a partial object;
//      RemoveStaleTemps clears those once they are old enough that no live
//      writer can own them.
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_LOCAL_STORE_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_LOCAL_STORE_H_

#include <memory>
#include <string>

#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/internal/platformfs/platformfs.h"

namespace reduvoduvi::blobstore {

class LocalStore final : public IterableBlobStore,
                         public NamedBlobStore,
                         public RangeReader,
                         public ResultPutter,
                         public TrustedBytePutter,
                         public TrustedByteResultPutter,
                         public Verifier,
                         public CapabilityProvider,
                         public ObjectDeleter,
                         public ObjectDescriber,
                         public BatchPutter {
 public:
  // `root` is kept exactly as given; it need not exist yet. `env` must
  // outlive the store.
  explicit LocalStore(std::string root, base::Env* env = base::DefaultEnv())
      : root_(std::move(root)), env_(env) {}

  const std::string& root() const { return root_; }
  // Replaces the hard-link step (tests: a file system without hard links).
  void SetLinkFuncForTest(internal::platformfs::LinkFunc fn) { link_ = fn; }

  base::Result<bool> Exists(const base::Context& ctx,
                            const ObjectRef& ref) override;
  base::Result<std::unique_ptr<ReadCloser>> Get(const base::Context& ctx,
                                                const ObjectRef& ref) override;
  base::Error Put(const base::Context& ctx, const ObjectRef& ref,
                  Reader& data) override;
  // Objects are hashed several at a time, each streamed through a reused
  // buffer; a file this process already hashed and that has not changed
  // since (same inode, size, modification and change times, the change
  // time safely in the past) is not read again.
  base::Result<std::vector<ObjectRef>> List(const base::Context& ctx,
                                            std::string_view kind) override;
  // As List for the named objects only (hashed the same way); a name that
  // holds a directory counts as missing.
  base::Result<std::vector<std::optional<ObjectRef>>> Describe(
      const base::Context& ctx, std::string_view kind,
      std::span<const ObjectID> ids) override;
  base::Result<PutResult> PutWithResult(const base::Context& ctx,
                                        const ObjectRef& ref,
                                        Reader& data) override;
  base::Error PutTrustedBytes(const base::Context& ctx, const ObjectRef& ref,
                              std::span<const uint8_t> data) override;
  base::Result<PutResult> PutTrustedBytesWithResult(
      const base::Context& ctx, const ObjectRef& ref,
      std::span<const uint8_t> data) override;
  base::Result<std::unique_ptr<ReadCloser>> GetRange(const base::Context& ctx,
                                                     const ObjectRef& ref,
                                                     uint64_t offset,
                                                     uint64_t length) override;
  base::Error Verify(const base::Context& ctx, const ObjectRef& ref) override;
  base::Error Delete(const base::Context& ctx, const ObjectRef& ref) override;
  // Objects of a batch are written to temporary files in their final
  // directories without a sync; Commit syncs them all (several at a time),
  // links them to their names and then syncs each directory that gained a
  // name or a new subdirectory once. The store must outlive the batch.
  std::unique_ptr<PutBatch> NewPutBatch() override;
  BackendCapabilities Capabilities() const override {
    return FullCapabilities();
  }

  // Temporary files younger than this may belong to a put in progress.
  static constexpr int64_t kStaleTempAgeNs = int64_t{24} * 3600 * 1000000000;
  // Removes, anywhere below the root, the ".tmp-*" files of killed writers:
  // those modified kStaleTempAgeNs or more before `now_ns`. Run when the
  // store is opened for writing and by maintenance. Returns how many were
  // removed; a missing root is 0; the first error stops the sweep.
  base::Result<int> RemoveStaleTemps(int64_t now_ns);

  base::Result<bool> ExistsNamed(const base::Context& ctx,
                                 std::string_view name) override;
  base::Result<std::unique_ptr<ReadCloser>> GetNamed(
      const base::Context& ctx, std::string_view name) override;
  base::Result<NamedListPage> ListNamed(
      const base::Context& ctx, std::string_view prefix,
      const NamedListOptions& options) override;
  base::Error PutNamed(const base::Context& ctx, std::string_view name,
                       Reader& data) override;

 private:
  enum class Compare { kFiles, kBytes };
  base::Result<std::string> NamedTarget(std::string_view name) const;
  base::Result<PutResult> Publish(const std::string& tmp,
                                  const std::string& final_path, uint64_t size,
                                  Compare how, std::span<const uint8_t> bytes);
  // Gives tmp its final name (no sync); *named tells whether this call
  // created the name (and so its directory needs a sync).
  base::Result<PutResult> Name(const std::string& tmp,
                               const std::string& final_path, uint64_t size,
                               Compare how, std::span<const uint8_t> bytes,
                               bool* named);
  base::Result<PutResult> WriteBytesAndPublish(const std::string& final_path,
                                               uint64_t size,
                                               std::span<const uint8_t> data);

  friend class LocalPutBatch;

  std::string root_;
  base::Env* env_;
  internal::platformfs::LinkFunc link_ = nullptr;
};

inline std::shared_ptr<LocalStore> NewLocalStore(std::string root) {
  return std::make_shared<LocalStore>(std::move(root));
}

// A store that will be written: NewLocalStore, then RemoveStaleTemps at the
// current time (its error is returned).
base::Result<std::shared_ptr<LocalStore>> OpenLocalStoreForWriting(
    std::string root, base::Env* env = base::DefaultEnv());

}  // namespace reduvoduvi::blobstore

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_LOCAL_STORE_H_
