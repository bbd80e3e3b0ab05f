/*
 * Holds the parts shared by blob stores: which kinds and names are valid, where an object lies,
 * how its reference is built and how its bytes are checked. The put, get and verify helpers ask a
 * store whether it offers a more capable interface and otherwise fall back to the basic calls.
 * References tie these together, as NewObjectRef records the hash and size that ReadVerified and
 * VerifiedBytes later compare.
 */
#include "reduvoduvi/blobstore/blobstore.h"

#include <algorithm>
#include <array>

#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::blobstore {
namespace {

// The single list behind ValidateKind and AllKinds; a kind left out is refused for paths,
// references and verified reads. The length must match the entries: a larger one would pad the
// array with empty views, and the empty kind would then be valid.
constexpr std::array<std::string_view, 14> kKinds = {kKindData,
                                                     kKindLease,
                                                     kKindPrepare,
                                                     kKindManifest,
                                                     kKindRevision,
                                                     kKindMetablock,
                                                     kKindTombstone,
                                                     kKindRestorePin,
                                                     kKindDeleteBarrier,
                                                     kKindExternalExtent,
                                                     kKindMetablockIndex,
                                                     kKindRevisionDelete,
                                                     kKindRepairInventory,
                                                     kKindRevisionWarning};

}  // namespace

constexpr base::Sentinel kErrObjectNotFound{"blobstore: object not found"};
constexpr base::Sentinel kErrCorruptObject{"blobstore: corrupt object"};
constexpr base::Sentinel kErrObjectConflict{"blobstore: object conflict"};
constexpr base::Sentinel kErrInvalidObject{"blobstore: invalid object"};

std::span<const std::string_view> AllKinds() { return kKinds; }

BackendCapabilities FullCapabilities() {
  BackendCapabilities c;
  c.put = c.get = c.get_range = c.exists = c.list = c.delete_objects = true;
  c.reliable_list = c.safe_overwrite = c.safe_delete = c.safe_mkcol = true;
  return c;
}

base::Error ValidateKind(std::string_view kind) {
  if (std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end()) return {};
  return format::WithDetail(kErrInvalidObject,
                            "object kind " + base::Quote(kind));
}

