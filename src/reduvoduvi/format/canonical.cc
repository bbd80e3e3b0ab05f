#include "reduvoduvi/format/canonical.h"

#include <algorithm>
#include <charconv>

#include "base/gofmt.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

// Length of the valid UTF-8 sequence at s[i] (s[i] >= 0x80), or 0.
size_t ValidUtf8Len(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size() - i;
  unsigned char c = p[i];
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    return k < n && p[i + k] >= lo && p[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendJSONString(std::string& buf, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  buf += '"';
  size_t start = 0, i = 0;
  auto flush = [&] { buf.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': buf += "\\\""; break;
        case '\\': buf += "\\\\"; break;
        case '\b': buf += "\\b"; break;
        case '\t': buf += "\\t"; break;
        case '\n': buf += "\\n"; break;
        case '\f': buf += "\\f"; break;
        case '\r': buf += "\\r"; break;
        default:
          buf += "\\u00";
          buf += kHex[c >> 4];
          buf += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    size_t len = ValidUtf8Len(s, i);
    if (len == 0) {
      flush();
      buf += "\\ufffd";
      start = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      buf += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  buf += '"';
}

base::Error CanonicalObject::AppendCanonicalJSON(std::string& buf) const {
  std::vector<const CanonicalField*> sorted;
  sorted.reserve(fields_.size());
  for (const auto& f : fields_) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CanonicalField* a, const CanonicalField* b) {
                     return a->key < b->key;  // unsigned byte order
                   });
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
    if (!sorted[i]->value) return WithDetail(kErrInvalidCanonical, "nil canonical value");
    if (auto err = sorted[i]->value->AppendCanonicalJSON(buf)) return err;
  }
  buf += '}';
  return {};
}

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
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v_);
  buf.append(tmp, r.ptr);
  return {};
}

base::Error CanonicalUint::AppendCanonicalJSON(std::string& buf) const {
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
CanonicalValuePtr CUint(uint64_t v) { return std::make_shared<CanonicalUint>(v); }
CanonicalValuePtr CanonicalObjectID(const ObjectID& id) { return CString(Hex(id)); }
CanonicalValuePtr CanonicalHash32(const Hash32& h) { return CString(Hex(h)); }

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
  if (auto err = CanonicalObject(std::move(fields)).AppendCanonicalJSON(buf))
    return base::Fail(err);
  return std::vector<uint8_t>(buf.begin(), buf.end());
}

}  // namespace reduvoduvi::format
