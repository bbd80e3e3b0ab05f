/*
 * Turns a walked node into the metadata entry recorded for it. Each entry builder fills in the
 * plain fields, collects the TLVs particular to its kind, and passes them through PutStatTLVs,
 * which adds the stat attributes at the end. Special nodes are also classified by policy, and the
 * result is both encoded in the entry and handed back to the caller. The functions keep no state,
 * and the numeric kinds, states and TLV layouts they write are read again when a later run
 * compares entries.
 */
#include "reduvoduvi/repository/entries.h"

#include <fmt/format.h>

#include "reduvoduvi/features/features.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/metadata/extra_values.h"

namespace reduvoduvi::repository {

std::vector<format::ExtraTLVV1> PutStatTLVs(
    const std::vector<format::ExtraTLVV1>& tlvs,
    const capture::FileInfo& node) {
  std::vector<format::ExtraTLVV1> out;
  for (const format::ExtraTLVV1& t : tlvs) {
    // Old stat values are dropped even when the node has no replacement. A stale one left in front
    // would otherwise win, because the comparison with a later walk uses the first TLV of a type.
    if (t.type == kTLVXattrBlock || t.type == kTLVHardlinkIdentity ||
        t.type == kTLVChangeTime || t.type == kTLVFileIdentity) {
      continue;
    }
    out.push_back(t);
  }
  if (node.change_time) {
    format::ExtraTLVV1 t{kTLVChangeTime, std::vector<uint8_t>(8)};
    uint64_t v = static_cast<uint64_t>(*node.change_time);
    // Stored little-endian, lowest byte first: 0x0102 becomes 02 01 and six zero bytes. The
    // unsigned copy keeps the bit pattern of a negative time. EntryUnchanged decodes exactly these
    // 8 bytes, so the two must change together.
    for (int i = 0; i < 8; ++i) t.value[i] = static_cast<uint8_t>(v >> (8 * i));
    out.push_back(std::move(t));
  }
  // Without an identity the entry can't later count as unchanged, so its file would not be reused.
  if (!node.file_id.empty()) {
    out.push_back({kTLVFileIdentity, std::vector<uint8_t>(node.file_id.begin(),
                                                          node.file_id.end())});
  }
  if (node.nlink > 1 && !node.file_id.empty()) {
    base::Result<format::ExtraTLVV1> h =
        metadata::NewHardlinkIdentityTLV(node.file_id);
    if (h) out.push_back(std::move(*h));
  }
  if (!node.xattrs.empty()) {
    std::vector<metadata::Xattr> xs;
    xs.reserve(node.xattrs.size());
    for (const capture::Xattr& x : node.xattrs) xs.push_back({x.name, x.value});
    // A block that cannot be encoded is left out without an error. The entry then has no block
    // while the node has attributes, which a later comparison treats as a change.
    base::Result<format::ExtraTLVV1> b = metadata::NewXattrBlockTLV(xs);
    if (b) out.push_back(std::move(*b));
  }
  return out;
}

namespace {

// Fills the fields the builders share; mode, size and TLVs are left to the caller. A missing
// modification time becomes 0.
metadata::Entry Base(const capture::FileInfo& node, format::ItemKind kind) {
  metadata::Entry e;
  e.path = node.path;
  e.kind = kind;
  e.uid = node.uid;
  e.gid = node.gid;
  e.mtime = node.mod_time.value_or(0);
  return e;
}

}  // namespace

metadata::Entry EntryForDirectory(const capture::FileInfo& node) {
  metadata::Entry e = Base(node, 2);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 040750
  // gives 0750. A result of 0 is recorded as 0755.
  e.mode = node.mode & 07777;
  if (e.mode == 0) e.mode = 0755;
  e.extra_tlvs = PutStatTLVs({}, node);
  return e;
}

metadata::Entry EntryForSymlink(const capture::FileInfo& node) {
  metadata::Entry e = Base(node, 3);
  e.mode = node.mode & 07777;
  if (e.mode == 0) e.mode = 0777;
  // The target's TLV type is not one that PutStatTLVs filters out, so it stays, ahead of the stat
  // values.
  e.extra_tlvs = PutStatTLVs(
      {{kTLVSymlinkTarget, std::vector<uint8_t>(node.link_target.begin(),
                                                node.link_target.end())}},
      node);
  return e;
}

// Records a node that could not be walked properly. Owner and mode are not copied, and anything
// but a directory is given kind 1. The non-zero backup state keeps EntryUnchanged from ever
// accepting the entry as a basis for reuse.
metadata::Entry EntryForWalkError(const capture::FileInfo& node) {
  metadata::Entry e;
  e.path = node.path;
  e.kind = node.is_dir ? 2 : 1;
  e.mtime = node.mod_time.value_or(0);
  e.size = node.size < 0 ? 0 : static_cast<uint64_t>(node.size);
  // Only the sentinel itself: the walk restores it across a spill.
  if (node.entry_error == capture::kErrPermissionDenied) {
    e.backup_state = 3;
    e.warning_kind = 5;
  } else {
    e.backup_state = 4;
    e.warning_kind = 6;
  }
  e.extra_tlvs = PutStatTLVs({}, node);
  return e;
}

// For critical_if_missing followed by another disposition, the result is that other one and true.
// If critical_if_missing stands alone, it is itself the primary, again with true.
std::pair<std::string, bool> PrimaryDisposition(
    const std::vector<policy::EntryDisposition>& dispositions) {
  if (dispositions.empty()) return {std::string(policy::kSkipUnsafe), false};
  bool critical = false;
  std::string primary;
  for (const policy::EntryDisposition& d : dispositions) {
    if (d == policy::kCriticalIfMissing) {
      critical = true;
    } else if (primary.empty()) {
      primary = d;
    }
  }
  if (primary.empty()) primary = dispositions.front();
  return {primary, critical};
}

std::string_view SpecialFeatureOf(std::string_view kind) {
  if (kind == capture::kNodeFifo) return features::kSpecialFifo;
  if (kind == capture::kNodeSocket) return features::kSpecialSocket;
  if (kind == capture::kNodeCharDevice) return features::kSpecialChar;
  if (kind == capture::kNodeBlockDevice) return features::kSpecialBlock;
  return {};
}

base::Result<SpecialEntry> EntryForSpecial(bool feature_enabled,
                                           const capture::FileInfo& node) {
  const std::string& k = node.node_kind;
  bool known = k == "fifo" || k == "socket" || k == "regular" ||
               k == "symlink" || k == "directory" || k == "char_device" ||
               k == "block_device";
  SpecialEntry out;
  // An unknown kind reaches the policy as an empty string, whereas the encoded name below is
  // "other". That name also covers regular files, links and directories, which the policy does see
  // by name.
  out.dispositions = policy::DockerRawPolicy{}.Classify(
      known ? k : "", node.rdev_major, node.rdev_minor, feature_enabled);
  std::string kind_name = (k == "fifo" || k == "socket" || k == "char_device" ||
                           k == "block_device")
                              ? k
                              : "other";
  auto [primary, critical] = PrimaryDisposition(out.dispositions);
  base::Result<format::ExtraTLVV1> pol =
      metadata::NewSpecialPolicyTLV(kind_name, primary, critical);
  // Unlike the optional stat values, a policy or device TLV that cannot be encoded fails the whole
  // entry.
  if (!pol) return base::Fail(pol.error());
  std::vector<format::ExtraTLVV1> tlvs{std::move(*pol)};
  if (k == "char_device" || k == "block_device") {
    base::Result<format::ExtraTLVV1> dev = metadata::NewDeviceNodeTLV(
        k == "char_device" ? 1 : 2, node.rdev_major, node.rdev_minor);
    if (!dev) return base::Fail(dev.error());
    tlvs.push_back(std::move(*dev));
  }
  metadata::Entry e = Base(node, 4);
  e.mode = node.mode & 07777;
  e.size = node.size < 0 ? 0 : static_cast<uint64_t>(node.size);
  e.extra_tlvs = PutStatTLVs(tlvs, node);
  out.entry = std::move(e);
  return out;
}

base::Result<std::string> MetadataObjectBlobKind(uint8_t kind) {
  switch (kind) {
    case 1:
      return std::string("metablock");
    case 2:
      return std::string("metablock-index");
    case 3:
      return std::string("external-extent");
    default:
      // The text starts with the sentinel's own message, and the sentinel is attached as the cause
      // so that callers can test for it.
      return base::Fail(base::WithCause(
          fmt::format("{}: metadata object kind {}",
                      format::kErrInvalidSection.Message(), kind),
          format::kErrInvalidSection));
  }
}

}  // namespace reduvoduvi::repository
