/*
 * Converts between typed values and the byte payloads of extra TLVs: symlink targets, extended
 * attributes, device nodes, hardlink identities and special-file policies. The New functions
 * validate and encode a value and attach its type, and the TLV decoders check that type before
 * they parse. The FromTLVs functions search a list and report through Found, which separates an
 * absent value from a malformed one. Encoders and decoders apply matching limits, so a payload
 * built here decodes again.
 */
#include "reduvoduvi/metadata/extra_values.h"

#include <algorithm>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::metadata {

namespace le = format::le;
using format::kErrInvalidCanonical;
using format::kErrInvalidCount;
using format::kErrInvalidPadding;
using format::kErrInvalidSection;
using format::kErrTruncatedInput;
using format::WithDetail;

namespace {

// The first match wins and later entries of the same type are ignored. The result points into the
// caller's list and lives no longer than it; null means the type is absent.
const ExtraTLVV1* FindType(std::span<const ExtraTLVV1> tlvs, uint16_t type) {
  for (const ExtraTLVV1& t : tlvs) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

std::string AsText(std::span<const uint8_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Called once a TLV of the wanted type exists, so found is true even when decoding failed. A
// caller has to look at err before it uses value, which stays at its default on failure.
template <typename T>
Found<T> FromResult(base::Result<T> r) {
  Found<T> f;
  f.found = true;
  if (r) {
    f.value = std::move(*r);
  } else {
    f.err = r.error();
  }
  return f;
}

}  // namespace

Found<std::string> SymlinkTargetFromTLVs(std::span<const ExtraTLVV1> tlvs) {
  Found<std::string> f;
  const ExtraTLVV1* t = FindType(tlvs, format::kExtraSymlinkTarget);
  if (!t) return f;
  if (t->value.empty()) {
    f.err = WithDetail(kErrInvalidCanonical, "empty symlink target");
    return f;  // found stays false beside the error
  }
  f.found = true;
  f.value = AsText(t->value);
  return f;
}

base::Result<std::string> RequiredSymlinkTargetFromTLVs(
    std::span<const ExtraTLVV1> tlvs) {
  Found<std::string> f = SymlinkTargetFromTLVs(tlvs);
  // The error has to be tested before found: an empty target sets err and leaves found false, and
  // in the other order it would be reported as a missing target.
  if (f.err) return base::Fail(f.err);
  if (!f.found)
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "missing symlink target"));
  return std::move(f.value);
}

base::Result<std::vector<uint8_t>> EncodeXattrBlockV1(
    std::span<const Xattr> xattrs) {
  if (xattrs.size() > 0xffffffffu)
    return base::Fail(WithDetail(kErrInvalidCount, "xattr count"));
  // Sorting pointers leaves the caller's order alone and avoids copying names and values. The sort
  // makes the bytes independent of input order and brings equal names together, so the loop below
  // finds duplicates by looking one entry back.
  std::vector<const Xattr*> sorted;
  sorted.reserve(xattrs.size());
  for (const Xattr& x : xattrs) sorted.push_back(&x);
  std::sort(sorted.begin(), sorted.end(),
            [](const Xattr* a, const Xattr* b) { return a->name < b->name; });
  // Starts with the 4-byte count. Each entry adds two 4-byte lengths, its name and its value, with
  // no padding: a 6-byte name with a 3-byte value makes a block of 4 + 8 + 6 + 3 = 21 bytes.
  uint64_t total = 4;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Xattr& x = *sorted[i];
    if (x.name.empty())
      return base::Fail(WithDetail(kErrInvalidCanonical, "empty xattr name"));
    if (i > 0 && sorted[i - 1]->name == x.name) {
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "duplicate xattr name"));
    }
    if (x.name.size() > 0xffffffffu || x.value.size() > 0xffffffffu) {
      return base::Fail(WithDetail(kErrInvalidCount, "xattr length"));
    }
    total += 8 + x.name.size() + x.value.size();
    // Tested after each entry. One entry adds less than 2^34 bytes, so the 64-bit total can't wrap
    // between two tests.
    if (total > static_cast<uint64_t>(INT64_MAX)) {
      return base::Fail(WithDetail(kErrInvalidCount, "xattr block size"));
    }
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  le::AppendU32(out, static_cast<uint32_t>(sorted.size()));
  for (const Xattr* x : sorted) {
    le::AppendU32(out, static_cast<uint32_t>(x->name.size()));
    le::AppendU32(out, static_cast<uint32_t>(x->value.size()));
    le::AppendString(out, x->name);
    le::AppendBytes(out, x->value);
  }
  return out;
}

base::Result<ExtraTLVV1> NewXattrBlockTLV(std::span<const Xattr> xattrs) {
  auto v = EncodeXattrBlockV1(xattrs);
  if (!v) return base::Fail(v.error());
  return ExtraTLVV1{format::kExtraXattrBlock, std::move(*v)};
}

