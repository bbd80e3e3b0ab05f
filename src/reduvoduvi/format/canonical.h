// Canonical JSON: the one byte sequence the revision-level records (manifest,
// revision record, revision warning object) are stored as. Object keys are
// sorted by bytes, there is no whitespace, strings use a fixed escaping, and
// there are no booleans, nulls or fractions. Decoders re-encode what they
// read and insist on byte equality, so equal records are equal objects.
#ifndef TESSARINE_REDUVODUVI_FORMAT_CANONICAL_H_
#define TESSARINE_REDUVODUVI_FORMAT_CANONICAL_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::format {

class CanonicalValue {
 public:
  virtual ~CanonicalValue() = default;
  // Appends this value's canonical text; fails only on a duplicate key or a
  // missing value inside it.
  virtual base::Error AppendCanonicalJSON(std::string& buf) const = 0;
};
using CanonicalValuePtr = std::shared_ptr<const CanonicalValue>;

struct CanonicalField {
  std::string key;
  CanonicalValuePtr value;  // null: "nil canonical value"
};

class CanonicalObject final : public CanonicalValue {
 public:
  explicit CanonicalObject(std::vector<CanonicalField> fields)
      : fields_(std::move(fields)) {}
  base::Error AppendCanonicalJSON(std::string& buf) const override;

 private:
  std::vector<CanonicalField> fields_;
};

class CanonicalArray final : public CanonicalValue {
 public:
  explicit CanonicalArray(std::vector<CanonicalValuePtr> items)
      : items_(std::move(items)) {}
  base::Error AppendCanonicalJSON(std::string& buf) const override;

 private:
  std::vector<CanonicalValuePtr> items_;
};

class CanonicalString final : public CanonicalValue {
 public:
  explicit CanonicalString(std::string s) : s_(std::move(s)) {}
  base::Error AppendCanonicalJSON(std::string& buf) const override;

 private:
  std::string s_;
};

class CanonicalInt final : public CanonicalValue {
 public:
  explicit CanonicalInt(int64_t v) : v_(v) {}
  base::Error AppendCanonicalJSON(std::string& buf) const override;

 private:
  int64_t v_;
};

class CanonicalUint final : public CanonicalValue {
 public:
  explicit CanonicalUint(uint64_t v) : v_(v) {}
  base::Error AppendCanonicalJSON(std::string& buf) const override;

 private:
  uint64_t v_;
};

// Shorthands that build the values above.
CanonicalValuePtr CObject(std::vector<CanonicalField> fields);
CanonicalValuePtr CArray(std::vector<CanonicalValuePtr> items);
CanonicalValuePtr CString(std::string s);
CanonicalValuePtr CInt(int64_t v);
CanonicalValuePtr CUint(uint64_t v);
CanonicalValuePtr CanonicalObjectID(const ObjectID& id);
CanonicalValuePtr CanonicalHash32(const Hash32& h);
CanonicalValuePtr CanonicalObjectIDArray(std::span<const ObjectID> ids);
CanonicalValuePtr CanonicalStringArray(std::span<const std::string> texts);

// Encodes `fields` as one top-level object; the first error and no bytes on
// failure. The caller's field order does not matter.
base::Result<std::vector<uint8_t>> CanonicalJSONObject(
    std::vector<CanonicalField> fields);

// Appends `text` as a JSON string: \b \t \n \f \r short escapes, other
// control bytes as \u00xx, \" and \\, U+2028/U+2029 escaped, each byte that
// starts no valid UTF-8 sequence as \ufffd; everything else raw.
void AppendJSONString(std::string& buf, std::string_view text);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_CANONICAL_H_
