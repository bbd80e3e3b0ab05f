#include "reduvoduvi/metadata/entry.h"

#include <algorithm>
#include <cstring>

#include "base/paths.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::metadata {

namespace le = format::le;
using format::kErrInvalidCanonical;
using format::WithDetail;

namespace {

bool LogicalExtrasSorted(std::span<const ExtraTLVV1> x) {
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i].Type < x[i - 1].Type) return false;
    if (x[i].Type == x[i - 1].Type && x[i].Value < x[i - 1].Value) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string_view> CanonicalPath(std::string_view path) {
  if (path.empty() || path[0] == '/') {
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "invalid metadata path"));
  }
  if (path.find('\\') != std::string_view::npos) {
    return base::Fail(WithDetail(kErrInvalidCanonical, "backslash path"));
  }
  bool plain = true;
  size_t i = 0;
  while (plain && i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") plain = false;
    i = j + 1;
  }
  if (plain) return path;
  std::string c = base::PathClean(path);
  if (c == "." || c == ".." || c.starts_with("../") ||
      c.find("/../") != std::string::npos) {
    return base::Fail(WithDetail(kErrInvalidCanonical, "relative path"));
  }
  if (c != path)
    return base::Fail(WithDetail(kErrInvalidCanonical, "non-canonical path"));
  return path;
}

std::pair<std::string_view, bool> DirectChildOf(std::string_view path,
                                                std::string_view dir) {
  if (dir.empty()) {
    if (path.find('/') != std::string_view::npos) return {{}, false};
    return {path, true};
  }
  if (path.size() <= dir.size() + 1 || !path.starts_with(dir) ||
      path[dir.size()] != '/') {
    return {{}, false};
  }
  std::string_view rest = path.substr(dir.size() + 1);
  if (rest.empty() || rest.find('/') != std::string_view::npos)
    return {{}, false};
  return {rest, true};
}

format::PathHash128 PathHash128(std::string_view path) {
  format::Hash32 h = format::HashBytes(path);
  return format::PathHash128::FromSpan(h.bytes);
}

std::string_view ParentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash);
}

format::PathHash128 ParentPathHash128(std::string_view path) {
  std::string_view parent = ParentPath(path);
  if (parent.empty()) return {};
  return PathHash128(parent);
}

uint32_t PathDepth(std::string_view path) {
  return static_cast<uint32_t>(std::count(path.begin(), path.end(), '/'));
}

size_t CanonicalLogicalRecordSize(const Entry& e) {
  size_t n = 122 + e.Path.size() + 72 * e.Extents.size();
  for (const ExtraTLVV1& t : e.ExtraTLVs) n += 6 + t.Value.size();
  return n;
}

base::Error AppendCanonicalLogicalRecord(const Entry& e,
                                         std::vector<uint8_t>& out) {
  auto cp = CanonicalPath(e.Path);
  if (!cp) return cp.error();
  if (e.Kind == 0) return WithDetail(kErrInvalidCanonical, "missing item kind");
  le::AppendString(out, "MLR1");
  le::AppendU32(out, static_cast<uint32_t>(e.Path.size()));
  le::AppendString(out, e.Path);
  le::AppendU16(out, e.Kind);
  le::AppendU16(out, e.Flags);
  le::AppendU16(out, static_cast<uint16_t>(PathDepth(e.Path)));
  le::AppendU16(out, e.BackupState);
  le::AppendU16(out, e.WarningKind);
  le::AppendU32(out, e.Mode);
  le::AppendU32(out, e.UID);
  le::AppendU32(out, e.GID);
  le::AppendU32(out, e.AttrFlags);
  le::AppendU64(out, static_cast<uint64_t>(e.Mtime));
  le::AppendU64(out, e.Size);
  le::AppendBytes(out, PathHash128(e.Path).bytes);
  le::AppendBytes(out, ParentPathHash128(e.Path).bytes);
  le::AppendBytes(out, e.ContentHash.bytes);
  le::AppendU32(out, static_cast<uint32_t>(e.Extents.size()));
  for (const InlineExtentV1& x : e.Extents) {
    le::AppendU64(out, x.PlainLength);
    le::AppendBytes(out, x.DataChunkID.bytes);
    le::AppendBytes(out, x.DataChunkHash.bytes);
  }
  le::AppendU32(out, static_cast<uint32_t>(e.ExtraTLVs.size()));
  auto put = [&](const ExtraTLVV1& t) {
    le::AppendU16(out, t.Type);
    le::AppendU32(out, static_cast<uint32_t>(t.Value.size()));
    le::AppendBytes(out, t.Value);
  };
  if (LogicalExtrasSorted(e.ExtraTLVs)) {
    for (const ExtraTLVV1& t : e.ExtraTLVs) put(t);
  } else {
    std::vector<const ExtraTLVV1*> sorted;
    for (const ExtraTLVV1& t : e.ExtraTLVs) sorted.push_back(&t);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ExtraTLVV1* a, const ExtraTLVV1* b) {
                       if (a->Type != b->Type) return a->Type < b->Type;
                       return a->Value < b->Value;
                     });
    for (const ExtraTLVV1* t : sorted) put(*t);
  }
  return {};
}