// Accepts relative, slash-separated names whose components could not climb out of a root
// directory. For example a/b passes, while /a, a//b, a/ and a/../b are refused.
base::Error ValidateNamedPath(std::string_view name) {
  if (name.empty())
    return format::WithDetail(kErrInvalidObject, "empty named path");
  auto invalid = [&] {
    return format::WithDetail(kErrInvalidObject,
                              "invalid named path " + base::Quote(name));
  };
  // A NUL byte would end the name early wherever it becomes a C string (a
  // file name, a URL handed to the HTTP client), so "a\0b" would read or
  // write the object "a".
  if (name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return invalid();
  // Walks the components one by one. After a trailing slash the start equals the length of the
  // name, so the last component is empty and is refused.
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view comp = name.substr(start, slash == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// An ID whose hex begins ab12 gives objects, the kind, ab, 12 and then the full hex, which spreads
// the objects of a kind over two levels of directories.
base::Result<std::vector<std::string>> ObjectPathSegments(
    const ObjectRef& ref) {
  if (auto err = ValidateKind(ref.kind)) return base::Fail(err);
  std::string hex = format::Hex(ref.id);
  return std::vector<std::string>{"objects", ref.kind, hex.substr(0, 2),
                                  hex.substr(2, 2), hex};
}

// Sorts first, so that a page is the smallest names and its last one can serve as the cursor. Of
// three names, a limit of 2 returns two and the second as cursor; a limit of 3 returns all and no
// cursor. A limit below 1 means no limit. Names up to an earlier cursor are not filtered here, so
// the caller must leave them out.
NamedListPage PageOfNames(std::vector<std::string> names, int64_t limit) {
  std::sort(names.begin(), names.end());
  NamedListPage page;
  if (limit >= 1 && static_cast<uint64_t>(limit) < names.size()) {
    names.resize(static_cast<size_t>(limit));
    page.next_cursor = names.back();
  }
  page.names = std::move(names);
  return page;
}

// Uppercase digits do not count, so each ID has just one accepted spelling.
bool IsObjectName(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

base::Result<std::string> ObjectPath(std::string_view root,
                                     const ObjectRef& ref) {
  auto segs = ObjectPathSegments(ref);
  if (!segs) return base::Fail(segs.error());
  return base::PathAppend(root, base::Join(*segs, "/"));
}

base::Result<std::string> ObjectDir(std::string_view root,
                                    const ObjectRef& ref) {
  auto segs = ObjectPathSegments(ref);
  if (!segs) return base::Fail(segs.error());
  // The last segment is the object's own name; without it the path is the directory that must hold
  // the object.
  segs->pop_back();
  return base::PathAppend(root, base::Join(*segs, "/"));
}

// The ID is derived from the key and the hash of the content, so changing the key changes where
// the same bytes are stored. The kind is not part of that derivation; it only enters the path.
base::Result<ObjectRef> NewObjectRef(std::string_view kind,
                                     std::span<const uint8_t> object_id_key,
                                     std::span<const uint8_t> data) {
  if (auto err = ValidateKind(kind)) return base::Fail(err);
  ObjectRef ref;
  ref.kind = std::string(kind);
  ref.hash = format::HashBytes(data);
  ref.id = format::ObjectIDFromPlainHash(object_id_key, ref.hash);
  ref.size = data.size();
  return ref;
}

base::Result<ObjectRef> NewObjectRef(std::string_view kind,
                                     std::string_view object_id_key,
                                     std::span<const uint8_t> data) {
  // Views the characters as bytes without copying them, so both overloads give the same ID for the
  // same key.
  return NewObjectRef(kind,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(
                                                   object_id_key.data()),
                                               object_id_key.size()),
                      data);
}

namespace {
// The most ReadVerified reserves from a reference's size: a size is the
// caller's claim, and a larger object still reads, with regrowth.
constexpr uint64_t kMaxSizedRead = uint64_t{64} << 20;
}  // namespace

base::Result<std::vector<uint8_t>> ReadVerified(Reader& r,
                                                const ObjectRef& ref) {
  // An unknown kind fails before anything is read from the reader.
  if (auto err = ValidateKind(ref.kind)) return base::Fail(err);
  // One byte past the expected size: a longer object shows at once, and
  // an object of the expected size ends with a read of zero bytes.
  auto data = format::ReadAll(
      r, static_cast<size_t>(std::min(ref.size, kMaxSizedRead)) + 1);
  if (!data) return base::Fail(data.error());
  return VerifiedBytes(std::move(*data), ref);
}

// For bytes already in memory. Takes them by value, so a caller can move them in and get the same
// buffer back.
base::Result<std::vector<uint8_t>> VerifiedBytes(std::vector<uint8_t> data,
                                                 const ObjectRef& ref) {
  if (auto err = ValidateKind(ref.kind)) return base::Fail(err);
  // The size is compared first because it costs nothing, and its message tells a truncated object
  // from an altered one; the hash is computed only when the sizes agree.
  if (data.size() != ref.size) {
    return base::Fail(format::WithDetail(
        kErrCorruptObject, "size got " + std::to_string(data.size()) +
                               " want " + std::to_string(ref.size)));
  }
  if (format::HashBytes(data) != ref.hash)
    return base::Fail(format::WithDetail(kErrCorruptObject, "hash mismatch"));
  return data;
}

base::Result<size_t> OwnedBytesReader::Read(std::span<uint8_t> out) {
  // The position never passes the end, so the subtraction cannot wrap. At the end, or with an
  // empty output, the result is 0, which readers take as the end of data.
  size_t n = std::min(out.size(), data_.size() - pos_);
  if (n > 0) std::copy_n(data_.data() + pos_, n, out.data());
  pos_ += n;
  return n;
}

// Gives up the buffer itself when nothing has been read; otherwise the part already read is cut
// off the front. The reader is left empty, so a later Read returns 0.
std::vector<uint8_t> OwnedBytesReader::TakeUnread() {
  std::vector<uint8_t> out = std::move(data_);
  if (pos_ > 0)
    out.erase(out.begin(),
              out.begin() + static_cast<ptrdiff_t>(std::min(pos_, out.size())));
  data_.clear();
  pos_ = 0;
  return out;
}

base::Result<PutResult> PutWithResult(const base::Context& ctx,
                                      BlobStore& store, const ObjectRef& ref,
                                      Reader& data) {
  if (auto* rp = AsInterface<ResultPutter>(&store))
    return rp->PutWithResult(ctx, ref, data);
  if (auto err = store.Put(ctx, ref, data)) return base::Fail(err);
  // A plain Put does not say whether the object was there already, so the fallback reports it as
  // written, with the size taken from the reference.
  return PutResult{.written = true, .existing = false, .bytes = ref.size};
}

base::Result<PutResult> PutTrustedBytesWithResult(
    const base::Context& ctx, BlobStore& store, const ObjectRef& ref,
    std::span<const uint8_t> data) {
  // Tries the most specific interface first: trusted bytes with a result, then trusted bytes
  // without one, then the ordinary put through a reader.
  if (auto* rp = AsInterface<TrustedByteResultPutter>(&store))
    return rp->PutTrustedBytesWithResult(ctx, ref, data);
  if (auto* tp = AsInterface<TrustedBytePutter>(&store)) {
    if (auto err = tp->PutTrustedBytes(ctx, ref, data)) return base::Fail(err);
    return PutResult{.written = true, .existing = false, .bytes = ref.size};
  }
  // The reader gets a view of the caller's bytes, so they must stay in place until the put
  // returns.
  format::BytesReader r(data);
  return PutWithResult(ctx, store, ref, r);
}

base::Error PutBytes(const base::Context& ctx, BlobStore& store,
                     const ObjectRef& ref, std::span<const uint8_t> data) {
  format::BytesReader r(data);
  return store.Put(ctx, ref, r);
}

// Returns what the store delivers without comparing it to the reference; VerifiedBytes does that
// comparison.
base::Result<std::vector<uint8_t>> GetBytes(const base::Context& ctx,
                                            BlobStore& store,
                                            const ObjectRef& ref) {
  auto rc = store.Get(ctx, ref);
  if (!rc) return base::Fail(rc.error());
  // Bytes a store already holds are taken as they are, not copied out.
  if (auto* held = dynamic_cast<OwnedBytesReader*>(rc->get())) {
    // The bytes are taken before Close, while the reader still holds them.
    std::vector<uint8_t> data = held->TakeUnread();
    (void)(*rc)->Close();
    return data;
  }
  auto data = format::ReadAll(**rc);
  (void)(*rc)->Close();
  return data;
}

base::Error Verify(const base::Context& ctx, BlobStore& store,
                   const ObjectRef& ref) {
  // A store that can verify by itself is asked to. Otherwise the object is read to its end and
  // thrown away, and the outcome is whatever error the reader gives.
  if (auto* v = AsInterface<Verifier>(&store)) return v->Verify(ctx, ref);
  auto rc = store.Get(ctx, ref);
  if (!rc) return rc.error();
  // One buffer is reused for each read, so memory use does not grow with the object.
  std::vector<uint8_t> buf(128 * 1024);
  for (;;) {
    auto n = (*rc)->Read(buf);
    if (!n) {
      (void)(*rc)->Close();
      return n.error();
    }
    if (*n == 0) break;
  }
  // An error that shows only on closing still fails the verification.
  return (*rc)->Close();
}

// Reads at a position and reports end of data together with the bytes. With an object of 10 bytes,
// 8 wanted at offset 6 give 4 bytes and EOF, 4 wanted there give 4 bytes and no error, and offset
// 10 gives 0 bytes and EOF.
ObjectReaderAt::ReadAtResult ObjectReaderAt::ReadAt(std::span<uint8_t> p,
                                                    int64_t offset) const {
  if (offset < 0) return {0, kErrCorruptObject};
  uint64_t off = static_cast<uint64_t>(offset);
  if (off >= ref_.size) return {0, base::kEOF};
  // The range is cut to the object's end, so the store is never asked for bytes past the size in
  // the reference.
  uint64_t n = std::min<uint64_t>(p.size(), ref_.size - off);
  auto rc = store_->GetRange(ctx_, ref_, off, n);
  if (!rc) return {0, rc.error()};
  size_t got = 0;
  base::Error err;
  // One read may return fewer bytes than asked for, so the loop goes on until the range is filled.
  while (got < n) {
    auto r = (*rc)->Read(p.subspan(got, n - got));
    if (!r) {
      err = r.error();
      break;
    }
    if (*r == 0) {
      // A range that ends early is plain end of data to the caller.
      err = base::kEOF;
      break;
    }
    got += *r;
  }
  (void)(*rc)->Close();
  // Covers a request cut at the object's end: the range arrived in full but did not fill the
  // caller's buffer. An earlier read error is kept.
  if (!err && got < p.size()) err = base::kEOF;
  return {got, err};
}

// Keeps a pointer to the store, which must therefore outlive the returned reader.
ObjectReaderAt NewObjectReaderAt(const base::Context& ctx, RangeReader& store,
                                 const ObjectRef& ref) {
  return ObjectReaderAt(ctx, &store, ref);
}

}  // namespace reduvoduvi::blobstore
