/*
 * Keeps item metadata in LevelDB under three kinds of key: a path key whose value is the JSON
 * record, plus a name key and a time key with empty values that act as indexes. Writes normalise
 * the item, fetch the stored one through Get, and change the three keys in one batch, so the
 * indexes stay in step with the record. Scans by path decode the JSON values, while a name bucket
 * scan decodes the keys themselves. After Close, reads and writes return an unavailable error.
 */
#include <fmt/format.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <charconv>

#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "zodoriduvi/cold/sname.h"
#include "zodoriduvi/hot/internal.h"

namespace zodoriduvi::hot {

using internal::KvError;
using internal::S;
using internal::V;

namespace internal {

base::Error KvError(const leveldb::Status& s) {
  return base::NewError(s.ToString(), s.IsCorruption()
                                          ? base::Category::kCorrupt
                                          : base::Category::kIO);
}

// Gives the exclusive upper bound for a scan over one prefix. Trailing 0xff bytes cannot be
// raised, so they are dropped and the byte before them is raised: "ab\xff" becomes "ac". An empty
// or all-0xff prefix has no successor and gives an empty string.
std::string PrefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<uint8_t>(s.back()) == 0xff) s.pop_back();
  if (!s.empty()) s.back() = static_cast<char>(s.back() + 1);
  return s;
}

bool InScope(std::string_view path, std::string_view dir) {
  return cold::IsWholeLibraryScope(dir) || cold::IsInDirRange(path, dir);
}

}  // namespace internal

// ---- records ----

void ReadJson(base::JsonFields& f, Metadata& m) {
  // These names must match the ones EncodeMetadata writes, since DecodeMetadata reads its output
  // back.
  f.Field("path", &m.path);
  f.Field("stem", &m.stem);
  f.Field("extension", &m.extension);
  f.Field("is_dir", &m.is_dir);
  f.Field("size", &m.size);
  f.Field("mod_time", &m.mod_time);
  f.Field("mode", &m.mode);
  f.Field("deleted", &m.deleted);
}

std::string NormalizeStem(std::string_view stem) {
  return base::ToLower(base::TrimSpace(stem));
}

std::string NormalizeExtension(std::string_view ext) {
  return cold::NormalizeExtensionFilter(ext);
}

// The raw URL alphabet has neither ':' nor NUL, so the extension cannot be confused with the
// separators in a name key.
std::string ExtensionID(std::string_view ext) {
  return base::Base64RawURLEncode(NormalizeExtension(ext));
}

uint32_t BucketForStem(std::string_view stem) {
  return cold::SNameBucket(base::TrimSpace(stem));
}

// Both encoding and decoding pass through here, so a blank path or the root is refused on reading
// as well as on writing.
base::Result<Metadata> NormalizeMetadata(const Metadata& m) {
  if (base::TrimSpace(m.path).empty()) {
    return base::Fail(base::NewError("missing hot metadata path",
                                     base::Category::kInvalidArgument));
  }
  Metadata n = m;
  n.path = cold::NormalizePath(m.path, m.is_dir);
  if (n.path == "/") {
    return base::Fail(
        base::NewError("root item is implicit and should not be indexed",
                       base::Category::kInvalidArgument));
  }
  // One non-empty part is enough to take both from the caller: a stem given without an extension
  // does not get one from the path. Only when both are empty are they derived from the path.
  if (!m.stem.empty() || !m.extension.empty()) {
    n.stem = NormalizeStem(m.stem);
    n.extension = m.is_dir ? "" : NormalizeExtension(m.extension);
  } else {
    std::tie(n.stem, n.extension) = cold::SNamePartsForPath(n.path, m.is_dir);
  }
  return n;
}

base::Result<std::string> EncodeMetadata(const Metadata& m) {
  auto n = NormalizeMetadata(m);
  if (!n) return base::Fail(n.error());
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Field("path", n->path);
  w.Field("stem", n->stem);
  w.Field("extension", n->extension);
  w.Field("is_dir", n->is_dir);
  w.Field("size", n->size);
  w.Field("mod_time", n->mod_time);
  w.Field("mode", n->mode);
  w.Field("deleted", n->deleted);
  w.EndObject();
  if (w.error()) return base::Fail(w.error());
  return out;
}

// Normalising again fills in the name parts of a record stored without them, so the keys computed
// from the result are complete.
base::Result<Metadata> DecodeMetadata(std::string_view json) {
  Metadata m;
  if (base::Error e = base::DecodeJson(json, &m)) return base::Fail(e);
  return NormalizeMetadata(m);
}

// ---- keys ----

std::string PathKey(std::string_view path) {
  return std::string(internal::kPathPrefix) + cold::PathSortableKey(path);
}

