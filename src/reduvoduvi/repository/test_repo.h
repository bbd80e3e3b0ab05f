// Test support: real revisions written into a real store with the
// repository's own writers (data chunk encryption, the metadata stream
// writer, canonical manifests, warnings objects, revision publishing), so
// readers, the check and the quick index are tested against the bytes a
// backup leaves behind. Header-only; included by tests alone.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_TEST_REPO_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_TEST_REPO_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/format/warning.h"
#include "reduvoduvi/metadata/entry_key.h"
#include "reduvoduvi/metadata/stream_writer.h"
#include "reduvoduvi/publish/revision_names.h"
#include "reduvoduvi/publish/warnings.h"
#include "reduvoduvi/repo/id.h"
#include "reduvoduvi/repository/key_material.h"

namespace reduvoduvi::repository::testing {

// A store that forwards to another one and records what was fetched: every
// ranged read (offset and length) and every whole-object read.
class CountingStore final : public blobstore::IterableBlobStore,
                            public blobstore::NamedBlobStore,
                            public blobstore::RangeReader {
 public:
  struct Range {
    uint64_t offset, length;
    bool operator==(const Range&) const = default;
  };
  explicit CountingStore(std::shared_ptr<blobstore::LocalStore> base)
      : base_(std::move(base)) {}

  base::Result<bool> Exists(const base::Context& ctx,
                            const blobstore::ObjectRef& ref) override {
    return base_->Exists(ctx, ref);
  }
  base::Result<std::unique_ptr<blobstore::ReadCloser>> Get(
      const base::Context& ctx, const blobstore::ObjectRef& ref) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      gets_.push_back(ref);
    }
    return base_->Get(ctx, ref);
  }
  base::Error Put(const base::Context& ctx, const blobstore::ObjectRef& ref,
                  blobstore::Reader& data) override {
    return base_->Put(ctx, ref, data);
  }
  base::Result<std::vector<blobstore::ObjectRef>> List(
      const base::Context& ctx, std::string_view kind) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      lists_.push_back(std::string(kind));
    }
    return base_->List(ctx, kind);
  }
  base::Result<std::unique_ptr<blobstore::ReadCloser>> GetRange(
      const base::Context& ctx, const blobstore::ObjectRef& ref,
      uint64_t offset, uint64_t length) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ranges_.push_back({offset, length});
    }
    return base_->GetRange(ctx, ref, offset, length);
  }
  base::Result<bool> ExistsNamed(const base::Context& ctx,
                                 std::string_view name) override {
    return base_->ExistsNamed(ctx, name);
  }
  base::Result<std::unique_ptr<blobstore::ReadCloser>> GetNamed(
      const base::Context& ctx, std::string_view name) override {
    return base_->GetNamed(ctx, name);
  }
  base::Result<blobstore::NamedListPage> ListNamed(
      const base::Context& ctx, std::string_view prefix,
      const blobstore::NamedListOptions& options) override {
    return base_->ListNamed(ctx, prefix, options);
  }
  base::Error PutNamed(const base::Context& ctx, std::string_view name,
                       blobstore::Reader& data) override {
    return base_->PutNamed(ctx, name, data);
  }

  std::vector<Range> TakeRanges() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(ranges_, {});
  }
  std::vector<std::string> TakeLists() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(lists_, {});
  }
  std::vector<blobstore::ObjectRef> TakeGets() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(gets_, {});
  }
  blobstore::LocalStore& base() { return *base_; }

 private:
  std::shared_ptr<blobstore::LocalStore> base_;
  std::mutex mu_;
  std::vector<Range> ranges_;
  std::vector<std::string> lists_;
  std::vector<blobstore::ObjectRef> gets_;
};

// A fresh local store in a temporary directory, behind a counting store.
struct TempRepo {
  TempRepo() {
    auto d = base::TempDir::Create();
    if (d) dir = std::make_unique<base::TempDir>(std::move(*d));
    local = blobstore::NewLocalStore(dir->path() + "/repo");
    store = std::make_unique<CountingStore>(local);
  }
  // The file of a stored object, for damaging it on disk.
  std::string PathOf(const blobstore::ObjectRef& ref) const {
    auto p = blobstore::ObjectPath(local->root(), ref);
    return p ? *p : std::string();
  }
  base::Context ctx;
  std::unique_ptr<base::TempDir> dir;
  std::shared_ptr<blobstore::LocalStore> local;
  std::unique_ptr<CountingStore> store;
};