// Accepts just the form the encoder writes, so encoding the result again gives the same bytes. A
// 4-byte block with count 0 yields an empty list.
base::Result<std::vector<Xattr>> DecodeXattrBlockV1(
    std::span<const uint8_t> v) {
  if (v.size() < 4) return base::Fail(kErrTruncatedInput);
  const uint64_t count = le::U32(v.data());
  std::vector<Xattr> out;
  uint64_t pos = 4;
  // The count isn't used to reserve memory. One that is too large runs out of input and fails at
  // the next entry's length check.
  for (uint64_t i = 0; i < count; ++i) {
    // pos never passes v.size(), which keeps this subtraction from wrapping; the check on the name
    // and value lengths below preserves that for the next round.
    if (v.size() - pos < 8) return base::Fail(kErrTruncatedInput);
    const uint64_t nl = le::U32(v.data() + pos);
    const uint64_t vl = le::U32(v.data() + pos + 4);
    // Both lengths are held in 64 bits, so their sum can't wrap and slip under the remaining size.
    if (v.size() - pos - 8 < nl + vl) return base::Fail(kErrTruncatedInput);
    Xattr x;
    x.name = AsText(v.subspan(pos + 8, nl));
    x.value.assign(v.begin() + pos + 8 + nl, v.begin() + pos + 8 + nl + vl);
    if (x.name.empty())
      return base::Fail(WithDetail(kErrInvalidCanonical, "empty xattr name"));
    // Names must rise strictly, so this one test refuses both wrong order and duplicates.
    if (!out.empty() && !(out.back().name < x.name)) {
      return base::Fail(WithDetail(kErrInvalidCanonical, "xattr name order"));
    }
    out.push_back(std::move(x));
    pos += 8 + nl + vl;
  }
  if (pos != v.size())
    return base::Fail(WithDetail(kErrInvalidSection, "trailing xattr data"));
  return out;
}

base::Result<std::vector<Xattr>> DecodeXattrBlockTLV(
    uint16_t type, std::span<const uint8_t> v) {
  if (type != format::kExtraXattrBlock) {
    return base::Fail(WithDetail(kErrInvalidCanonical, "xattr block tlv type"));
  }
  return DecodeXattrBlockV1(v);
}

Found<std::vector<Xattr>> XattrBlockFromTLVs(std::span<const ExtraTLVV1> tlvs) {
  const ExtraTLVV1* t = FindType(tlvs, format::kExtraXattrBlock);
  if (!t) return {};
  return FromResult(DecodeXattrBlockV1(t->value));
}

// Fixed 12-byte layout: the kind (1 or 2) at 0, three zero bytes, major at 4 and minor at 8.
base::Result<std::vector<uint8_t>> EncodeDeviceNodeV1(uint8_t kind,
                                                      uint32_t major,
                                                      uint32_t minor) {
  if (kind == 0 || kind > 2)
    return base::Fail(WithDetail(kErrInvalidCanonical, "device node kind"));
  std::vector<uint8_t> out(12, 0);
  out[0] = kind;
  le::PutU32(out.data() + 4, major);
  le::PutU32(out.data() + 8, minor);
  return out;
}

base::Result<ExtraTLVV1> NewDeviceNodeTLV(uint8_t kind, uint32_t major,
                                          uint32_t minor) {
  auto v = EncodeDeviceNodeV1(kind, major, minor);
  if (!v) return base::Fail(v.error());
  return ExtraTLVV1{format::kExtraDeviceNode, std::move(*v)};
}

base::Result<DeviceNode> DecodeDeviceNodeV1(std::span<const uint8_t> v) {
  if (v.size() < 12) return base::Fail(kErrTruncatedInput);
  if (v.size() > 12)
    return base::Fail(WithDetail(kErrInvalidSection, "device node size"));
  // The reserved bytes must be zero, as the encoder leaves them, so a given node has a single
  // valid encoding.
  if (v[1] || v[2] || v[3])
    return base::Fail(WithDetail(kErrInvalidPadding, "device node reserved"));
  if (v[0] == 0 || v[0] > 2)
    return base::Fail(WithDetail(kErrInvalidCanonical, "device node kind"));
  return DeviceNode{v[0], le::U32(v.data() + 4), le::U32(v.data() + 8)};
}

base::Result<DeviceNode> DecodeDeviceNodeTLV(uint16_t type,
                                             std::span<const uint8_t> v) {
  if (type != format::kExtraDeviceNode) {
    return base::Fail(WithDetail(kErrInvalidCanonical, "device node tlv type"));
  }
  return DecodeDeviceNodeV1(v);
}