// Builds bucket, stem and encoded extension separated by ':', then NUL and the path. Bucket 7,
// stem "a:b" and an extension normalised to "jpg" give "7:a:b:anBn" before the NUL.
std::string NameKey(uint32_t bucket, std::string_view stem,
                    std::string_view extension, std::string_view path) {
  std::string k(internal::kNamePrefix);
  k += std::to_string(bucket);
  k += ':';
  k += NormalizeStem(stem);
  k += ':';
  k += ExtensionID(extension);
  k.push_back('\0');
  k += cold::NormalizeStoredPath(path);
  return k;
}

std::string NameKeyForMetadata(const Metadata& m) {
  return NameKey(BucketForStem(m.stem), m.stem, m.extension, m.path);
}

namespace {

// Accepts a complete decimal number only: empty text, a sign, a value beyond 64 bits or leftover
// characters as in "12x" give nullopt. Leading zeros are fine, which the padded time keys rely on.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<NamePointer> DecodeNameKey(std::string_view key) {
  if (!key.starts_with(internal::kNamePrefix)) return std::nullopt;
  key.remove_prefix(internal::kNamePrefix.size());
  const size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view head = key.substr(0, nul);
  // The stem may contain colons, so the bucket ends at the first one and the extension starts
  // after the last. In "7:a:b:anBn" that leaves "a:b" as the stem. A single colon means a part is
  // missing.
  const size_t first = head.find(':');
  const size_t last = head.rfind(':');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  std::optional<uint64_t> bucket = ParseDecimal(head.substr(0, first));
  // Checked before the cast below, which would otherwise wrap a large number into a different
  // bucket.
  if (!bucket || *bucket > UINT32_MAX) return std::nullopt;
  auto ext = base::Base64RawURLDecode(head.substr(last + 1));
  if (!ext) return std::nullopt;
  NamePointer p;
  p.bucket = static_cast<uint32_t>(*bucket);
  p.stem = std::string(head.substr(first + 1, last - first - 1));
  p.extension = std::move(*ext);
  p.path = std::string(key.substr(nul + 1));
  return p;
}

// The colon after the number keeps bucket 1 from taking in the keys of bucket 10.
std::pair<std::string, std::string> NameBucketRange(uint32_t bucket) {
  std::string begin =
      std::string(internal::kNamePrefix) + std::to_string(bucket) + ":";
  return {begin, begin + "\xff"};
}

// Complementing the time makes newer items sort first, and padding to 20 digits, the length of the
// largest 64-bit value, makes text order equal number order. Time 0 gives 18446744073709551615 and
// time 1 gives 18446744073709551614, which sorts before it. The category must not contain ':',
// because DecodeTimeKey ends it at the first one.
std::string TimeKey(std::string_view category, uint64_t mod_time,
                    std::string_view path) {
  return fmt::format("h:t:{}:{:020d}:{}", category, ~mod_time,
                     cold::NormalizeStoredPath(path));
}

std::optional<DecodedTimeKey> DecodeTimeKey(std::string_view key) {
  if (key.size() <= 3 || !key.starts_with(internal::kTimePrefix)) {
    return std::nullopt;
  }
  key.remove_prefix(internal::kTimePrefix.size());
  const size_t a = key.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = key.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  DecodedTimeKey d;
  d.category = std::string(key.substr(0, a));
  std::optional<uint64_t> number = ParseDecimal(key.substr(a + 1, b - a - 1));
  // Everything after the second colon is the path, so colons inside a path survive.
  std::string_view path = key.substr(b + 1);
  if (d.category.empty() || path.empty() || !number) return std::nullopt;
  d.time = ~*number;
  d.path = cold::NormalizeStoredPath(path);
  return d;
}

// ---- the store ----

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { base::IgnoreError(Close()); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &db);
  if (!s.ok()) return base::Fail(KvError(s));
  auto impl = std::make_unique<Impl>();
  impl->db.reset(db);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

// Resetting the handle closes the database, and the null handle is what later calls test for.
// Closing twice does nothing more, so the destructor may follow an explicit Close.
base::Error Store::Close() {
  if (impl_) impl_->db.reset();
  return {};
}

namespace {

base::Error ErrClosed() {
  return base::NewError("hot store is closed", base::Category::kUnavailable);
}

}  // namespace

base::Result<std::optional<Metadata>> Store::Get(std::string_view path) const {
  if (!impl_ || !impl_->db) return base::Fail(ErrClosed());
  std::string value;
  leveldb::Status s =
      impl_->db->Get(leveldb::ReadOptions(), S(PathKey(path)), &value);
  // An unknown path is a normal answer, an empty optional, and not an error.
  if (s.IsNotFound()) return std::optional<Metadata>();
  if (!s.ok()) return base::Fail(KvError(s));
  auto m = DecodeMetadata(value);
  if (!m) return base::Fail(m.error());
  return std::optional<Metadata>(std::move(*m));
}