struct FixtureFile {
  std::string path;
  format::ItemKind kind = format::kItemFile;
  std::string content;  // files only
  // States 2 to 4 carry no content, size or hash.
  format::BackupState backup_state = 0;
};

struct FixtureOptions {
  std::vector<uint8_t> object_id_key = {'t', 'e', 's', 't', '-', 'k'};
  crypto::Material material;  // empty chunk key: the filler material
  std::string repo_id = "repo";
  std::string source_id = "src";
  int64_t created_at_unix_nano = 1700000000000000000;
  // The content of all files, in path order, is one stream cut into chunks
  // of this size, so extents start inside chunks as in a real run.
  uint64_t chunk_size = 100000;
  std::string path_encryption_mode;
  std::vector<format::RevisionWarning> warnings;
  std::shared_ptr<const metadata::BlockPlanner> planner;
  int64_t external_extent_threshold = 0;
  std::vector<std::string> parent_revision_ids;
};

struct FixtureRevision {
  std::string revision_id;
  publish::PublishedRevision published;
  std::vector<blobstore::ObjectRef> data_refs;  // in stream order, unique
  std::vector<blobstore::ObjectRef> metadata_refs;
  blobstore::ObjectRef warning_ref;
  crypto::Material material;  // in force
};

namespace fixture_internal {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string_view KindOf(metadata::MetadataObjectKind k) {
  switch (k) {
    case metadata::kObjectMetablock:
      return blobstore::kKindMetablock;
    case metadata::kObjectMetablockIndex:
      return blobstore::kKindMetablockIndex;
    default:
      return blobstore::kKindExternalExtent;
  }
}

}  // namespace fixture_internal