base::Result<std::vector<uint8_t>> EncodeCanonicalLogicalRecord(
    const Entry& e) {
  std::vector<uint8_t> out;
  out.reserve(CanonicalLogicalRecordSize(e));
  if (auto err = AppendCanonicalLogicalRecord(e, out)) return base::Fail(err);
  return out;
}

ObjectID ObjectIDForBytes(std::span<const uint8_t> key,
                          std::span<const uint8_t> bytes) {
  return format::ObjectIDFromPlainHash(key, format::HashBytes(bytes));
}

const base::Error kErrNoObjectIDKey =
    base::NewError("metadata: no object-ID key configured");

base::Error BuildOptions::ValidateObjectIDKey() const {
  if (ObjectIDKey.empty() && !UseBuiltInObjectIDKey) return kErrNoObjectIDKey;
  return {};
}

std::span<const uint8_t> BuildOptions::objectIDKey() const {
  if (!ObjectIDKey.empty()) return ObjectIDKey;
  return {reinterpret_cast<const uint8_t*>(kDefaultObjectIDKey.data()),
          kDefaultObjectIDKey.size()};
}

cdc::Config DefaultMetadataCDCConfig() { return cdc::MetadataConfig(); }

base::Result<std::vector<BlockRange>> FixedBlockPlanner::PlanBlocks(
    std::span<const Entry> entries) const {
  const int64_t max = maxEntries();
  std::vector<BlockRange> out;
  const int64_t n = static_cast<int64_t>(entries.size());
  for (int64_t s = 0; s < n; s += max) out.push_back({s, std::min(n, s + max)});
  return out;
}

cdc::Config CDCBlockPlanner::config() const {
  if (Config.Algorithm.empty() && Config.MinSize == 0 && Config.AvgSize == 0 &&
      Config.MaxSize == 0) {
    return DefaultMetadataCDCConfig();
  }
  return Config;
}

base::Result<std::vector<BlockRange>> CDCBlockPlanner::PlanBlocks(
    std::span<const Entry> entries) const {
  const cdc::Config cfg = config();
  std::vector<uint8_t> stream;
  std::vector<int64_t> ends;
  for (const Entry& e : entries) {
    if (auto err = AppendCanonicalLogicalRecord(e, stream))
      return base::Fail(err);
    ends.push_back(static_cast<int64_t>(stream.size()));
  }
  std::vector<BlockRange> out;
  int64_t next = 0;
  fastcdc::BytesReader r(stream);
  base::Error err =
      cdc::Split(base::Context(), r, cfg, BufferSize,
                 [&](int64_t off, int64_t len, std::span<const uint8_t>) {
                   int64_t end = off + len;
                   auto it = std::lower_bound(ends.begin(), ends.end(), end);
                   if (it == ends.end()) return base::Error();
                   int64_t last = it - ends.begin();
                   if (last >= next) {
                     out.push_back({next, last + 1});
                     next = last + 1;
                   }
                   return base::Error();
                 });
  if (err) return base::Fail(err);
  if (next < static_cast<int64_t>(entries.size())) {
    out.push_back({next, static_cast<int64_t>(entries.size())});
  }
  return out;
}

}  // namespace reduvoduvi::metadata