base::Error Store::Upsert(const Metadata& m) {
  auto n = NormalizeMetadata(m);
  if (!n) return n.error();
  // Get also reports a closed store, which is why the handle is used below without another test.
  auto present = Get(n->path);
  if (!present) return present.error();
  auto json = EncodeMetadata(*n);
  if (!json) return json.error();
  leveldb::WriteBatch batch;
  if (present->has_value()) {
    const Metadata& old = **present;
    // The old index keys are recomputed from the stored record, so changing the key format or the
    // normalisation would leave stale keys behind in existing stores. The deletes must come before
    // the puts: with an unchanged name or time both hit the same key, and the later operation
    // wins.
    batch.Delete(S(NameKeyForMetadata(old)));
    batch.Delete(S(TimeKey(internal::kModTime, old.mod_time, old.path)));
  }
  batch.Put(S(PathKey(n->path)), S(*json));
  batch.Put(S(NameKeyForMetadata(*n)), leveldb::Slice());
  batch.Put(S(TimeKey(internal::kModTime, n->mod_time, n->path)),
            leveldb::Slice());
  leveldb::Status s = impl_->db->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return KvError(s);
  return {};
}

base::Error Store::Delete(std::string_view path) {
  auto present = Get(path);
  if (!present) return present.error();
  // Deleting a path that is not stored succeeds without a write.
  if (!present->has_value()) return {};
  const Metadata& old = **present;
  leveldb::WriteBatch batch;
  batch.Delete(S(PathKey(old.path)));
  batch.Delete(S(NameKeyForMetadata(old)));
  batch.Delete(S(TimeKey(internal::kModTime, old.mod_time, old.path)));
  leveldb::Status s = impl_->db->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return KvError(s);
  return {};
}

base::Result<std::vector<Metadata>> Store::ScanAll() const {
  if (!impl_ || !impl_->db) return base::Fail(ErrClosed());
  std::vector<std::pair<std::string, Metadata>> keyed;
  base::Error err = internal::ScanRange(
      impl_->db.get(), internal::kPathPrefix,
      internal::PrefixSuccessor(internal::kPathPrefix),
      [&](std::string_view, std::string_view value) -> base::Result<bool> {
        auto m = DecodeMetadata(value);
        if (!m) return base::Fail(m.error());
        std::string key = PathKey(m->path);
        keyed.emplace_back(std::move(key), std::move(*m));
        return true;
      });
  if (err) return base::Fail(err);
  // Sorts by the key rebuilt from each decoded path, and records with equal keys stay in scan
  // order.
  std::stable_sort(
      keyed.begin(), keyed.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Metadata> out;
  out.reserve(keyed.size());
  for (auto& [k, m] : keyed) out.push_back(std::move(m));
  return out;
}

base::Error Store::Clear() {
  if (!impl_ || !impl_->db) return ErrClosed();
  // The deletes for all three prefixes gather in one batch, so a failed scan removes nothing. The
  // batch grows with the number of keys.
  leveldb::WriteBatch batch;
  for (std::string_view prefix :
       {internal::kPathPrefix, internal::kNamePrefix, internal::kTimePrefix}) {
    base::Error err = internal::ScanRange(
        impl_->db.get(), prefix, internal::PrefixSuccessor(prefix),
        [&](std::string_view key, std::string_view) -> base::Result<bool> {
          batch.Delete(S(key));
          return true;
        });
    if (err) return err;
  }
  leveldb::Status s = impl_->db->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return KvError(s);
  return {};
}

base::Result<std::vector<Metadata>> Store::ScanDirRange(
    std::string_view dir) const {
  if (!impl_ || !impl_->db) return base::Fail(ErrClosed());
  const std::string d = cold::NormalizePath(dir, true);
  std::vector<Metadata> out;
  // The root never has a record of its own, as NormalizeMetadata refuses it. Another directory
  // comes first in the result when stored, and its descendants are scanned even when it is not.
  if (d != "/") {
    auto self = Get(d);
    if (!self) return base::Fail(self.error());
    if (self->has_value()) out.push_back(std::move(**self));
  }
  const std::string begin =
      std::string(internal::kPathPrefix) + cold::DescendantsPrefix(d);
  base::Error err = internal::ScanRange(
      impl_->db.get(), begin, internal::PrefixSuccessor(begin),
      [&](std::string_view, std::string_view value) -> base::Result<bool> {
        auto m = DecodeMetadata(value);
        if (!m) return base::Fail(m.error());
        out.push_back(std::move(*m));
        return true;
      });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<NamePointer>> Store::ScanNameBucket(
    uint32_t bucket) const {
  if (!impl_ || !impl_->db) return base::Fail(ErrClosed());
  auto [begin, end] = NameBucketRange(bucket);
  std::vector<NamePointer> out;
  base::Error err = internal::ScanRange(
      impl_->db.get(), begin, end,
      [&](std::string_view key, std::string_view) -> base::Result<bool> {
        auto p = DecodeNameKey(key);
        // One undecodable key fails the whole scan as corruption instead of being skipped.
        if (!p) {
          return base::Fail(
              base::NewError("invalid hot name key " + base::Quote(key),
                             base::Category::kCorrupt));
        }
        out.push_back(std::move(*p));
        return true;
      });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace zodoriduvi::hot