inline base::Result<FixtureRevision> WriteFixtureRevision(
    const base::Context& ctx, blobstore::BlobStore& store,
    const FixtureOptions& o, std::vector<FixtureFile> files) {
  using fixture_internal::Bytes;
  FixtureRevision out;
  auto material = CryptoMaterial(o.material, o.object_id_key, false);
  if (!material) return base::Fail(material.error());
  out.material = *material;
  const std::vector<uint8_t>& key = material->object_id_key;
  auto rid = repo::NewID("rev", o.created_at_unix_nano);
  if (!rid) return base::Fail(rid.error());
  out.revision_id = *rid;

  std::sort(files.begin(), files.end(),
            [](const FixtureFile& a, const FixtureFile& b) {
              return metadata::CompareEntryKeysV1(a.path, a.kind, b.path,
                                                  b.kind) < 0;
            });

  // The content stream and its chunks.
  std::string stream;
  std::vector<uint64_t> starts;
  for (const auto& f : files) {
    starts.push_back(stream.size());
    if (f.kind == format::kItemFile && f.backup_state <= 1) {
      stream += f.content;
    }
  }
  struct Chunk {
    uint64_t start, size;
    format::ChunkID id;
    format::Hash32 hash;
  };
  std::vector<Chunk> chunks;
  std::map<format::ChunkID, bool> stored;
  for (uint64_t at = 0; at < stream.size(); at += o.chunk_size) {
    const uint64_t n = std::min<uint64_t>(o.chunk_size, stream.size() - at);
    auto plain = Bytes(std::string_view(stream).substr(at, n));
    Chunk c{at, n, {}, format::HashBytes(plain)};
    c.id =
        format::As<format::ChunkID>(format::ObjectIDFromPlainHash(key, c.hash));
    chunks.push_back(c);
    if (stored[c.id]) continue;
    stored[c.id] = true;
    std::vector<uint8_t> obj;
    sio::VectorWriter w(&obj);
    auto enc = crypto::EncryptDataChunkWithChunkIDTo(w, plain, *material, c.id);
    if (!enc) return base::Fail(enc.error());
    blobstore::ObjectRef ref{std::string(blobstore::kKindData),
                             format::As<format::ObjectID>(c.id),
                             enc->stored_hash, enc->stored_size};
    if (base::Error err = blobstore::PutBytes(ctx, store, ref, obj)) {
      return base::Fail(err);
    }
    out.data_refs.push_back(ref);
  }

  // Metadata entries.
  metadata::MetadataObjectSinkFunc sink(
      [&](const metadata::MetadataObject& mo) -> base::Error {
        auto ref = blobstore::NewObjectRef(fixture_internal::KindOf(mo.kind),
                                           key, mo.body);
        if (!ref) return ref.error();
        if (ref->id != mo.id) return base::NewError("fixture: object id");
        out.metadata_refs.push_back(*ref);
        return blobstore::PutBytes(ctx, store, *ref, mo.body);
      });
  metadata::BuildOptions bo;
  bo.object_id_key = key;
  bo.planner = o.planner;
  bo.external_extent_threshold = o.external_extent_threshold;
  bo.path_encryption = PathEncryptionOptionsFor(
      o.path_encryption_mode, o.repo_id, out.revision_id, *material);
  auto writer = metadata::NewMetadataStreamWriterWithSink(&sink, bo);
  if (!writer) return base::Fail(writer.error());
  for (size_t i = 0; i < files.size(); ++i) {
    const FixtureFile& f = files[i];
    metadata::Entry e;
    e.path = f.path;
    e.kind = f.kind;
    e.mode = f.kind == format::kItemDir ? 040755 : 0100644;
    e.mtime = o.created_at_unix_nano;
    e.backup_state = f.backup_state;
    if (f.kind == format::kItemFile && f.backup_state <= 1) {
      e.size = f.content.size();
      e.content_hash = format::HashBytes(Bytes(f.content));
      {
        const uint64_t fs = starts[i], fe = fs + f.content.size();
        for (const Chunk& c : chunks) {
          const uint64_t lo = std::max(fs, c.start);
          const uint64_t hi = std::min(fe, c.start + c.size);
          if (lo >= hi) continue;
          format::InlineExtentV1 x;
          x.file_offset = lo - fs;
          x.plain_length = hi - lo;
          x.data_chunk_id = c.id;
          x.data_chunk_hash = c.hash;
          x.chunk_plain_offset = lo - c.start;
          x.dare_package_index = uint32_t(x.chunk_plain_offset / 65536);
          x.dare_package_offset = uint32_t(x.chunk_plain_offset % 65536);
          x.chunk_cipher_offset = 128 + uint64_t(x.dare_package_index) * 65568;
          e.extents.push_back(x);
        }
      }
    }
    if (base::Error err = (*writer)->Append(e)) return base::Fail(err);
  }
  auto built = (*writer)->Finish();
  if (!built) return base::Fail(built.error());

  // Warnings object.
  format::ObjectID warning_id;
  if (!o.warnings.empty()) {
    format::RevisionWarningObject wo;
    wo.format_version = 1;
    wo.repo_id = o.repo_id;
    wo.source_id = o.source_id;
    wo.revision_id = out.revision_id;
    wo.created_at_unix_nano = o.created_at_unix_nano;
    wo.warnings = o.warnings;
    auto st = publish::StoreRevisionWarningObject(ctx, store, key, wo);
    if (!st) return base::Fail(st.error());
    out.warning_ref = st->ref;
    warning_id = st->ref.id;
  }

  // Manifest.
  format::Manifest m;
  m.format_version = 1;
  m.repo_id = o.repo_id;
  m.source_id = o.source_id;
  m.revision_id = out.revision_id;
  m.metadata_root = built->root;
  m.data_chunk_refs.count = chunks.size();
  m.data_chunk_refs.plain_bytes = stream.size();
  m.chunker_config = format::DefaultChunkerConfig();
  m.encryption_config.mode = "dare-chacha20poly1305";
  if (o.path_encryption_mode == format::kPathEncryptionPathIndexV1) {
    m.encryption_config.path_encryption_mode = o.path_encryption_mode;
  }
  m.redundancy_config.mode = "none";
  m.object_counts.data_chunks = out.data_refs.size();
  m.object_counts.meta_blocks = built->root.meta_block_count;
  m.object_counts.meta_block_indexes = 1;
  auto mbytes = m.CanonicalJSON();
  if (!mbytes) return base::Fail(mbytes.error());
  auto mref = blobstore::NewObjectRef(blobstore::kKindManifest, key, *mbytes);
  if (!mref) return base::Fail(mref.error());
  if (base::Error err = blobstore::PutBytes(ctx, store, *mref, *mbytes)) {
    return base::Fail(err);
  }

  publish::State state;
  publish::PublishRevisionInput in;
  in.manifest = m;
  in.manifest_ref = *mref;
  in.created_at = publish::FromUnixNano(o.created_at_unix_nano);
  in.repo_id = o.repo_id;
  in.source_id = o.source_id;
  in.writer_client_id = "fixture";
  in.object_id_key = key;
  in.parent_revision_ids = o.parent_revision_ids;
  in.warning_object_id = warning_id;
  auto pub = publish::PublishRevision(ctx, store, state, {}, in);
  if (!pub) return base::Fail(pub.error());
  out.published = std::move(*pub);
  return out;
}

}  // namespace reduvoduvi::repository::testing

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_TEST_REPO_H_
