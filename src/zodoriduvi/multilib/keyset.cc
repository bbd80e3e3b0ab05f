/*
 * Turns results into text keys that hold their sort position, reads number and path back out of
 * such keys, and packs the keys into JSON cursor texts. For cleanup entries, CleanupEntryKey,
 * CandidateKeyAfter and CleanupEntryLess express one order and have to change together; if they
 * disagreed, rows could be skipped or repeated at a page break. The parsers rely on the layout: a
 * five-byte prefix, then fields parted by NUL bytes. Functions that read keys or cursors accept
 * malformed text and answer with an empty value, a byte comparison or an error.
 */
#include "zodoriduvi/multilib/keyset.h"

#include <fmt/format.h>

#include <charconv>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "zodoriduvi/cursor.h"

namespace zodoriduvi::multilib {

namespace {

constexpr char kNul = '\0';

// The complement makes larger values sort first, and the fixed width of 16 digits keeps byte order
// equal to number order. For example, 8 becomes fffffffffffffff7 and 7 becomes fffffffffffffff8,
// so 8 comes first.
void AppendHexComplement(std::string* out, uint64_t v) {
  fmt::format_to(std::back_inserter(*out), "{:016x}", ~v);
}

// The leading NUL also ends the path written before it, so callers must not add one of their own.
void AppendIdentity(std::string* out, const GlobalItemID& id) {
  out->push_back(kNul);
  out->append(id.library_id);
  out->push_back(kNul);
  out->append(id.kind);
  out->push_back(kNul);
  out->append(id.local_id);
}

// Marks a directory for PathCompare, which places it differently from a file of the same name. A
// path that already ends in "/" is left alone, and an empty directory path becomes "/".
std::string MarkedPath(std::string_view path, bool is_dir) {
  std::string p(path);
  if (is_dir && (p.empty() || p.back() != '/')) p.push_back('/');
  return p;
}

// The text between a numbered key's prefix and its first NUL, parsed.
bool ParseHexField(std::string_view key, uint64_t* out) {
  // The search starts after the prefix; callers have already checked that the key begins with one
  // of the five-byte prefixes, so the substr below stays in range.
  const size_t nul = key.find(kNul, 5);
  if (nul == std::string_view::npos) return false;
  std::string_view hex = key.substr(5, nul - 5);
  if (hex.empty()) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  // Both checks are needed: ec catches text with no leading hex digit and values beyond 64 bits,
  // while the pointer test catches trailing characters such as the "z" in "1fz". `out` is written
  // only on success.
  if (ec != std::errc() || ptr != hex.data() + hex.size()) return false;
  *out = v;
  return true;
}

// A decoded numbered or name key: number (complemented back), path and the
// identity fields as one byte string.
struct SplitKey {
  // The views point into the key given to Split, so that key has to outlive this struct.
  uint64_t number = 0;
  std::string_view path;
  std::string_view rest;
};

bool Split(std::string_view key, bool numbered, SplitKey* out) {
  std::string_view body = key.substr(5);
  if (numbered) {
    if (!ParseHexField(key, &out->number)) return false;
    out->number = ~out->number;
    // This find cannot miss, because ParseHexField succeeds only when a NUL follows the number.
    body = body.substr(body.find(kNul) + 1);
  }
  const size_t nul = body.find(kNul);
  if (nul == std::string_view::npos) return false;
  out->path = body.substr(0, nul);
  out->rest = body.substr(nul + 1);
  return true;
}

// A key travels as a JSON string; a key that is not valid UTF-8 (a file
// name of raw bytes) would lose bytes there, so it travels as base64url
// under the member's name with "Raw" appended.
void AppendKeyMember(std::string* out, std::string_view name,
                     std::string_view key) {
  const bool raw = !base::utf8::ValidString(key);
  // With a raw key the conditional yields a view of a temporary string. It is valid because the
  // temporary lives until this call ends; keeping the view in a variable would leave it dangling.
  base::AppendJsonString(out, raw ? std::string(name) + "Raw" : name);
  out->push_back(':');
  base::AppendJsonString(out, raw ? base::Base64RawURLEncode(key) : key);
}

// An empty `raw` leaves the plain key as decoded. Otherwise the raw bytes replace it, so the raw
// member wins if a text carries both. False means the base64url is malformed, and `key` is then
// unchanged.
bool TakeKey(std::string* key, const std::string& raw) {
  if (raw.empty()) return true;
  auto bytes = base::Base64RawURLDecode(raw);
  if (!bytes) return false;
  *key = std::move(*bytes);
  return true;
}

struct KeysetPayload {
  std::string last_key;
  std::string last_key_raw;
};
void ReadJson(base::JsonFields& f, KeysetPayload& p) {
  f.Field("lastKey", &p.last_key);
  f.Field("lastKeyRaw", &p.last_key_raw);
}
struct CleanupKeysetPayload {
  std::string entry_last_key;
  std::string entry_last_key_raw;
  std::string top_file_last_key;
  std::string top_file_last_key_raw;
};
void ReadJson(base::JsonFields& f, CleanupKeysetPayload& p) {
  f.Field("entryLastKey", &p.entry_last_key);
  f.Field("entryLastKeyRaw", &p.entry_last_key_raw);
  f.Field("topFileLastKey", &p.top_file_last_key);
  f.Field("topFileLastKeyRaw", &p.top_file_last_key_raw);
}

// Attaching kErrBadPageCursor as the cause lets callers recognise a bad cursor without comparing
// message texts.
base::Error BadPayload(std::string_view what) {
  return base::WithCause("bad page cursor: " + std::string(what),
                         kErrBadPageCursor);
}

// Compares in the field order that AppendIdentity writes. Since NUL is the smallest byte,
// comparing the written fields as one string gives the same answer as long as no field contains a
// NUL.
int CompareIdentity(const GlobalItemID& a, const GlobalItemID& b) {
  if (int c = a.library_id.compare(b.library_id)) return c;
  if (int c = a.kind.compare(b.kind)) return c;
  return a.local_id.compare(b.local_id);
}

}  // namespace

std::string FilenameCandidateKey(const overlay::Candidate& c) {
  std::string k = "name:";
  k.append(MarkedPath(c.path, c.is_dir));
  AppendIdentity(&k, c.id);
  return k;
}

std::string TimelineCandidateKey(const overlay::Candidate& c) {
  std::string k = "time:";
  AppendHexComplement(&k, c.mod_time);
  k.push_back(kNul);
  k.append(c.path);
  AppendIdentity(&k, c.id);
  return k;
}

std::string CleanupEntryKey(const cold::CleanupEntry& e) {
  std::string k = "size:";
  AppendHexComplement(&k, e.size);
  k.push_back(kNul);
  k.append(MarkedPath(e.path, e.is_dir));
  AppendIdentity(&k, e.id);
  return k;
}

// A hint has no directory flag to consult, so the path goes in unmarked, just as CleanupHintLess
// compares it.
std::string CleanupHintKey(const cold::CleanupHint& h) {
  std::string k = "size:";
  AppendHexComplement(&k, h.size);
  k.push_back(kNul);
  k.append(h.path);
  AppendIdentity(&k, h.id);
  return k;
}

// Skips the "name:" prefix, or the whole number field of a "time:" or "size:" key, and returns the
// text up to the next NUL. A key with none of these prefixes is read as starting with its path.
// Directory marks stay in the result.
std::string PathFromKeysetKey(std::string_view key) {
  if (key.empty()) return {};
  std::string_view rest = key;
  if (key.starts_with("name:")) {
    rest.remove_prefix(5);
  } else if (key.starts_with("time:") || key.starts_with("size:")) {
    const size_t nul = key.find(kNul);
    if (nul == std::string_view::npos) return {};
    rest = key.substr(nul + 1);
  }
  const size_t nul = rest.find(kNul);
  if (nul == std::string_view::npos) return {};
  return std::string(rest.substr(0, nul));
}

std::pair<uint64_t, std::string> TimelineResumeFromKeysetKey(
    std::string_view key) {
  if (!key.starts_with("time:")) return {0, PathFromKeysetKey(key)};
  uint64_t v = 0;
  if (!ParseHexField(key, &v)) return {0, {}};
  return {~v, PathFromKeysetKey(key)};
}

std::pair<uint64_t, std::string> CleanupResumeFromKeysetKey(
    std::string_view key) {
  if (!key.starts_with("size:")) return {0, PathFromKeysetKey(key)};
  uint64_t v = 0;
  if (!ParseHexField(key, &v)) return {0, {}};
  // Undoes the complement: fffffffffffffff8 gives size 7.
  return {~v, PathFromKeysetKey(key)};
}

bool CandidateKeyAfter(std::string_view key, std::string_view after) {
  for (std::string_view prefix : {"name:", "time:", "size:"}) {
    // Both keys must share the prefix, since fields of different key kinds cannot be compared with
    // each other.
    if (!key.starts_with(prefix) || !after.starts_with(prefix)) continue;
    const bool numbered = prefix != "name:";
    SplitKey a, b;
    // If either key does not split, the comparison falls back to the plain byte order at the end,
    // so malformed keys still get a definite answer.
    if (!Split(key, numbered, &a) || !Split(after, numbered, &b)) break;
    if (a.number != b.number) {
      // Times and sizes run downwards.
      return a.number < b.number;
    }
    if (int c = cold::PathCompare(a.path, b.path)) return c > 0;
    // Reached when number and path are equal, for instance the same directory in two libraries.
    // The identity decides, and equal keys give false, so the row a cursor names is not returned
    // again.
    return a.rest > b.rest;
  }
  return key > after;
}

base::Result<std::string> EncodeKeysetCursor(std::string_view last_key) {
  if (last_key.empty()) return std::string();
  std::string out = "{";
  AppendKeyMember(&out, "lastKey", last_key);
  out.push_back('}');
  return out;
}

base::Result<std::string> DecodeKeysetCursor(std::string_view text) {
  if (text.empty()) return std::string();
  KeysetPayload p;
  // TakeKey runs only after the JSON has decoded without error. Both kinds of failure end in the
  // same message.
  if (base::Error e = base::DecodeJson(text, &p);
      e || !TakeKey(&p.last_key, p.last_key_raw)) {
    return base::Fail(BadPayload("invalid keyset cursor"));
  }
  // A member of a local is not moved implicitly on return, so std::move saves copying the key.
  return std::move(p.last_key);
}

base::Result<std::string> EncodeCleanupKeysetCursor(
    std::string_view entry_last_key, std::string_view top_file_last_key) {
  if (entry_last_key.empty() && top_file_last_key.empty()) {
    return std::string();
  }
  std::string out = "{";
  if (!entry_last_key.empty()) {
    AppendKeyMember(&out, "entryLastKey", entry_last_key);
  }
  if (!top_file_last_key.empty()) {
    // A size above 1 means an entry key was written after the brace. With only a top-file key, no
    // comma may appear.
    if (out.size() > 1) out.push_back(',');
    AppendKeyMember(&out, "topFileLastKey", top_file_last_key);
  }
  out.push_back('}');
  return out;
}

base::Result<std::pair<std::string, std::string>> DecodeCleanupKeysetCursor(
    std::string_view text) {
  if (text.empty()) return std::pair<std::string, std::string>();
  CleanupKeysetPayload p;
  if (base::Error e = base::DecodeJson(text, &p);
      e || !TakeKey(&p.entry_last_key, p.entry_last_key_raw) ||
      !TakeKey(&p.top_file_last_key, p.top_file_last_key_raw)) {
    return base::Fail(BadPayload("invalid cleanup keyset cursor"));
  }
  return std::pair{std::move(p.entry_last_key), std::move(p.top_file_last_key)};
}

// Two results with the same path are told apart by their identity, which keeps the order strict
// when several libraries hold the same path.
bool CandidatePathLess(const overlay::Candidate& a,
                       const overlay::Candidate& b) {
  if (int c = cold::PathCompare(MarkedPath(a.path, a.is_dir),
                                MarkedPath(b.path, b.is_dir))) {
    return c < 0;
  }
  return CompareIdentity(a.id, b.id) < 0;
}

bool CandidateTimeLess(const overlay::Candidate& a,
                       const overlay::Candidate& b) {
  if (a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
  return CandidatePathLess(a, b);
}

bool CleanupEntryLess(const cold::CleanupEntry& a,
                      const cold::CleanupEntry& b) {
  if (a.size != b.size) return a.size > b.size;
  if (int c = cold::PathCompare(MarkedPath(a.path, a.is_dir),
                                MarkedPath(b.path, b.is_dir))) {
    return c < 0;
  }
  return CompareIdentity(a.id, b.id) < 0;
}

// Compares the bare paths, matching the unmarked path in CleanupHintKey.
bool CleanupHintLess(const cold::CleanupHint& a, const cold::CleanupHint& b) {
  if (a.size != b.size) return a.size > b.size;
  if (int c = cold::PathCompare(a.path, b.path)) return c < 0;
  return CompareIdentity(a.id, b.id) < 0;
}

}  // namespace zodoriduvi::multilib
