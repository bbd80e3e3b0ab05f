// Test helper: reads a revision back from a store without the revision
// reader (the metadata reader over stored objects, and each extent's chunk
// decrypted with the material the run used).
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_READ_BACK_FOR_TESTING_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_READ_BACK_FOR_TESTING_H_

#include <map>
#include <memory>
#include <string>

#include "extras/sio/sio.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/format/chunk_header.h"
#include "reduvoduvi/metadata/reader.h"
#include "reduvoduvi/repository/key_material.h"

namespace reduvoduvi::repository::testing_support {

using blobstore::ObjectRef;

// Reads a revision back from the store without the revision reader: the
// metadata reader over verified objects, and each extent's chunk decrypted
// with the material the run used.
class ReadBack : public metadata::ObjectResolver {
 public:
  ReadBack(blobstore::IterableBlobStore& store, const crypto::Material& m)
      : store_(store), material_(m) {}

  base::Result<std::vector<uint8_t>> ResolveObject(
      const base::Context& ctx, const format::ObjectID& id) override {
    if (base::Error e = Index(ctx)) return base::Fail(e);
    auto it = refs_.find(id);
    if (it == refs_.end())
      return base::Fail(base::NewError("object not found"));
    return blobstore::GetBytes(ctx, store_, it->second);
  }

  // Every object of the kinds a revision reads, by ID (listed once).
  base::Error Index(const base::Context& ctx) {
    if (!refs_.empty()) return {};
    for (const char* kind :
         {"metablock", "metablock-index", "external-extent", "data"}) {
      auto refs = store_.List(ctx, kind);
      if (!refs) return refs.error();
      for (const ObjectRef& r : *refs) refs_[r.id] = r;
    }
    return {};
  }

  base::Error Open(const format::Manifest& m, const std::string& revision_id,
                   const std::string& mode) {
    metadata::ReaderOptions o;
    o.path_encryption =
        PathEncryptionOptionsFor(mode, m.repo_id, revision_id, material_);
    auto r = metadata::NewReaderWithOptions({}, m.metadata_root, this, o);
    if (!r) return r.error();
    reader_ = std::move(*r);
    return {};
  }

  base::Result<std::string> Content(std::string_view path) {
    auto look = reader_->Lookup({}, path);
    if (!look) return base::Fail(look.error());
    std::string out;
    for (const format::InlineExtentV1& x : look->entry.extents) {
      if (base::Error e = Index({})) return base::Fail(e);
      auto found = refs_.find(format::As<format::ObjectID>(x.data_chunk_id));
      if (found == refs_.end() || found->second.kind != "data") {
        return base::Fail(base::NewError("chunk missing"));
      }
      ObjectRef ref = found->second;
      auto bytes = blobstore::GetBytes({}, store_, ref);
      if (!bytes) return base::Fail(bytes.error());
      auto header = format::DecodeDataChunkHeaderV1(
          std::span<const uint8_t>(*bytes).first(128));
      if (!header) return base::Fail(header.error());
      auto obj = std::make_shared<sio::BytesReaderAt>(*bytes);
      auto dec = crypto::NewDecryptReaderAt(obj, *header, material_);
      if (!dec) return base::Fail(dec.error());
      std::string piece(x.plain_length, '\0');
      sio::IoResult rr = (*dec)->ReadAt(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(piece.data()),
                             piece.size()),
          static_cast<int64_t>(x.chunk_plain_offset));
      if (rr.err) return base::Fail(rr.err);
      out += piece;
    }
    if (format::HashBytes(out) != look->entry.content_hash) {
      return base::Fail(base::NewError("content hash mismatch"));
    }
    return out;
  }

  metadata::Reader& reader() { return *reader_; }

 private:
  blobstore::IterableBlobStore& store_;
  crypto::Material material_;
  std::unique_ptr<metadata::Reader> reader_;
  std::map<format::ObjectID, ObjectRef> refs_;
};

}  // namespace reduvoduvi::repository::testing_support

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_READ_BACK_FOR_TESTING_H_
