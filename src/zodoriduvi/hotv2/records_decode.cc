// Decoding of the stored JSON values, with the binding rules of the
// program's JSON reader: members matched exactly or case-insensitively, in
// document order (the last one wins), null leaves a member unchanged,
// integers must be integer literals that fit the member, unknown members
// are ignored, invalid UTF-8 inside strings becomes U+FFFD.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "zodoriduvi/hotv2/hotv2.h"

namespace zodoriduvi::hotv2 {
namespace {

// Folds a member name for case-insensitive matching: ASCII letters to lower
// case, KELVIN SIGN to "k" and LONG S to "s" (the two non-ASCII runes that
// fold onto ASCII letters).
std::string FoldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// One bindable member of a record.
struct Member {
  std::string_view name;   // JSON name
  std::string_view type;   // Go type name, for error texts
  uint64_t max = 0;        // integer members: the largest value
  uint64_t* int_value = nullptr;
  std::string* str_value = nullptr;
};

// Binds one JSON object to a fixed set of members. Nested values of
// unknown members are skipped.
class Binder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Binder(std::string_view record, std::vector<Member> members)
      : record_(record), members_(std::move(members)) {}

  const std::string& error() const { return error_; }
  bool truncated() const { return truncated_; }

  // null leaves a member unchanged; as the whole value it leaves the record
  // as it is.
  bool null() override { return true; }
  bool boolean(bool) override { return TypeError("bool"); }
  bool number_integer(number_integer_t v) override {
    // nlohmann reports only negative integers (and -0) here.
    return NumberError(std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 0) return TopLevel("number");
    if (depth_ != 1) return true;
    const Member* m = Current();
    if (m == nullptr) return true;
    if (m->int_value == nullptr) return TypeError("number");
    if (v > m->max) return NumberError(std::to_string(v));
    *m->int_value = v;
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    return NumberError(text);
  }
  bool string(string_t& v) override {
    if (depth_ == 0) return TopLevel("string");
    if (depth_ != 1) return true;
    const Member* m = Current();
    if (m == nullptr) return true;
    if (m->str_value == nullptr) return TypeError("string");
    *m->str_value = v;
    return true;
  }
  bool binary(binary_t&) override { return TypeError("binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && Current() != nullptr) return TypeError("object");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return TopLevel("array");
    if (depth_ == 1 && Current() != nullptr) return TypeError("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      // Position is one past the offending byte.
      truncated_ = ex.id == 101 && position > input_size_;
      error_ = truncated_ ? "unexpected end of JSON input"
                          : "invalid character in JSON input at offset " +
                                std::to_string(position > 0 ? position - 1 : 0);
    }
    return false;
  }

  void set_input_size(size_t n) { input_size_ = n; }

 private:
  const Member* Current() const {
    for (const Member& m : members_) {
      if (m.name == key_) return &m;
    }
    std::string folded = FoldName(key_);
    for (const Member& m : members_) {
      if (FoldName(m.name) == folded) return &m;
    }
    return nullptr;
  }
  bool TopLevel(std::string_view what) {
    error_ = "json: cannot unmarshal " + std::string(what) +
             " into Go value of type hotv2." + std::string(record_);
    return false;
  }
  bool TypeError(std::string_view what) {
    if (depth_ == 0) return TopLevel(what);
    if (depth_ != 1) return true;
    const Member* m = Current();
    if (m == nullptr) return true;
    error_ = "json: cannot unmarshal " + std::string(what) +
             " into Go struct field " + std::string(record_) + "." +
             std::string(m->name) + " of type " + std::string(m->type);
    return false;
  }
  bool NumberError(const std::string& text) {
    if (depth_ == 0) return TopLevel("number");
    if (depth_ != 1) return true;
    const Member* m = Current();
    if (m == nullptr) return true;
    return TypeError("number " + text);
  }

  std::string_view record_;
  std::vector<Member> members_;
  int depth_ = 0;
  std::string key_;
  std::string error_;
  bool truncated_ = false;
  size_t input_size_ = 0;
};

base::Error Bind(std::string_view value, Binder& binder) {
  if (value.empty()) return base::NewError("unexpected end of JSON input");
  // Go's decoder takes invalid UTF-8 inside strings as U+FFFD; nlohmann
  // refuses it, so replace the bad bytes first.
  std::string text = base::utf8::ToValidUTF8PerByte(value);
  binder.set_input_size(text.size());
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &binder,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception& e) {
    return base::NewError(std::string("json: ") + e.what());
  }
  if (!ok) {
    return base::NewError(binder.error().empty() ? "json: invalid value"
                                                 : binder.error());
  }
  return {};
}

constexpr uint64_t kU8 = std::numeric_limits<uint8_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

base::Error DecodeMutationRecord(std::string_view value, Record* out) {
  uint64_t kind = 0, path_kind = 0, size = 0, mod_time = 0, mode = 0;
  std::string path;
  Binder binder("mutationRecord",
                {{"kind", "hotv2.MutationKind", kU8, &kind, nullptr},
                 {"path", "string", 0, nullptr, &path},
                 {"pathKind", "pathorder.Kind", kU8, &path_kind, nullptr},
                 {"size", "uint64", kU64, &size, nullptr},
                 {"modTime", "uint64", kU64, &mod_time, nullptr},
                 {"mode", "uint32", kU32, &mode, nullptr}});
  if (base::Error err = Bind(value, binder)) return err;
  out->kind = static_cast<MutationKind>(kind);
  out->path = path;
  out->entry.path = std::move(path);
  out->entry.kind = static_cast<pathorder::Kind>(path_kind);
  out->entry.size = size;
  out->entry.mod_time = mod_time;
  out->entry.mode = static_cast<uint32_t>(mode);
  return {};
}

base::Result<Stats> DecodeStats(std::string_view value) {
  Stats s;
  Binder binder("Stats",
                {{"mutations", "uint64", kU64, &s.mutations, nullptr},
                 {"upserts", "uint64", kU64, &s.upserts, nullptr},
                 {"tombstones", "uint64", kU64, &s.tombstones, nullptr},
                 {"exactTombstones", "uint64", kU64, &s.exact_tombstones,
                  nullptr},
                 {"subtreeTombstones", "uint64", kU64, &s.subtree_tombstones,
                  nullptr},
                 {"estimatedBytes", "uint64", kU64, &s.estimated_bytes,
                  nullptr}});
  if (base::Error err = Bind(value, binder)) return base::Fail(err);
  return s;
}

}  // namespace zodoriduvi::hotv2
