/*
 * Keeps a cached JSON index of one revision's paths, data chunks and object references in a
 * workspace directory, so that a later run can look up what was stored for a path. Building sorts
 * the records; writing streams them through a temporary file while hashing them. Reading tries a
 * strict byte-level parser first and a general JSON parser second, and both end in Verify, which
 * checks checksum, version and shape and builds the hash maps used by lookups. Loading then
 * compares the identity the caller wants. A prefetch can do the reading on its own thread ahead of
 * Load.
 */
#include "reduvoduvi/repository/quick_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "reduvoduvi/metadata/entry_key.h"
#include "reduvoduvi/workspace/workspace.h"

namespace reduvoduvi::repository {

constexpr base::Sentinel kErrQuickIndexNotFound{
    "reduvoduvi repository: quick index not found", base::Category::kNotFound};
constexpr base::Sentinel kErrQuickIndexCorrupt{
    "reduvoduvi repository: quick index corrupt", base::Category::kCorrupt};
constexpr base::Sentinel kErrQuickIndexUnsupportedVersion{
    "reduvoduvi repository: quick index unsupported version",
    base::Category::kCorrupt};
// An index of another revision or key carries the not-found category, like a missing file, so a
// caller that goes by category treats both as having no index. The two errors above it report a
// file that cannot be used at all.
constexpr base::Sentinel kErrQuickIndexIdentityMismatch{
    "reduvoduvi repository: quick index identity mismatch",
    base::Category::kNotFound};

namespace {

// Puts the detail into the message and keeps the sentinel as the cause, so callers can still test
// for kErrQuickIndexCorrupt whatever the detail says.
base::Error Corrupt(std::string_view detail) {
  return base::WithCause(
      kErrQuickIndexCorrupt.Message() + ": " + std::string(detail),
      kErrQuickIndexCorrupt);
}

// Upper-case digits are refused on purpose of the round trip: text that passes here can be rebuilt
// from its 32 bytes exactly as it was read.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// ---- HexText

HexText HexText::Of(std::span<const uint8_t, 32> bytes) {
  HexText h;
  std::copy(bytes.begin(), bytes.end(), h.bytes_.begin());
  return h;
}

// Holds a hash in one of two forms. Text of exactly 64 lower-case hex digits becomes 32 inline
// bytes with no allocation; anything else is kept word for word. Keeping it matters for the
// checksum, which covers the re-encoded record: if odd text were normalized here, the re-encoding
// would differ from what was written.
HexText HexText::FromText(std::string_view text) {
  HexText h;
  if (IsLowerHex64(text)) {
    auto parsed = format::ParseHash32Hex(text);
    if (parsed) {
      h.bytes_ = parsed->bytes;
      return h;
    }
  }
  h.text_ = std::make_unique<std::string>(text);
  return h;
}

// The kept text sits in a unique_ptr, so a copy needs its own string; the usual case has none and
// copies just the bytes.
HexText::HexText(const HexText& o)
    : bytes_(o.bytes_),
      text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}

HexText& HexText::operator=(const HexText& o) {
  if (this != &o) {
    bytes_ = o.bytes_;
    text_ = o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr;
  }
  return *this;
}

std::string HexText::Text() const {
  if (text_) return *text_;
  return format::HexBytes(bytes_);
}

// Without kept text this cannot fail, since the bytes are the value. Kept text is parsed anew on
// each call and may be refused, so a caller that skips the check must know the field was validated
// before.
base::Result<format::Hash32> HexText::Parse() const {
  if (!text_) {
    format::Hash32 h;
    h.bytes = bytes_;
    return h;
  }
  return format::ParseHash32Hex(*text_);
}

// ---- conversions

QuickIndexPathRecord QuickPathRecord(const metadata::Entry& e) {
  // Copies field by field, and QuickPathRecordEntry undoes it. A new field has to be added to
  // both, and also to WritePathRecord, to KnownKey and Scalar of the event parser, and to the
  // canonical reader's PathRecord, or it is lost or refused on the way through the file.
  QuickIndexPathRecord r;
  r.path = e.path;
  r.kind = e.kind;
  r.flags = e.flags;
  r.mode = e.mode;
  r.uid = e.uid;
  r.gid = e.gid;
  r.attr_flags = e.attr_flags;
  r.mtime = e.mtime;
  r.size = e.size;
  r.backup_state = e.backup_state;
  r.warning_kind = e.warning_kind;
  r.content_hash = HexText::Of(e.content_hash);
  r.extents.reserve(e.extents.size());
  for (const auto& x : e.extents) {
    QuickIndexExtent q;
    q.file_offset = x.file_offset;
    q.plain_length = x.plain_length;
    q.data_chunk_id = HexText::Of(x.data_chunk_id);
    q.data_chunk_hash = HexText::Of(x.data_chunk_hash);
    q.chunk_plain_offset = x.chunk_plain_offset;
    q.chunk_cipher_offset = x.chunk_cipher_offset;
    q.dare_package_index = x.dare_package_index;
    q.dare_package_offset = x.dare_package_offset;
    r.extents.push_back(std::move(q));
  }
  for (const auto& t : e.extra_tlvs) r.extra_tlvs.push_back({t.type, t.value});
  return r;
}

QuickIndexDataChunk QuickDataChunk(const datastream::DataChunk& c) {
  return {HexText::Of(c.id), HexText::Of(c.chunk_id), HexText::Of(c.hash),
          c.plain_size, c.offset};
}

QuickIndexObjectRef QuickDataRef(const blobstore::ObjectRef& ref) {
  return {ref.kind, HexText::Of(ref.id), HexText::Of(ref.hash), ref.size};
}

// Rebuilds the metadata entry from a record, giving nullopt as soon as one hash does not parse.
// RecordConverts repeats these checks without building anything, so the two must accept the same
// records.
std::optional<metadata::Entry> QuickPathRecordEntry(
    const QuickIndexPathRecord& r) {
  metadata::Entry e;
  e.path = r.path;
  e.kind = r.kind;
  e.flags = r.flags;
  e.mode = r.mode;
  e.uid = r.uid;
  e.gid = r.gid;
  e.attr_flags = r.attr_flags;
  e.mtime = r.mtime;
  e.size = r.size;
  e.backup_state = r.backup_state;
  e.warning_kind = r.warning_kind;
  // A record may lack a content hash, and the entry then keeps its default value. The extents
  // below get no such leave: both of their hashes must parse.
  if (!r.content_hash.empty()) {
    auto h = r.content_hash.Parse();
    if (!h) return std::nullopt;
    e.content_hash = *h;
  }
  e.extents.reserve(r.extents.size());
  for (const auto& q : r.extents) {
    auto id = q.data_chunk_id.Parse();
    auto hash = q.data_chunk_hash.Parse();
    if (!id || !hash) return std::nullopt;
    format::InlineExtentV1 x;
    x.file_offset = q.file_offset;
    x.plain_length = q.plain_length;
    x.data_chunk_id = format::As<format::ChunkID>(*id);
    x.data_chunk_hash = *hash;
    x.chunk_plain_offset = q.chunk_plain_offset;
    x.chunk_cipher_offset = q.chunk_cipher_offset;
    x.dare_package_index = q.dare_package_index;
    x.dare_package_offset = q.dare_package_offset;
    e.extents.push_back(x);
  }
  for (const auto& t : r.extra_tlvs) e.extra_tlvs.push_back({t.type, t.value});
  return e;
}

// The index file carries this hash instead of the key, which is enough for LoadQuickRevisionIndex
// to tell that an index was made under another key.
std::string QuickIndexObjectKeyFingerprint(std::span<const uint8_t> key) {
  return format::Hex(format::HashBytes(key));
}

std::string QuickIndexCachePath(std::string_view workspace_root,
                                std::string_view repo_id,
                                std::string_view source_id) {
  std::string id(repo_id);
  // The zero byte keeps the two IDs apart: without it, "ab" with "c" and "a" with "bc" would share
  // one file name. The revision is not part of the name, so a newer index for the same repository
  // and source replaces the older one.
  id.push_back('\0');
  id.append(source_id);
  return base::PathAppend(base::PathAppend(workspace_root, "cache/quick-index"),
                          format::Hex(format::HashBytes(id)) + ".json");
}

// ---- building

namespace {

bool PathRecordLess(const QuickIndexPathRecord& a,
                    const QuickIndexPathRecord& b) {
  // Orders by entry key, the order that ValidateQuickIndexShape demands on reading. When a path
  // yields no key, plain byte order of the paths decides, so that the comparison still has an
  // answer.
  auto ka = metadata::NewEntryKey(a.path, a.kind);
  auto kb = metadata::NewEntryKey(b.path, b.kind);
  if (!ka || !kb) return a.path < b.path;
  return metadata::CompareEntryKeysV1(*ka, *kb) < 0;
}

}  // namespace

QuickRevisionIndex BuildQuickRevisionIndexFromRecords(
    std::string_view repo_id, std::string_view source_id,
    std::string_view revision_id, std::span<const uint8_t> object_id_key,
    const blobstore::ObjectRef& manifest_ref,
    std::vector<QuickIndexPathRecord> path_records,
    std::vector<QuickIndexDataChunk> data_chunks,
    std::vector<QuickIndexObjectRef> data_refs) {
  // Takes the three lists by value and moves them in, so a caller that is done with them pays for
  // no copy. The checksum stays unset here; WriteQuickRevisionIndexFile computes it while writing.
  QuickRevisionIndex idx;
  idx.format_version = 1;
  idx.repo_id = std::string(repo_id);
  idx.source_id = std::string(source_id);
  idx.revision_id = std::string(revision_id);
  idx.manifest_id = format::Hex(manifest_ref.id);
  idx.manifest_hash = format::Hex(manifest_ref.hash);
  idx.object_key_fingerprint = QuickIndexObjectKeyFingerprint(object_id_key);
  // JSON text cannot carry a path that is not valid UTF-8 byte for byte. Such records are left
  // out, and a later lookup of that path simply finds nothing.
  std::erase_if(path_records, [](const QuickIndexPathRecord& r) {
    return !base::utf8::ValidString(r.path);
  });
  idx.path_records = std::move(path_records);
  idx.data_chunks = std::move(data_chunks);
  idx.data_refs = std::move(data_refs);
  // A run collects its records in walk order, which is already the path
  // order: checking that costs one comparison a record, sorting many.
  if (!std::is_sorted(idx.path_records.begin(), idx.path_records.end(),
                      PathRecordLess)) {
    std::stable_sort(idx.path_records.begin(), idx.path_records.end(),
                     PathRecordLess);
  }
  // Ordered by offset, with the chunk ID breaking ties, so that the encoding does not depend on
  // the order in which chunks with distinct IDs were collected.
  std::stable_sort(
      idx.data_chunks.begin(), idx.data_chunks.end(),
      [](const QuickIndexDataChunk& a, const QuickIndexDataChunk& b) {
        if (a.offset != b.offset) return a.offset < b.offset;
        return a.chunk_id.Text() < b.chunk_id.Text();
      });
  // The references get the same treatment, by kind and then by ID, which keeps the references of
  // one kind together.
  std::stable_sort(
      idx.data_refs.begin(), idx.data_refs.end(),
      [](const QuickIndexObjectRef& a, const QuickIndexObjectRef& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.id.Text() < b.id.Text();
      });
  (void)idx.RebuildRuntimeMaps();
  // The outcome of the map build is not passed on. If it failed, maps_built_ stays false and
  // ChunksForEntry tries again, answering nullopt when that fails too.
  return idx;
}

// ---- lookup maps

namespace {

// Whether QuickPathRecordEntry converts the record (every hex field that
// it parses parses), without building the entry.
bool RecordConverts(const QuickIndexPathRecord& r) {
  if (!r.content_hash.empty() && !r.content_hash.Parse()) return false;
  for (const auto& q : r.extents) {
    if (!q.data_chunk_id.Parse() || !q.data_chunk_hash.Parse()) return false;
  }
  return true;
}

}  // namespace

namespace {

uint64_t HashKey(std::string_view key) {
  return std::hash<std::string_view>()(key);
}
// Hashes the raw ID bytes through the text overload, so the same ID gives the same hash when the
// maps are filled and when they are searched.
uint64_t HashKey(const format::ChunkID& id) {
  return HashKey(std::string_view(
      reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

// Empty slots for `n` keys: a power of two at least twice `n`.
void ResetSlots(std::vector<uint32_t>* slots, size_t n) {
  // Sized so that at least half the slots stay empty, which is what ends the search loop in Probe.
  // For 100 keys, 200 is rounded up to 256 slots; for none, the minimum of 16 applies.
  slots->assign(std::bit_ceil(std::max<size_t>(2 * n, 16)), 0);
}

// The slot of the record that `same` accepts, or the empty slot where it
// would go.
template <typename Same>
uint32_t* Probe(std::vector<uint32_t>& slots, uint64_t hash, Same&& same) {
  // Works as a modulo because the slot count is a power of two: with 256 slots the mask is 255,
  // and a search that starts at slot 255 goes on at slot 0.
  const size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    // A slot holds a record's position plus one, so zero can mean empty and position 0 is stored
    // as 1. Callers of the predicate get the position itself.
    if (slots[i] == 0 || same(slots[i] - 1)) return &slots[i];
  }
}
template <typename Same>
const uint32_t* Probe(const std::vector<uint32_t>& slots, uint64_t hash,
                      Same&& same) {
  // Slots are empty before the first build. The mask would wrap around for them, so a lookup ends
  // here with nothing found.
  if (slots.empty()) return nullptr;
  // The cast lets both overloads share one loop. Nothing is written through it, and the result
  // goes back as a pointer to const.
  return Probe(const_cast<std::vector<uint32_t>&>(slots), hash,
               std::forward<Same>(same));
}

// Text that does not parse equals no ID, so the comparison is false rather than an error.
bool SameChunkID(const HexText& text, const format::ChunkID& id) {
  auto parsed = text.Parse();
  return parsed && parsed->bytes == id.bytes;
}

}  // namespace

bool QuickRevisionIndex::RebuildRuntimeMaps() {
  // Cleared first and set again on the last line, so each early return below leaves the index
  // marked as having no usable maps.
  maps_built_ = false;
  entry_count_ = 0;
  entry_slots_.clear();
  chunk_slots_.clear();
  ref_slots_.clear();
  // Positions are kept in 32 bits (plus one for the empty slot).
  constexpr size_t kMaxRecords = std::numeric_limits<uint32_t>::max() - 1;
  // Beyond this size a position plus one would no longer fit into a 32-bit slot and would come
  // back as another record.
  if (path_records.size() > kMaxRecords || data_chunks.size() > kMaxRecords ||
      data_refs.size() > kMaxRecords) {
    return false;
  }
  // The maps store positions rather than pointers, so they stay right when the whole index is
  // moved. Adding, removing or reordering records afterwards makes them stale and calls for
  // another rebuild.
  ResetSlots(&entry_slots_, path_records.size());
  for (size_t i = 0; i < path_records.size(); ++i) {
    // The conversion is checked here and redone on lookup: keeping only a
    // position in the records holds memory to one copy of each entry.
    if (!RecordConverts(path_records[i])) return false;
    const std::string& path = path_records[i].path;
    uint32_t* slot = Probe(entry_slots_, HashKey(path), [&](uint32_t at) {
      return path_records[at].path == path;
    });
    if (*slot != 0) return false;  // a repeated path
    *slot = uint32_t(i + 1);
  }
  entry_count_ = path_records.size();
  // Chunks are keyed by their chunk ID, the value that extents refer to, and not by the object ID
  // held in the id field.
  ResetSlots(&chunk_slots_, data_chunks.size());
  for (size_t i = 0; i < data_chunks.size(); ++i) {
    const auto& c = data_chunks[i];
    auto chunk_id = c.chunk_id.Parse();
    // All three hashes are checked although the map needs just one: ChunksForEntry later
    // dereferences the parsed values without testing them.
    if (!c.id.Parse() || !chunk_id || !c.hash.Parse()) return false;
    const auto id = format::As<format::ChunkID>(*chunk_id);
    uint32_t* slot = Probe(chunk_slots_, HashKey(id), [&](uint32_t at) {
      return SameChunkID(data_chunks[at].chunk_id, id);
    });
    // Two chunks with one ID would make a lookup ambiguous, so the build fails instead of picking
    // one.
    if (*slot != 0) return false;
    *slot = uint32_t(i + 1);
  }
  ResetSlots(&ref_slots_, data_refs.size());
  for (size_t i = 0; i < data_refs.size(); ++i) {
    const auto& r = data_refs[i];
    // References of other kinds are passed over: they get no slot and FindRef cannot return them.
    // Their hashes are not looked at here, though ValidateQuickIndexShape does check them.
    if (r.kind != blobstore::kKindData) continue;
    auto parsed = r.id.Parse();
    if (!parsed || !r.hash.Parse()) return false;
    const auto id = format::As<format::ChunkID>(*parsed);
    uint32_t* slot = Probe(ref_slots_, HashKey(id), [&](uint32_t at) {
      return SameChunkID(data_refs[at].id, id);
    });
    if (*slot != 0) return false;
    *slot = uint32_t(i + 1);
  }
  // Every entry's chunks resolve as ChunksForEntry resolves them: each
  // chunk at its first use, with its hash matching and a "data" reference.
  // A few extents are compared in a list, many through a set.
  std::vector<format::ChunkID> seen_few;
  std::unordered_set<format::ChunkID> seen_many;
  for (const auto& rec : path_records) {
    // With 32 extents or fewer, scanning a short vector avoids the allocations of a hash set; from
    // 33 on the set keeps the work from growing with the square of the count.
    const bool many = rec.extents.size() > 32;
    seen_few.clear();
    seen_many.clear();
    for (const auto& x : rec.extents) {
      // The unchecked dereference holds because RecordConverts has already parsed both hashes of
      // each extent in the first loop.
      const auto id = format::As<format::ChunkID>(*x.data_chunk_id.Parse());
      if (many ? seen_many.contains(id)
               : std::find(seen_few.begin(), seen_few.end(), id) !=
                     seen_few.end()) {
        continue;
      }
      // FindChunk and FindRef look at the slots alone, which are complete by now, so they can be
      // used even though maps_built_ is still false.
      const QuickIndexDataChunk* c = FindChunk(id);
      // An extent with no chunk, with a hash that differs from the chunk's, or with no data
      // reference fails the whole index, not just its path.
      if (c == nullptr ||
          c->hash.Parse()->bytes != x.data_chunk_hash.Parse()->bytes ||
          FindRef(id) == nullptr) {
        return false;
      }
      if (many) {
        seen_many.insert(id);
      } else {
        seen_few.push_back(id);
      }
    }
  }
  maps_built_ = true;
  return true;
}

const QuickIndexPathRecord* QuickRevisionIndex::FindPath(
    std::string_view path) const {
  // Does not consult maps_built_: before a build the slots are empty and nothing is found. The
  // returned pointer leads into path_records and lasts as long as that vector is left unchanged.
  const uint32_t* slot = Probe(entry_slots_, HashKey(path), [&](uint32_t at) {
    return path_records[at].path == path;
  });
  return slot == nullptr || *slot == 0 ? nullptr : &path_records[*slot - 1];
}

const QuickIndexDataChunk* QuickRevisionIndex::FindChunk(
    const format::ChunkID& id) const {
  const uint32_t* slot = Probe(chunk_slots_, HashKey(id), [&](uint32_t at) {
    return SameChunkID(data_chunks[at].chunk_id, id);
  });
  return slot == nullptr || *slot == 0 ? nullptr : &data_chunks[*slot - 1];
}

const QuickIndexObjectRef* QuickRevisionIndex::FindRef(
    const format::ChunkID& id) const {
  const uint32_t* slot = Probe(ref_slots_, HashKey(id), [&](uint32_t at) {
    return SameChunkID(data_refs[at].id, id);
  });
  return slot == nullptr || *slot == 0 ? nullptr : &data_refs[*slot - 1];
}

std::optional<metadata::Entry> QuickRevisionIndex::Entry(
    std::string_view path) const {
  // Converts the record anew on each call and hands out an independent entry. A path without a
  // record and a record that does not convert both give nullopt.
  const QuickIndexPathRecord* r = FindPath(path);
  if (r == nullptr) return std::nullopt;
  return QuickPathRecordEntry(*r);
}

std::optional<QuickIndexEntryChunks> QuickRevisionIndex::ChunksForEntry(
    const metadata::Entry& entry) {
  // Builds the maps on first use if they are not there, which is why this lookup is not const
  // while the others are.
  if (!maps_built_ && !RebuildRuntimeMaps()) return std::nullopt;
  QuickIndexEntryChunks out;
  // Collects each chunk once, in the order of first use. The entry comes from the caller and need
  // not match the index, so a chunk that is unknown, has another hash or lacks a reference gives
  // nullopt for the entire entry, never a partial list.
  for (const auto& x : entry.extents) {
    // The result's reference map doubles as the record of chunks already handled, so a chunk
    // shared by several extents is resolved at its first one.
    if (out.refs.contains(x.data_chunk_id)) continue;
    const QuickIndexDataChunk* c = FindChunk(x.data_chunk_id);
    if (c == nullptr) return std::nullopt;
    datastream::DataChunk d;
    // These parses cannot fail once the maps are built, since RebuildRuntimeMaps refuses an index
    // with a hash that does not parse.
    d.id = format::As<format::ObjectID>(*c->id.Parse());
    d.chunk_id = format::As<format::ChunkID>(*c->chunk_id.Parse());
    d.hash = *c->hash.Parse();
    d.plain_size = c->plain_size;
    d.offset = c->offset;
    // The same chunk ID with another content hash means the index and the entry speak of different
    // data, so nothing of the entry is reused.
    if (d.hash != x.data_chunk_hash) return std::nullopt;
    const QuickIndexObjectRef* r = FindRef(x.data_chunk_id);
    if (r == nullptr) return std::nullopt;
    out.refs[x.data_chunk_id] =
        blobstore::ObjectRef{std::string(blobstore::kKindData),
                             format::As<format::ObjectID>(*r->id.Parse()),
                             *r->hash.Parse(), r->size};
    out.chunks.push_back(std::move(d));
  }
  return out;
}

// ---- encoding

namespace {

void WriteHexField(base::JsonWriter& w, std::string_view key,
                   const HexText& h) {
  w.Key(key);
  w.String(h.Text());
}

// The key order and number forms here are part of the file format, because the checksum covers the
// bytes. CanonicalIndexReader::PathRecord and Extent spell out the same keys in the same order; if
// they drift apart, files still load, but through the slower general parser.
void WritePathRecord(base::JsonWriter& w, const QuickIndexPathRecord& r) {
  w.BeginObject();
  w.Field("path", r.path);
  w.Key("kind");
  w.Uint(r.kind);
  w.Key("flags");
  w.Uint(r.flags);
  w.Key("mode");
  w.Uint(r.mode);
  w.Key("uid");
  w.Uint(r.uid);
  w.Key("gid");
  w.Uint(r.gid);
  w.Key("attrFlags");
  w.Uint(r.attr_flags);
  w.Key("mtime");
  w.Int(r.mtime);
  w.Key("size");
  w.Uint(r.size);
  w.Key("backupState");
  w.Uint(r.backup_state);
  w.Key("warningKind");
  w.Uint(r.warning_kind);
  WriteHexField(w, "contentHash", r.content_hash);
  // Written as [] when empty, unlike the three top-level lists, which become null. The canonical
  // reader passes false for null_empty here to match.
  w.Key("extents");
  w.BeginArray();
  for (const auto& x : r.extents) {
    w.BeginObject();
    w.Key("fileOffset");
    w.Uint(x.file_offset);
    w.Key("plainLength");
    w.Uint(x.plain_length);
    WriteHexField(w, "dataChunkID", x.data_chunk_id);
    WriteHexField(w, "dataChunkHash", x.data_chunk_hash);
    w.Key("chunkPlainOffset");
    w.Uint(x.chunk_plain_offset);
    w.Key("chunkCipherOffset");
    w.Uint(x.chunk_cipher_offset);
    w.Key("darePackageIndex");
    w.Uint(x.dare_package_index);
    w.Key("darePackageOffset");
    w.Uint(x.dare_package_offset);
    w.EndObject();
  }
  w.EndArray();
  w.Key("extraTLVs");
  w.BeginArray();
  for (const auto& t : r.extra_tlvs) {
    w.BeginObject();
    w.Key("type");
    w.Uint(t.type);
    w.Key("value");
    // An empty value is written as null, so the canonical reader accepts null here and refuses an
    // empty string.
    if (t.value.empty()) {
      w.Null();
    } else {
      w.Bytes(t.value);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

namespace {

// The record's encoding up to and including the checksum's key
// (`...,"checksum":`), handed to `out` piece by piece; the rest is the
// checksum's string, `}` and a line feed.
base::Error EncodeUpToChecksum(
    const QuickRevisionIndex& idx,
    const std::function<base::Error(std::string_view)>& out) {
  std::string buf;
  base::JsonWriter w(&buf);
  // Hands the text written so far on; the writer only appends, so the
  // buffer can be emptied between pieces.
  auto flush = [&](bool force) -> base::Error {
    // Pieces are passed on once 256 KiB have gathered, so memory stays near that size plus one
    // record however long the lists are. A forced call passes on whatever is left.
    if (!force && buf.size() < (256 << 10)) return {};
    // The writer's own error is looked at before the piece goes out, so text from a failed
    // encoding is not handed to the sink.
    if (base::Error err = w.error()) return err;
    base::Error err = out(buf);
    buf.clear();
    return err;
  };
  w.BeginObject();
  w.Key("formatVersion");
  w.Int(idx.format_version);
  w.Field("repoID", idx.repo_id);
  w.Field("sourceID", idx.source_id);
  w.Field("revisionID", idx.revision_id);
  w.Field("manifestID", idx.manifest_id);
  w.Field("manifestHash", idx.manifest_hash);
  w.Field("objectKeyFingerprint", idx.object_key_fingerprint);
  w.Key("pathRecords");
  // An empty list is null, not []. A change here would alter the checksum of indexes with an empty
  // list and must be matched in the canonical reader.
  if (idx.path_records.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : idx.path_records) {
      WritePathRecord(w, r);
      if (base::Error err = flush(false)) return err;
    }
    w.EndArray();
  }
  w.Key("dataChunks");
  if (idx.data_chunks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : idx.data_chunks) {
      w.BeginObject();
      WriteHexField(w, "id", c.id);
      WriteHexField(w, "chunkID", c.chunk_id);
      WriteHexField(w, "hash", c.hash);
      w.Key("plainSize");
      w.Uint(c.plain_size);
      w.Key("offset");
      w.Uint(c.offset);
      w.EndObject();
      if (base::Error err = flush(false)) return err;
    }
    w.EndArray();
  }
  w.Key("dataRefs");
  if (idx.data_refs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : idx.data_refs) {
      w.BeginObject();
      w.Field("kind", r.kind);
      WriteHexField(w, "id", r.id);
      WriteHexField(w, "hash", r.hash);
      w.Key("size");
      w.Uint(r.size);
      w.EndObject();
      if (base::Error err = flush(false)) return err;
    }
    w.EndArray();
  }
  // The checksum comes last, so everything it covers before its own value can be hashed in one
  // pass while it is written.
  w.Key("checksum");
  return flush(true);
}

}  // namespace

// Writes the checksum given as argument and ignores idx.checksum, which lets one encoding serve
// both for hashing, with an empty text, and for output.
base::Error EncodeQuickRevisionIndex(
    const QuickRevisionIndex& idx, std::string_view checksum,
    const std::function<base::Error(std::string_view)>& out) {
  if (base::Error err = EncodeUpToChecksum(idx, out)) return err;
  std::string tail;
  base::AppendJsonString(&tail, checksum);
  tail.append("}\n");
  return out(tail);
}

base::Result<std::string> QuickRevisionIndexChecksum(
    const QuickRevisionIndex& idx) {
  // Hashes the record as encoded with an empty checksum, piece by piece, so the text is never held
  // whole. The result does not depend on idx.checksum, which lets Verify compare the two.
  format::Hasher h;
  base::Error err = EncodeQuickRevisionIndex(
      idx, "", [&](std::string_view piece) -> base::Error {
        h.Update(piece);
        return {};
      });
  if (err) return base::Fail(err);
  return format::Hex(h.Sum());
}

base::Error WriteQuickRevisionIndexFile(const std::string& path,
                                        const QuickRevisionIndex& idx,
                                        base::Env* env) {
  const std::string dir = base::PathDir(path);
  // Private: the index lists every path of the source.
  if (base::Error err = base::MkdirAll(*env, dir, 0700, /*durable=*/true)) {
    return err;
  }
  // The temporary file is made in the target's own directory, so the rename below stays within one
  // file system and swaps the old index for the new one in a single step.
  auto tmp = base::CreateTempFile(*env, dir, ".quick-index-*.tmp", 0600);
  if (!tmp) return tmp.error();
  // The temporary name goes on every exit path before the rename.
  base::ScopeExit remove_tmp([&] {
    base::IgnoreError(tmp->file->Close());
    base::IgnoreError(env->Remove(tmp->path));
  });
  // The checksum covers the record encoded with an empty checksum; the
  // file holds it encoded with the checksum. Both encodings are the same
  // up to the checksum's value, so one pass writes the file and hashes it.
  format::Hasher h;
  base::Error err = EncodeUpToChecksum(idx, [&](std::string_view piece) {
    h.Update(piece);
    return tmp->file->Append(piece);
  });
  if (err) return err;
  // Here the two encodings part: the hash sees an empty string and the closing bytes, while the
  // file gets the digest in its place. These bytes must equal what EncodeQuickRevisionIndex
  // appends for an empty checksum, or no file would verify.
  h.Update(std::string_view("\"\"}\n"));
  const std::string sum = format::Hex(h.Sum());
  if (base::Error e = tmp->file->Append("\"" + sum + "\"}\n")) return e;
  // The contents go to disk before the rename, so that after a crash the final name does not point
  // at an index that was only partly stored.
  if (base::Error e = tmp->file->Sync()) return e;
  if (base::Error e = tmp->file->Close()) return e;
  if (base::Error e = env->Rename(tmp->path, path)) return e;
  // After the rename the temporary name no longer exists, so the cleanup is called off.
  remove_tmp.Dismiss();
  // The rename itself is an entry in the directory and lasts through a crash only once the
  // directory has been synced.
  return env->SyncDir(dir);
}

// ---- decoding

namespace {

// Events of one JSON document bound straight into the record: the fields of
// each object are known, anything else is refused, integers must fit.
class IndexSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit IndexSax(QuickRevisionIndex* idx) : idx_(idx) {}

  std::string error;

  // Null is passed on like a value: fields keep what they have and lists become empty. In place of
  // a record or of the whole document it is an error.
  bool null() override { return Scalar(Value::kNull, 0, 0, {}); }
  // No field of the index is a boolean, so one is refused wherever it turns up.
  bool boolean(bool) override { return TypeError("bool"); }
  // The JSON library reports negative integers here and the others through number_unsigned; SetInt
  // brings the two together.
  bool number_integer(number_integer_t v) override {
    return Scalar(Value::kInt, v, 0, {});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Scalar(Value::kUint, 0, v, {});
  }
  // A number with a fraction or exponent is refused even when its value is whole, such as 1.0.
  bool number_float(number_float_t, const string_t& s) override {
    return Fail("json: cannot unmarshal number " + s +
                " into an integer field");
  }
  bool string(string_t& s) override { return Scalar(Value::kString, 0, 0, s); }
  bool binary(binary_t&) override { return TypeError("binary"); }

  // Appends an empty record to the list being read and lets later events fill it through back().
  // That works because records are finished strictly one after another.
  bool start_object(std::size_t) override {
    switch (Top()) {
      case Ctx::kNone:
        return Push(Ctx::kTop);
      case Ctx::kPathRecords:
        idx_->path_records.emplace_back();
        return Push(Ctx::kPathRecord);
      case Ctx::kExtents:
        idx_->path_records.back().extents.emplace_back();
        return Push(Ctx::kExtent);
      case Ctx::kTLVs:
        idx_->path_records.back().extra_tlvs.emplace_back();
        return Push(Ctx::kTLV);
      case Ctx::kDataChunks:
        idx_->data_chunks.emplace_back();
        return Push(Ctx::kDataChunk);
      case Ctx::kDataRefs:
        idx_->data_refs.emplace_back();
        return Push(Ctx::kDataRef);
      // An object is not allowed as the value of a field, nor directly inside a list context not
      // named above.
      default:
        return TypeError("object");
    }
  }
  bool key(string_t& k) override {
    key_ = k;
    // Refusing unknown keys here, before their value arrives, is what lets Scalar take the last
    // remaining key of an object without testing for it.
    if (!KnownKey(Top(), key_)) {
      return Fail("json: unknown field \"" + key_ + "\"");
    }
    return true;
  }
  bool end_object() override { return Pop(); }
  bool start_array(std::size_t) override {
    const Ctx top = Top();
    if (top == Ctx::kTop) {
      if (key_ == "pathRecords") {
        // If a key occurs twice in the document, the second list replaces the first instead of
        // being added to it.
        idx_->path_records.clear();
        return Push(Ctx::kPathRecords);
      }
      if (key_ == "dataChunks") {
        idx_->data_chunks.clear();
        return Push(Ctx::kDataChunks);
      }
      if (key_ == "dataRefs") {
        idx_->data_refs.clear();
        return Push(Ctx::kDataRefs);
      }
    } else if (top == Ctx::kPathRecord) {
      if (key_ == "extents") {
        idx_->path_records.back().extents.clear();
        return Push(Ctx::kExtents);
      }
      if (key_ == "extraTLVs") {
        idx_->path_records.back().extra_tlvs.clear();
        return Push(Ctx::kTLVs);
      }
    }
    return TypeError("array");
  }
  bool end_array() override { return Pop(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The first message is kept, as it names the field that caused the failure.
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // Where the parser stands: each list has one context for the array and one for its records. Top,
  // Push and Pop keep these on a stack, so closing an extent leads back to its list and from there
  // to its path record.
  enum class Ctx : uint8_t {
    kNone,
    kTop,
    kPathRecords,
    kPathRecord,
    kExtents,
    kExtent,
    kTLVs,
    kTLV,
    kDataChunks,
    kDataChunk,
    kDataRefs,
    kDataRef,
  };
  enum class Value : uint8_t { kNull, kInt, kUint, kString };

  Ctx Top() const { return stack_.empty() ? Ctx::kNone : stack_.back(); }
  bool Push(Ctx c) {
    stack_.push_back(c);
    // The key belongs to the object just left or entered. Clearing it keeps an error inside the
    // new container from naming the outer field.
    key_.clear();
    return true;
  }
  bool Pop() {
    stack_.pop_back();
    key_.clear();
    return true;
  }
  bool Fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool TypeError(std::string_view what) {
    return Fail("json: cannot unmarshal " + std::string(what) +
                " into field \"" + key_ + "\"");
  }

  static bool KnownKey(Ctx c, std::string_view k) {
    static const std::set<std::string_view> top = {"formatVersion",
                                                   "repoID",
                                                   "sourceID",
                                                   "revisionID",
                                                   "manifestID",
                                                   "manifestHash",
                                                   "objectKeyFingerprint",
                                                   "pathRecords",
                                                   "dataChunks",
                                                   "dataRefs",
                                                   "checksum"};
    static const std::set<std::string_view> rec = {
        "path",        "kind",        "flags",   "mode",     "uid",
        "gid",         "attrFlags",   "mtime",   "size",     "backupState",
        "warningKind", "contentHash", "extents", "extraTLVs"};
    static const std::set<std::string_view> ext = {
        "fileOffset",       "plainLength",      "dataChunkID",
        "dataChunkHash",    "chunkPlainOffset", "chunkCipherOffset",
        "darePackageIndex", "darePackageOffset"};
    static const std::set<std::string_view> tlv = {"type", "value"};
    static const std::set<std::string_view> chunk = {"id", "chunkID", "hash",
                                                     "plainSize", "offset"};
    static const std::set<std::string_view> ref = {"kind", "id", "hash",
                                                   "size"};
    switch (c) {
      case Ctx::kTop:
        return top.contains(k);
      case Ctx::kPathRecord:
        return rec.contains(k);
      case Ctx::kExtent:
        return ext.contains(k);
      case Ctx::kTLV:
        return tlv.contains(k);
      case Ctx::kDataChunk:
        return chunk.contains(k);
      case Ctx::kDataRef:
        return ref.contains(k);
      default:
        return false;
    }
  }

  // An integer into a field of `max`; false with an error otherwise. null
  // leaves the field as it is.
  template <typename T>
  bool SetInt(T* field, Value v, int64_t i, uint64_t u) {
    if (v == Value::kNull) return true;
    if (v == Value::kString) return TypeError("string");
    // A signed field takes either kind of event: formatVersion 1 arrives as unsigned and is
    // compared with the type's maximum, a negative mtime arrives as signed and is compared with
    // both ends.
    if constexpr (std::is_signed_v<T>) {
      if (v == Value::kUint) {
        if (u > uint64_t(std::numeric_limits<T>::max())) return Range();
        *field = T(u);
      } else {
        if (i < int64_t(std::numeric_limits<T>::min()) ||
            i > int64_t(std::numeric_limits<T>::max())) {
          return Range();
        }
        *field = T(i);
      }
    } else {
      // For an unsigned field a negative value is out of range, so a size of -1 fails here before
      // the conversion could turn it into a huge number.
      if (v == Value::kInt) {
        if (i < 0) return Range();
        u = uint64_t(i);
      }
      if (u > uint64_t(std::numeric_limits<T>::max())) return Range();
      *field = T(u);
    }
    return true;
  }
  bool Range() {
    return Fail("json: number out of range for field \"" + key_ + "\"");
  }
  bool SetString(std::string* field, Value v, std::string& s) {
    if (v == Value::kNull) return true;
    if (v != Value::kString) return TypeError("number");
    *field = std::move(s);
    return true;
  }
  bool SetHex(HexText* field, Value v, std::string& s) {
    if (v == Value::kNull) return true;
    if (v != Value::kString) return TypeError("number");
    *field = HexText::FromText(s);
    return true;
  }

  // Sends one scalar to the field named by the current context and key. The text comes by value,
  // so SetString can move it into the record.
  bool Scalar(Value v, int64_t i, uint64_t u, std::string s) {
    const std::string& k = key_;
    switch (Top()) {
      case Ctx::kTop:
        if (k == "formatVersion") return SetInt(&idx_->format_version, v, i, u);
        if (k == "repoID") return SetString(&idx_->repo_id, v, s);
        if (k == "sourceID") return SetString(&idx_->source_id, v, s);
        if (k == "revisionID") return SetString(&idx_->revision_id, v, s);
        if (k == "manifestID") return SetString(&idx_->manifest_id, v, s);
        if (k == "manifestHash") return SetString(&idx_->manifest_hash, v, s);
        if (k == "objectKeyFingerprint") {
          return SetString(&idx_->object_key_fingerprint, v, s);
        }
        if (k == "checksum") return SetString(&idx_->checksum, v, s);
        if (v == Value::kNull) {  // an absent list
          if (k == "pathRecords") idx_->path_records.clear();
          if (k == "dataChunks") idx_->data_chunks.clear();
          if (k == "dataRefs") idx_->data_refs.clear();
          return true;
        }
        // Only the three list keys get this far, since key() has refused unknown ones: a list was
        // expected and a string or number came.
        return TypeError(v == Value::kString ? "string" : "number");
      case Ctx::kPathRecord: {
        auto& r = idx_->path_records.back();
        if (k == "path") return SetString(&r.path, v, s);
        if (k == "kind") return SetInt(&r.kind, v, i, u);
        if (k == "flags") return SetInt(&r.flags, v, i, u);
        if (k == "mode") return SetInt(&r.mode, v, i, u);
        if (k == "uid") return SetInt(&r.uid, v, i, u);
        if (k == "gid") return SetInt(&r.gid, v, i, u);
        if (k == "attrFlags") return SetInt(&r.attr_flags, v, i, u);
        if (k == "mtime") return SetInt(&r.mtime, v, i, u);
        if (k == "size") return SetInt(&r.size, v, i, u);
        if (k == "backupState") return SetInt(&r.backup_state, v, i, u);
        if (k == "warningKind") return SetInt(&r.warning_kind, v, i, u);
        if (k == "contentHash") return SetHex(&r.content_hash, v, s);
        if (v == Value::kNull) {
          if (k == "extents") r.extents.clear();
          if (k == "extraTLVs") r.extra_tlvs.clear();
          return true;
        }
        return TypeError(v == Value::kString ? "string" : "number");
      }
      case Ctx::kExtent: {
        auto& x = idx_->path_records.back().extents.back();
        if (k == "fileOffset") return SetInt(&x.file_offset, v, i, u);
        if (k == "plainLength") return SetInt(&x.plain_length, v, i, u);
        if (k == "dataChunkID") return SetHex(&x.data_chunk_id, v, s);
        if (k == "dataChunkHash") return SetHex(&x.data_chunk_hash, v, s);
        if (k == "chunkPlainOffset") {
          return SetInt(&x.chunk_plain_offset, v, i, u);
        }
        if (k == "chunkCipherOffset") {
          return SetInt(&x.chunk_cipher_offset, v, i, u);
        }
        if (k == "darePackageIndex") {
          return SetInt(&x.dare_package_index, v, i, u);
        }
        // The one key left for an extent is darePackageOffset.
        return SetInt(&x.dare_package_offset, v, i, u);
      }
      case Ctx::kTLV: {
        auto& t = idx_->path_records.back().extra_tlvs.back();
        if (k == "type") return SetInt(&t.type, v, i, u);
        // The key must be value from here on: null stands for no bytes, and a string holds them in
        // Base64.
        if (v == Value::kNull) {
          t.value.clear();
          return true;
        }
        if (v != Value::kString) return TypeError("number");
        auto raw = base::Base64StdDecode(s);
        if (!raw) return Fail("json: " + raw.error().Message());
        t.value.assign(raw->begin(), raw->end());
        return true;
      }
      case Ctx::kDataChunk: {
        auto& c = idx_->data_chunks.back();
        if (k == "id") return SetHex(&c.id, v, s);
        if (k == "chunkID") return SetHex(&c.chunk_id, v, s);
        if (k == "hash") return SetHex(&c.hash, v, s);
        if (k == "plainSize") return SetInt(&c.plain_size, v, i, u);
        // The one key left for a data chunk is offset; in the same way, size is the one left for a
        // reference below.
        return SetInt(&c.offset, v, i, u);
      }
      case Ctx::kDataRef: {
        auto& r = idx_->data_refs.back();
        if (k == "kind") return SetString(&r.kind, v, s);
        if (k == "id") return SetHex(&r.id, v, s);
        if (k == "hash") return SetHex(&r.hash, v, s);
        return SetInt(&r.size, v, i, u);
      }
      case Ctx::kNone:
        // The whole document is a bare scalar, for example 5 or null.
        return Fail("json: cannot unmarshal a scalar into the quick index");
      default:
        // An array of records holding a scalar.
        return Fail("json: cannot unmarshal a scalar into a record list");
    }
  }

  QuickRevisionIndex* idx_;
  std::vector<Ctx> stack_;
  std::string key_;
};

// ---- the canonical fast path

// Nearly every index was written by EncodeQuickRevisionIndex, so its bytes
// are the record's own encoding. This reader accepts exactly that encoding
// (the writer's keys in its order, no white space, numbers and strings as
// the writer forms them) and hashes the bytes as it goes: for such a file
// they are the re-encoding that the checksum covers, so no second encoding
// pass is needed. Anything else, valid or not, makes it give up, and the
// general event parser reads the input from the start under all its rules:
// the fast path never decides an error or a value of its own.
class CanonicalIndexReader {
 public:
  // `fd` < 0: `bytes` is the whole input; otherwise the file is read in
  // 1 MiB windows.
  // `stop`, when given, ends the read at the next window once set (the
  // read then fails as a non-canonical input would).
  CanonicalIndexReader(int fd, std::string_view bytes,
                       const std::atomic<bool>* stop = nullptr)
      : fd_(fd), stop_(stop) {
    if (fd_ < 0) {
      p_ = bytes.data();
      end_ = p_ + bytes.size();
      total_ = bytes.size();
    } else {
      // Window and end start out equal, so the first read of a byte triggers the first refill.
      buf_.resize(1 << 20);
      p_ = end_ = buf_.data();
      struct stat st {};
      // If the size cannot be had, total_ stays 0; Reserve then does nothing and the lists grow in
      // the ordinary way.
      if (::fstat(fd_, &st) == 0 && st.st_size > 0)
        total_ = uint64_t(st.st_size);
    }
    window_ = p_;
    hash_from_ = p_;
  }

  // The index and the checksum of its re-encoding; nullopt when the input
  // is not the canonical encoding (or could not be read).
  std::optional<std::pair<QuickRevisionIndex, std::string>> Read() {
    // On failure the partly filled index is dropped here, so nothing read by this parser leaks
    // into the general one.
    QuickRevisionIndex idx;
    if (!Top(&idx)) return std::nullopt;
    return std::make_pair(std::move(idx), format::Hex(hasher_.Sum()));
  }

 private:
  // Hashes what was consumed since the last call, while hashing.
  void FlushHash() {
    // Consumed bytes are hashed in runs, not one by one. With hashing_ off the start still moves
    // along, so bytes skipped that way are not hashed later.
    if (hashing_ && p_ > hash_from_) {
      hasher_.Update(std::string_view(hash_from_, size_t(p_ - hash_from_)));
    }
    hash_from_ = p_;
  }
  bool Refill() {
    // Must come before the read, which overwrites the buffer with the next window and would take
    // unhashed bytes with it. Callers refill only when each byte in view is consumed, so no unread
    // byte is lost either.
    FlushHash();
    // Input from memory is one single window, so its end is the end of the input.
    if (fd_ < 0) return false;
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      return false;
    }
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    // End of file and a read error look the same to callers: both end the fast path.
    if (n <= 0) return false;
    // Adds the length of the window just finished: after a first full window of 1048576 bytes, the
    // next one starts at offset 1048576.
    window_start_ += uint64_t(end_ - window_);
    p_ = hash_from_ = window_ = buf_.data();
    end_ = p_ + n;
    return true;
  }
  // Bytes of the input consumed so far.
  uint64_t Consumed() const { return window_start_ + uint64_t(p_ - window_); }
  // Room for the rest of a list, estimated from its first records and the
  // bytes left in the input, so that a large list is allocated about once
  // instead of grown by doubling and moving. The estimate may run high
  // (later lists share the bytes left): room never written is never
  // touched, so it costs address space, not memory.
  template <typename T>
  void Reserve(std::vector<T>* v) {
    constexpr size_t kSample = 1024;
    // Called before each append, so an empty list means its first record is about to be read, and
    // the offset here marks where the list begins.
    if (v->empty()) {
      list_start_ = Consumed();
      return;
    }
    // Acts exactly once, at 1024 records. With 100000000 bytes in all, a list start at 1000 and a
    // position of 513000, a record takes 500 bytes; the 99487000 bytes left hold 198974 more, and
    // an eighth plus 16 on top gives room for 224885.
    if (v->size() != kSample || total_ == 0) return;
    const uint64_t at = Consumed();
    // The floor of 16 bytes a record also rules out a division by zero below.
    const uint64_t per = std::max<uint64_t>((at - list_start_) / kSample, 16);
    const uint64_t left = total_ > at ? total_ - at : 0;
    const uint64_t more = left / per;
    v->reserve(v->size() + size_t(more + more / 8 + 16));
  }
  bool Next(char* c) {
    if (p_ == end_ && !Refill()) return false;
    *c = *p_++;
    return true;
  }
  bool Peek(char* c) {
    if (p_ == end_ && !Refill()) return false;
    *c = *p_;
    return true;
  }
  bool Lit(std::string_view lit) {
    // The quick case, with the whole text in view. Near the end of a window the loop below
    // compares byte by byte and refills in between. A mismatch may leave some bytes consumed,
    // which does no harm because any failure abandons this reader.
    if (size_t(end_ - p_) >= lit.size()) {
      if (std::memcmp(p_, lit.data(), lit.size()) != 0) return false;
      p_ += lit.size();
      return true;
    }
    for (char want : lit) {
      char c;
      if (!Next(&c) || c != want) return false;
    }
    return true;
  }

  // An unsigned integer as the writer writes it ("0", or digits without a
  // leading zero) of at most `max`.
  bool Digits(uint64_t max, uint64_t* out) {
    char c;
    if (!Next(&c) || c < '0' || c > '9') return false;
    uint64_t v = uint64_t(c - '0');
    if (v != 0) {
      while (Peek(&c) && c >= '0' && c <= '9') {
        const uint64_t d = uint64_t(c - '0');
        // Tests for overflow before multiplying. With a maximum of 255 and v at 25, the digit 5
        // passes, as (255 - 5) / 10 is 25, and the digit 6 does not, as (255 - 6) / 10 is 24.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
        // Peek has made sure that a byte is in view, so the pointer can be moved directly.
        ++p_;
      }
    } else if (Peek(&c) && c >= '0' && c <= '9') {
      // A zero followed by another digit has a leading zero, which the writer does not produce.
      return false;
    }
    if (v > max) return false;
    *out = v;
    return true;
  }
  template <typename T>
  bool Uint(T* field) {
    uint64_t v;
    if (!Digits(std::numeric_limits<T>::max(), &v)) return false;
    *field = T(v);
    return true;
  }
  bool Int(int64_t* field) {
    // The magnitude is read as unsigned because the smallest value has one that does not fit:
    // 9223372036854775808 is allowed after a minus sign only, and is mapped to the minimum
    // directly instead of being negated.
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    char c;
    if (!Peek(&c)) return false;
    uint64_t v;
    if (c != '-') {
      if (!Digits(kMax, &v)) return false;
      *field = int64_t(v);
      return true;
    }
    ++p_;
    // "-0" is written "0".
    if (!Digits(kMax + 1, &v) || v == 0) return false;
    *field = v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(v);
    return true;
  }

  // Four hex digits of a \u escape.
  bool Hex4(char32_t* out) {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c;
      if (!Next(&c)) return false;
      // The source text is recorded along with the decoded value, since StringBody compares it
      // with the writer's encoding at the end.
      raw_.push_back(c);
      int d = HexDigit(c);
      if (d < 0) return false;
      v = v << 4 | char32_t(d);
    }
    *out = v;
    return true;
  }
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // One escape after its backslash, decoded into `out` (its text into
  // raw_); false on anything the event parser would refuse.
  bool Escape(std::string* out) {
    // Being accepted here does not make an escape canonical. It only has to decode correctly;
    // StringBody then checks whether the writer would have written it that way.
    char c;
    if (!Next(&c)) return false;
    raw_.push_back(c);
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t r;
    if (!Hex4(&r)) return false;
    // The second half of a surrogate pair cannot stand first.
    if (r >= 0xDC00 && r <= 0xDFFF) return false;
    if (r >= 0xD800 && r <= 0xDBFF) {
      char32_t lo;
      if (!Lit("\\u")) return false;
      raw_.append("\\u");
      if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
    }
    base::utf8::AppendRune(*out, r);
    return true;
  }
  // A string as the writer writes it: bytes it copies as they are, the rest
  // escaped exactly as it escapes them.
  bool String(std::string* out) { return Lit("\"") && StringBody(out); }
  // The rest of a string after its opening quote.
  bool StringBody(std::string* out) {
    // Fills two texts at once: the decoded string in out and the undecoded source in raw_. A
    // string made of plain bytes alone is accepted as it stands; for others the two are compared
    // through a fresh encoding.
    out->clear();
    raw_.clear();
    bool plain = true;
    for (;;) {
      if (p_ == end_ && !Refill()) return false;
      const char* s = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\') break;
        // Bytes the writer copies in any case; the others (and escapes)
        // are checked by encoding the text again below.
        if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') {
          plain = false;
        }
        ++p_;
      }
      // The run is copied before the next refill, because that overwrites the buffer the run
      // points into.
      out->append(s, size_t(p_ - s));
      raw_.append(s, size_t(p_ - s));
      // The window ended within the string; the loop refills and goes on with the next run.
      if (p_ == end_) continue;
      const char c = *p_++;
      if (c == '"') break;
      raw_.push_back(c);
      plain = false;
      if (!Escape(out)) return false;
    }
    if (plain) return true;
    again_.clear();
    base::AppendJsonString(&again_, *out);
    return again_.size() == raw_.size() + 2 &&
           again_.compare(1, raw_.size(), raw_) == 0;
  }
  bool Hex(HexText* field) {
    // The usual form: 64 lowercase hex digits, read as their bytes.
    if (end_ - p_ >= 66 && p_[0] == '"' && p_[65] == '"') {
      std::array<uint8_t, 32> b;
      bool ok = true;
      // Digit pairs start after the opening quote: byte 0 comes from positions 1 and 2, byte 31
      // from 63 and 64. One bad digit ends the loop.
      for (size_t i = 0; i < 32 && ok; ++i) {
        const int hi = LowerHexDigit(p_[1 + 2 * i]);
        const int lo = LowerHexDigit(p_[2 + 2 * i]);
        ok = hi >= 0 && lo >= 0;
        b[i] = uint8_t(hi << 4 | lo);
      }
      if (ok) {
        *field = HexText::Of(std::span<const uint8_t, 32>(b));
        p_ += 66;
        return true;
      }
    }
    // Taken when the text is of another form or is cut by the window's end. The pointer has not
    // moved, so the string is read from its opening quote, and FromText yields the same inline
    // form for 64 lower-case digits.
    if (!String(&text_)) return false;
    *field = HexText::FromText(text_);
    return true;
  }
  static int LowerHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  // A JSON array that the writer writes as null when empty (`null_empty`)
  // or as [] (otherwise), each element read by `element`.
  template <typename F>
  bool Array(bool null_empty, F&& element) {
    // Each list has one empty form that counts as canonical: where null is expected, [] is
    // refused, and the other way round. Otherwise the re-encoding would differ from the bytes
    // hashed.
    char c;
    if (!Peek(&c)) return false;
    if (c == 'n') return null_empty && Lit("null");
    if (!Lit("[")) return false;
    if (Peek(&c) && c == ']') {
      ++p_;
      return !null_empty;
    }
    // A comma must be followed by another element, so a trailing comma fails in element().
    for (;;) {
      if (!element()) return false;
      if (!Next(&c)) return false;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool Extent(QuickIndexExtent* x) {
    // A chain of fixed texts and values in the writer's order. The first mismatch stops it, and
    // the record stays half filled, which is fine since the whole index is then dropped.
    return Lit("{\"fileOffset\":") && Uint(&x->file_offset) &&
           Lit(",\"plainLength\":") && Uint(&x->plain_length) &&
           Lit(",\"dataChunkID\":") && Hex(&x->data_chunk_id) &&
           Lit(",\"dataChunkHash\":") && Hex(&x->data_chunk_hash) &&
           Lit(",\"chunkPlainOffset\":") && Uint(&x->chunk_plain_offset) &&
           Lit(",\"chunkCipherOffset\":") && Uint(&x->chunk_cipher_offset) &&
           Lit(",\"darePackageIndex\":") && Uint(&x->dare_package_index) &&
           Lit(",\"darePackageOffset\":") && Uint(&x->dare_package_offset) &&
           Lit("}");
  }
  bool TLV(QuickIndexTLV* t) {
    if (!Lit("{\"type\":") || !Uint(&t->type) || !Lit(",\"value\":")) {
      return false;
    }
    char c;
    if (!Peek(&c)) return false;
    if (c == 'n') {
      t->value.clear();
      return Lit("null") && Lit("}");
    }
    // An empty string is refused because the writer puts null for an empty value.
    if (!String(&text_) || text_.empty()) return false;
    auto raw = base::Base64StdDecode(text_);
    if (!raw || raw->empty()) return false;
    // Encodes the bytes again, because Base64 text that decodes to the same bytes may still differ
    // from the text the writer would produce.
    again_.clear();
    base::AppendBase64Std(again_, *raw);
    if (again_ != text_) return false;
    t->value.assign(raw->begin(), raw->end());
    return Lit("}");
  }
  bool PathRecord(QuickIndexPathRecord* r) {
    return Lit("{\"path\":") && String(&r->path) && Lit(",\"kind\":") &&
           Uint(&r->kind) && Lit(",\"flags\":") && Uint(&r->flags) &&
           Lit(",\"mode\":") && Uint(&r->mode) && Lit(",\"uid\":") &&
           Uint(&r->uid) && Lit(",\"gid\":") && Uint(&r->gid) &&
           Lit(",\"attrFlags\":") && Uint(&r->attr_flags) &&
           Lit(",\"mtime\":") && Int(&r->mtime) && Lit(",\"size\":") &&
           Uint(&r->size) && Lit(",\"backupState\":") &&
           Uint(&r->backup_state) && Lit(",\"warningKind\":") &&
           Uint(&r->warning_kind) && Lit(",\"contentHash\":") &&
           Hex(&r->content_hash) && Lit(",\"extents\":") &&
           Array(false, [&] { return Extent(&r->extents.emplace_back()); }) &&
           Lit(",\"extraTLVs\":") &&
           Array(false, [&] { return TLV(&r->extra_tlvs.emplace_back()); }) &&
           Lit("}");
  }
  bool DataChunk(QuickIndexDataChunk* c) {
    return Lit("{\"id\":") && Hex(&c->id) && Lit(",\"chunkID\":") &&
           Hex(&c->chunk_id) && Lit(",\"hash\":") && Hex(&c->hash) &&
           Lit(",\"plainSize\":") && Uint(&c->plain_size) &&
           Lit(",\"offset\":") && Uint(&c->offset) && Lit("}");
  }
  bool DataRef(QuickIndexObjectRef* r) {
    return Lit("{\"kind\":") && String(&r->kind) && Lit(",\"id\":") &&
           Hex(&r->id) && Lit(",\"hash\":") && Hex(&r->hash) &&
           Lit(",\"size\":") && Uint(&r->size) && Lit("}");
  }
  bool Top(QuickRevisionIndex* idx) {
    // Reads the whole document as one fixed sequence. The last literal includes the opening quote
    // of the checksum, so the hash stops right before its digits.
    if (!(Lit("{\"formatVersion\":") && Int(&idx->format_version) &&
          Lit(",\"repoID\":") && String(&idx->repo_id) &&
          Lit(",\"sourceID\":") && String(&idx->source_id) &&
          Lit(",\"revisionID\":") && String(&idx->revision_id) &&
          Lit(",\"manifestID\":") && String(&idx->manifest_id) &&
          Lit(",\"manifestHash\":") && String(&idx->manifest_hash) &&
          Lit(",\"objectKeyFingerprint\":") &&
          String(&idx->object_key_fingerprint) && Lit(",\"pathRecords\":") &&
          Array(true,
                [&] {
                  // Must precede the append, so that the list's start is noted while it is still
                  // empty.
                  Reserve(&idx->path_records);
                  return PathRecord(&idx->path_records.emplace_back());
                }) &&
          Lit(",\"dataChunks\":") &&
          Array(true,
                [&] {
                  Reserve(&idx->data_chunks);
                  return DataChunk(&idx->data_chunks.emplace_back());
                }) &&
          Lit(",\"dataRefs\":") &&
          Array(true,
                [&] {
                  Reserve(&idx->data_refs);
                  return DataRef(&idx->data_refs.emplace_back());
                }) &&
          Lit(",\"checksum\":\""))) {
      return false;
    }
    // The checksum covers the record with an empty checksum and the final
    // line feed: the bytes so far, then `"}` and LF.
    FlushHash();
    // The checksum's own text must not enter the hash; the bytes that would follow an empty
    // checksum are added by hand below.
    hashing_ = false;
    // Nothing after the closing brace is looked at, which agrees with Decode, where whatever
    // follows the first value is ignored.
    if (!StringBody(&idx->checksum) || !Lit("}")) return false;
    hasher_.Update(std::string_view("\"}\n"));
    return true;
  }

  int fd_;
  const std::atomic<bool>* stop_;
  std::vector<char> buf_;
  uint64_t total_ = 0;            // the input's size, 0 when unknown
  const char* window_ = nullptr;  // start of the bytes in view
  uint64_t window_start_ = 0;     // their offset in the input
  uint64_t list_start_ = 0;       // offset of the list being read
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  const char* hash_from_ = nullptr;
  bool hashing_ = true;
  format::Hasher hasher_;
  std::string raw_, again_, text_;
};

// `sum`: the checksum of the record's re-encoding when already known.
base::Result<QuickRevisionIndex> Verify(QuickRevisionIndex idx,
                                        std::optional<std::string> sum = {}) {
  // The last gate of both parsers. The checksum is judged before the version, so a damaged version
  // number reads as corrupt, and an unsupported version is reported only for a record whose
  // checksum matches.
  if (idx.checksum.empty()) return base::Fail(Corrupt("missing checksum"));
  // The canonical reader has hashed the bytes already; after the general parser the record is
  // encoded once more to get its checksum.
  if (!sum) {
    auto computed = QuickRevisionIndexChecksum(idx);
    if (!computed) return base::Fail(Corrupt(computed.error().Message()));
    sum = std::move(*computed);
  }
  if (*sum != idx.checksum) return base::Fail(Corrupt("checksum mismatch"));
  if (idx.format_version != 1) {
    return base::Fail(kErrQuickIndexUnsupportedVersion);
  }
  // Hash fields, path order and identity are checked before the maps are built, so these faults
  // get a message of their own, and what is left for the maps is repeated or unresolved chunks.
  if (base::Error err = ValidateQuickIndexShape(idx)) return base::Fail(err);
  if (!idx.RebuildRuntimeMaps()) {
    return base::Fail(Corrupt("invalid runtime maps"));
  }
  return idx;
}

template <typename Input>
base::Result<QuickRevisionIndex> Decode(Input&& input) {
  // Handlers write straight into idx while the parser runs. After a failure it may be half filled,
  // and it is then dropped without reaching Verify.
  QuickRevisionIndex idx;
  IndexSax sax(&idx);
  bool ok = false;
  // Exceptions thrown during parsing end here and become a corrupt-index error, so callers deal
  // with results alone.
  try {
    // Not strict: only the first value counts, whatever follows it.
    ok = nlohmann::json::sax_parse(std::forward<Input>(input), &sax,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& ex) {
    if (sax.error.empty()) sax.error = ex.what();
    ok = false;
  }
  if (!ok) {
    return base::Fail(Corrupt(sax.error.empty() ? "invalid JSON" : sax.error));
  }
  return Verify(std::move(idx));
}

}  // namespace

base::Result<QuickRevisionIndex> DecodeQuickRevisionIndex(
    std::string_view bytes) {
  // A text that is not canonical costs the part read so far and is then parsed again from its
  // first byte.
  if (auto fast = CanonicalIndexReader(-1, bytes).Read()) {
    return Verify(std::move(fast->first), std::move(fast->second));
  }
  return Decode(bytes);
}

namespace {

base::Result<QuickRevisionIndex> ReadIndexFile(const std::string& path,
                                               const std::atomic<bool>* stop) {
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      // Reads through the plain descriptor with stop honoured at each new window. The general
      // reader below opens the path afresh, so it does not matter how far this one got.
      auto fast = CanonicalIndexReader(fd, {}, stop).Read();
      ::close(fd);
      if (fast) return Verify(std::move(fast->first), std::move(fast->second));
    }
    // Stopped: nobody waits for the outcome.
    if (stop != nullptr && stop->load()) {
      return base::Fail(kErrQuickIndexNotFound);
    }
    // Not canonical, or not opened: the general reader decides.
  }
  // Streamed from the file through a 64 KiB buffer: the text is never held
  // whole in memory, and each character costs an inline buffer step (a
  // FILE* costs a locked library call per character).
  std::vector<char> buf(64 << 10);
  // Declared after the buffer, so that the stream is destroyed first and does not outlive the
  // memory it reads through.
  std::ifstream in;
  // Set before the file is opened, because the standard library may ignore a buffer given later.
  in.rdbuf()->pubsetbuf(buf.data(), static_cast<std::streamsize>(buf.size()));
  // The stream does not say why opening failed. Clearing errno first makes sure that a value found
  // afterwards stems from this attempt; if none was set, a general I/O error is reported.
  errno = 0;
  in.open(path, std::ios::binary);
  if (!in.is_open()) {
    int e = errno != 0 ? errno : EIO;
    // A missing file is the ordinary case of having no index yet; other failures, such as lacking
    // permission, keep their own error.
    if (e == ENOENT) return base::Fail(kErrQuickIndexNotFound);
    return base::Fail(base::NewPathError("open", path, e));
  }
  return Decode(in);
}

// The first workspace directory that is a workspace root, with its quick
// index cache directory made (when asked) and private.
std::optional<std::string> FindQuickIndexWorkspaceRoot(
    const QuickIndexLocation& where, bool make_cache_dir) {
  for (const std::string& dir : where.workspace_dirs) {
    if (dir.empty()) continue;
    std::string root = dir;
    // A relative directory is taken from the source root and is skipped when there is none.
    if (!dir.starts_with('/')) {
      if (where.source_root.empty()) continue;
      root = base::PathAppend(where.source_root, dir);
    }
    auto is_root = where.is_workspace_root ? where.is_workspace_root(root)
                                           : workspace::IsWorkspaceRoot(root);
    // A failed check counts like a negative one: the search goes on with the next directory
    // instead of ending in an error.
    if (!is_root || !*is_root) continue;
    // Private: the index lists every path of the source.
    if (make_cache_dir &&
        base::MkdirPrivate(base::PathAppend(root, "cache/quick-index"))) {
      continue;
    }
    return root;
  }
  return std::nullopt;
}

// The workspace QuickIndexWorkspaceRoot would choose if every cache
// directory could be made, without making any.
std::optional<std::string> QuickIndexWorkspaceRootUnchanged(
    const QuickIndexLocation& where) {
  // Used by the prefetch, which must leave the disk as it is. The answer can differ from the real
  // choice when a cache directory cannot be made, and Take catches that by comparing paths.
  return FindQuickIndexWorkspaceRoot(where, /*make_cache_dir=*/false);
}

}  // namespace

base::Result<QuickRevisionIndex> ReadQuickRevisionIndexFile(
    const std::string& path) {
  return ReadIndexFile(path, nullptr);
}

QuickIndexPrefetch::QuickIndexPrefetch(QuickIndexLocation where,
                                       std::string repo_id,
                                       std::string source_id) {
  // The task owns its copies of the arguments but writes to members through this, so the object
  // must stay in place while it runs. path_ and result_ have no lock: Take reads them only after
  // joining.
  thread_ = std::thread([this, where = std::move(where),
                         repo_id = std::move(repo_id),
                         source_id = std::move(source_id)] {
    std::optional<std::string> root = QuickIndexWorkspaceRootUnchanged(where);
    // With no workspace there is no result, and Take tells the caller to read for itself.
    if (!root) return;
    std::string path = QuickIndexCachePath(*root, repo_id, source_id);
    base::Result<QuickRevisionIndex> idx = ReadIndexFile(path, &stop_);
    path_ = std::move(path);
    result_.emplace(std::move(idx));
  });
}

QuickIndexPrefetch::~QuickIndexPrefetch() {
  // Set before the join, so a canonical read ends at its next window instead of running to the end
  // of the file. A general parse or a check already under way is still waited for.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<base::Result<QuickRevisionIndex>> QuickIndexPrefetch::Take(
    const std::string& path) {
  // Waits for the task, so the call can block for as long as the read takes. A second call finds
  // no thread to join.
  if (thread_.joinable()) thread_.join();
  // The path guards against a prefetch from another workspace than the one finally chosen; nullopt
  // then means that the caller has to read, not that the index is missing.
  if (!result_ || path_ != path) return std::nullopt;
  std::optional<base::Result<QuickRevisionIndex>> out = std::move(result_);
  // A moved-from optional still counts as filled, so without the reset a second Take would hand
  // out an emptied result.
  result_.reset();
  return out;
}

base::Error ValidateQuickIndexShape(const QuickRevisionIndex& idx) {
  if (idx.repo_id.empty() || idx.source_id.empty() || idx.revision_id.empty()) {
    return Corrupt("missing identity");
  }
  for (const std::string* s :
       {&idx.manifest_id, &idx.manifest_hash, &idx.object_key_fingerprint}) {
    // The three identity hashes are plain strings in the index, so this is where their form gets
    // checked.
    if (!format::ParseHash32Hex(*s)) return Corrupt("invalid identity hex");
  }
  std::optional<metadata::EntryKey> prev;
  for (const auto& r : idx.path_records) {
    auto key = metadata::NewEntryKey(r.path, r.kind);
    if (!key) return Corrupt("invalid path");
    // Keys must rise strictly. Equal neighbours are refused as well, so a repeated entry is caught
    // here along with a wrong order.
    if (prev && metadata::CompareEntryKeysV1(*prev, *key) >= 0) {
      return Corrupt("invalid path order");
    }
    prev = std::move(*key);
    // An empty content hash is allowed, as in QuickPathRecordEntry, while the hashes of extents
    // must be there and parse.
    if (!r.content_hash.empty() && !r.content_hash.Parse()) {
      return Corrupt("invalid content hash");
    }
    for (const auto& x : r.extents) {
      if (!x.data_chunk_id.Parse()) return Corrupt("invalid extent chunk id");
      if (!x.data_chunk_hash.Parse()) {
        return Corrupt("invalid extent chunk hash");
      }
    }
  }
  for (const auto& c : idx.data_chunks) {
    if (!c.id.Parse() || !c.chunk_id.Parse() || !c.hash.Parse()) {
      return Corrupt("invalid data chunk hex");
    }
  }
  for (const auto& r : idx.data_refs) {
    // Any kind of reference may appear, but not an unnamed one. Hashes are checked for all of
    // them, unlike in RebuildRuntimeMaps, which skips kinds other than data.
    if (r.kind.empty()) return Corrupt("invalid data ref kind");
    if (!r.id.Parse() || !r.hash.Parse())
      return Corrupt("invalid data ref hex");
  }
  return {};
}

// ---- workspace

std::optional<std::string> QuickIndexWorkspaceRoot(
    const QuickIndexLocation& where) {
  return FindQuickIndexWorkspaceRoot(where, /*make_cache_dir=*/true);
}

base::Error StoreQuickRevisionIndex(const base::Context& ctx,
                                    const QuickIndexLocation& where,
                                    const QuickRevisionIndex& idx) {
  if (base::Error err = ctx.Err()) return err;
  auto root = QuickIndexWorkspaceRoot(where);
  // Having no workspace is not a failure: the index is a cache, and the run goes on without
  // storing one.
  if (!root) return {};
  return WriteQuickRevisionIndexFile(
      QuickIndexCachePath(*root, idx.repo_id, idx.source_id), idx);
}

base::Result<QuickRevisionIndex> LoadQuickRevisionIndex(
    const base::Context& ctx, const QuickIndexLocation& where,
    const QuickIndexIdentity& want, QuickIndexPrefetch* prefetch) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  // Chooses with cache directories being made, like the store does, so both settle on the same
  // file as long as the directories do not change in between.
  auto root = QuickIndexWorkspaceRoot(where);
  if (!root) return base::Fail(kErrQuickIndexNotFound);
  const std::string path =
      QuickIndexCachePath(*root, want.repo_id, want.source_id);
  std::optional<base::Result<QuickRevisionIndex>> read;
  // Take waits for the prefetch to finish. An error it met counts as the outcome of the read; the
  // file is read here only when it has nothing for this path.
  if (prefetch != nullptr) read = prefetch->Take(path);
  if (!read) read.emplace(ReadQuickRevisionIndexFile(path));
  base::Result<QuickRevisionIndex>& idx = *read;
  if (!idx) return base::Fail(idx.error());
  // The file name covers repository and source alone, so an index left by another revision,
  // manifest or object key is found under the same path and must be told apart here.
  if (idx->repo_id != want.repo_id || idx->source_id != want.source_id ||
      idx->revision_id != want.revision_id ||
      idx->manifest_id != want.manifest_id ||
      idx->manifest_hash != want.manifest_hash ||
      idx->object_key_fingerprint != want.object_key_fingerprint) {
    return base::Fail(kErrQuickIndexIdentityMismatch);
  }
  // idx refers into the local optional, so the explicit move is needed to pass the lists on
  // without copying them.
  return std::move(idx);
}

}  // namespace reduvoduvi::repository