Found<DeviceNode> DeviceNodeFromTLVs(std::span<const ExtraTLVV1> tlvs) {
  const ExtraTLVV1* t = FindType(tlvs, format::kExtraDeviceNode);
  if (!t) return {};
  return FromResult(DecodeDeviceNodeV1(t->value));
}

// The identity is stored as raw bytes with no length or terminator of its own; the size of the TLV
// value is its length. Empty is refused here and again when decoding.
base::Result<ExtraTLVV1> NewHardlinkIdentityTLV(std::string_view identity) {
  if (identity.empty()) {
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "empty hardlink identity"));
  }
  return ExtraTLVV1{format::kExtraHardlinkIdentity,
                    std::vector<uint8_t>(identity.begin(), identity.end())};
}

base::Result<std::string> DecodeHardlinkIdentityTLV(
    uint16_t type, std::span<const uint8_t> v) {
  if (type != format::kExtraHardlinkIdentity) {
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "hardlink identity tlv type"));
  }
  if (v.empty())
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "empty hardlink identity"));
  return AsText(v);
}

Found<std::string> HardlinkIdentityFromTLVs(std::span<const ExtraTLVV1> tlvs) {
  const ExtraTLVV1* t = FindType(tlvs, format::kExtraHardlinkIdentity);
  if (!t) return {};
  // The type was matched by FindType, so of the decoder's two checks the one that matters here is
  // for an empty value.
  return FromResult(DecodeHardlinkIdentityTLV(t->type, t->value));
}

base::Result<std::vector<uint8_t>> EncodeSpecialPolicyV1(
    std::string_view kind, std::string_view policy, bool critical) {
  if (kind.empty())
    return base::Fail(WithDetail(kErrInvalidCanonical, "empty special kind"));
  if (policy.empty())
    return base::Fail(WithDetail(kErrInvalidCanonical, "empty special policy"));
  // Both lengths go into 16-bit fields, so 65535 bytes is the longest string each can describe.
  if (kind.size() > 65535 || policy.size() > 65535) {
    return base::Fail(WithDetail(kErrInvalidCount, "special policy length"));
  }
  // An 8-byte header (flag, three zero bytes, two lengths) followed by both strings back to back.
  // A 4-byte kind with a 6-byte policy takes 8 + 4 + 6 = 18 bytes.
  std::vector<uint8_t> out;
  out.reserve(8 + kind.size() + policy.size());
  out.push_back(critical ? 1 : 0);
  le::AppendZeros(out, 3);
  le::AppendU16(out, static_cast<uint16_t>(kind.size()));
  le::AppendU16(out, static_cast<uint16_t>(policy.size()));
  le::AppendString(out, kind);
  le::AppendString(out, policy);
  return out;
}

base::Result<ExtraTLVV1> NewSpecialPolicyTLV(std::string_view kind,
                                             std::string_view policy,
                                             bool critical) {
  auto v = EncodeSpecialPolicyV1(kind, policy, critical);
  if (!v) return base::Fail(v.error());
  return ExtraTLVV1{format::kExtraSpecialPolicy, std::move(*v)};
}

base::Result<SpecialPolicy> DecodeSpecialPolicyV1(std::span<const uint8_t> v) {
  if (v.size() < 8) return base::Fail(kErrTruncatedInput);
  // A flag byte other than 0 or 1 is refused instead of being read as true, so critical has one
  // encoding for each value.
  if (v[0] > 1 || v[1] || v[2] || v[3]) {
    return base::Fail(WithDetail(kErrInvalidPadding, "special policy flags"));
  }
  const uint64_t k = le::U16(v.data() + 4);
  const uint64_t p = le::U16(v.data() + 6);
  // The exact match covers short and overlong input at once, and it must precede the subspan calls
  // below, which need both strings to lie inside the buffer.
  if (v.size() != 8 + k + p)
    return base::Fail(WithDetail(kErrInvalidSection, "special policy size"));
  if (k == 0 || p == 0)
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "empty special policy field"));
  return SpecialPolicy{AsText(v.subspan(8, k)), AsText(v.subspan(8 + k, p)),
                       v[0] == 1};
}

base::Result<SpecialPolicy> DecodeSpecialPolicyTLV(uint16_t type,
                                                   std::span<const uint8_t> v) {
  if (type != format::kExtraSpecialPolicy) {
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "special policy tlv type"));
  }
  return DecodeSpecialPolicyV1(v);
}

Found<SpecialPolicy> SpecialPolicyFromTLVs(std::span<const ExtraTLVV1> tlvs) {
  const ExtraTLVV1* t = FindType(tlvs, format::kExtraSpecialPolicy);
  if (!t) return {};
  // A malformed policy comes back with found true and err set, so a caller can tell it from an
  // entry that carries no policy.
  return FromResult(DecodeSpecialPolicyV1(t->value));
}

}  // namespace reduvoduvi::metadata
