/*
 * Builds a tree of JSON values and writes it as compact text with object keys in byte order, so
 * the order in which fields were added does not change the bytes. The small factory functions make
 * shared nodes; CanonicalJSONObject starts at the root, and the nodes append themselves in turn to
 * one common buffer. The first error ends the walk and is passed up.
 */
#include "reduvoduvi/format/canonical.h"

#include <algorithm>
#include <charconv>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {

// The escaping is Go's encoder with SetEscapeHTML(false), which base owns.
void AppendJSONString(std::string& buf, std::string_view s) {
  base::AppendJsonString(&buf, s, base::JsonEscape::kPlain);
}

base::Error CanonicalObject::AppendCanonicalJSON(std::string& buf) const {
  // Sorting pointers leaves fields_ unchanged in this const method and copies no values.
  std::vector<const CanonicalField*> sorted;
  sorted.reserve(fields_.size());
  for (const auto& f : fields_) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CanonicalField* a, const CanonicalField* b) {
                     return a->key < b->key;  // unsigned byte order
                   });
  // Equal keys are neighbours after the sort. Checking before the first append means a duplicate
  // in this object adds nothing to buf.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i]->key == sorted[i - 1]->key)
      return WithDetail(kErrInvalidCanonical,
                        "duplicate key " + base::Quote(sorted[i]->key));
  }
  buf += '{';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) buf += ',';
    AppendJSONString(buf, sorted[i]->key);
    buf += ':';
    // By now the brace and the key are written, so after an error buf holds partial text that the
    // caller must discard.
    if (!sorted[i]->value)
      return WithDetail(kErrInvalidCanonical, "nil canonical value");
    if (auto err = sorted[i]->value->AppendCanonicalJSON(buf)) return err;
  }
  buf += '}';
  return {};
}

// Items keep their given order, unlike object keys, so order is part of the result.
base::Error CanonicalArray::AppendCanonicalJSON(std::string& buf) const {
  buf += '[';
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) buf += ',';
    if (!items_[i])
      return WithDetail(kErrInvalidCanonical, "nil canonical array value");
    if (auto err = items_[i]->AppendCanonicalJSON(buf)) return err;
  }
  buf += ']';
  return {};
}

base::Error CanonicalString::AppendCanonicalJSON(std::string& buf) const {
  AppendJSONString(buf, s_);
  return {};
}

base::Error CanonicalInt::AppendCanonicalJSON(std::string& buf) const {
  // The longest int64 text, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room and r.ec needs no check.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v_);
  buf.append(tmp, r.ptr);
  return {};
}

base::Error CanonicalUint::AppendCanonicalJSON(std::string& buf) const {
  // The largest uint64 has 20 digits and fits as well.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v_);
  buf.append(tmp, r.ptr);
  return {};
}

CanonicalValuePtr CObject(std::vector<CanonicalField> fields) {
  return std::make_shared<CanonicalObject>(std::move(fields));
}
CanonicalValuePtr CArray(std::vector<CanonicalValuePtr> items) {
  return std::make_shared<CanonicalArray>(std::move(items));
}
CanonicalValuePtr CString(std::string s) {
  return std::make_shared<CanonicalString>(std::move(s));
}
CanonicalValuePtr CInt(int64_t v) { return std::make_shared<CanonicalInt>(v); }
CanonicalValuePtr CUint(uint64_t v) {
  return std::make_shared<CanonicalUint>(v);
}
CanonicalValuePtr CanonicalObjectID(const ObjectID& id) {
  return CString(Hex(id));
}
CanonicalValuePtr CanonicalHash32(const Hash32& h) { return CString(Hex(h)); }

// The same IDs in another order give other bytes; a caller to whom order means nothing must sort
// them first.
CanonicalValuePtr CanonicalObjectIDArray(std::span<const ObjectID> ids) {
  std::vector<CanonicalValuePtr> items;
  items.reserve(ids.size());
  for (const auto& id : ids) items.push_back(CanonicalObjectID(id));
  return CArray(std::move(items));
}

CanonicalValuePtr CanonicalStringArray(std::span<const std::string> texts) {
  std::vector<CanonicalValuePtr> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(CString(t));
  return CArray(std::move(items));
}

base::Result<std::vector<uint8_t>> CanonicalJSONObject(
    std::vector<CanonicalField> fields) {
  std::string buf;
  // The buffer is local, so partial text from a failed walk is dropped here.
  if (auto err = CanonicalObject(std::move(fields)).AppendCanonicalJSON(buf))
    return base::Fail(err);
  return std::vector<uint8_t>(buf.begin(), buf.end());
}

}  // namespace reduvoduvi::format
