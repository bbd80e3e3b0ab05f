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
                         public ObjectDeleter {
 public:
  // `root` is kept exactly as given; it need not exist yet.
  explicit LocalStore(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  // Replaces the hard-link step (tests: a file system without hard links).
  void SetLinkFuncForTest(internal::platformfs::LinkFunc fn) { link_ = fn; }

  base::Result<bool> Exists(const base::Context& ctx, const ObjectRef& ref) override;
  base::Result<std::unique_ptr<ReadCloser>> Get(const base::Context& ctx,
                                                const ObjectRef& ref) override;
  base::Error Put(const base::Context& ctx, const ObjectRef& ref, Reader& data) override;
  base::Result<std::vector<ObjectRef>> List(const base::Context& ctx,
                                            std::string_view kind) override;
  base::Result<PutResult> PutWithResult(const base::Context& ctx, const ObjectRef& ref,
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
  BackendCapabilities Capabilities() const override { return FullCapabilities(); }

  base::Result<bool> ExistsNamed(const base::Context& ctx, std::string_view name) override;
  base::Result<std::unique_ptr<ReadCloser>> GetNamed(const base::Context& ctx,
                                                     std::string_view name) override;
  base::Result<NamedListPage> ListNamed(const base::Context& ctx, std::string_view prefix,
                                        const NamedListOptions& options) override;
  base::Error PutNamed(const base::Context& ctx, std::string_view name,
                       Reader& data) override;

 private:
  enum class Compare { kFiles, kBytes };
  base::Result<std::string> NamedTarget(std::string_view name) const;
  base::Result<PutResult> Publish(const std::string& tmp, const std::string& final_path,
                                  uint64_t size, Compare how,
                                  std::span<const uint8_t> bytes);
  base::Result<PutResult> WriteBytesAndPublish(const std::string& final_path,
                                               uint64_t size,
                                               std::span<const uint8_t> data);

  std::string root_;
  internal::platformfs::LinkFunc link_ = nullptr;
};

inline std::shared_ptr<LocalStore> NewLocalStore(std::string root) {
  return std::make_shared<LocalStore>(std::move(root));
}

}  // namespace reduvoduvi::blobstore

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_LOCAL_STORE_H_
