/*
 * Packs the state of a paged query into opaque base64url text over a small JSON document, unpacks
 * it, and decides whether it may still be used. The encoder writes the JSON by hand, so member
 * order and omissions are fixed, while the decoder reads into private wire structs and then moves
 * the values into the public ones. Decoding accepts any well-formed text, so a caller continuing a
 * query has to pass the result on to ValidatePageCursor, with a QueryHash worked out from the
 * present query. The text form of item ids is built here too.
 */
#include "zodoriduvi/cursor.h"

#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi {

// The two free-form parts are base64url, whose alphabet has no colon, so the separators stay
// unambiguous. Generation and kind go in as they are, which relies on a kind holding no colon.
std::string GlobalItemID::String() const {
  std::string out = base::Base64RawURLEncode(library_id);
  out.push_back(':');
  out.append(std::to_string(generation));
  out.push_back(':');
  out.append(kind);
  out.push_back(':');
  out.append(base::Base64RawURLEncode(local_id));
  return out;
}

namespace {

// The decoded form, where absent lists stay absent.
struct WireShard {
  std::string library_id;
  uint64_t generation = 0;
  std::string cursor;
  // The encoder writes this member only when it is true and `cursor` only when it is not empty, so
  // these defaults restore what was left out.
  bool exhausted = false;
};
struct WireCursor {
  std::string query_hash;
  std::string sort;
  std::optional<std::vector<std::string>> libraries;
  std::optional<std::vector<WireShard>> shards;
};

// The member names here and in the overload below must match the literals in EncodePageCursor;
// changing one side alone breaks the round trip.
void ReadJson(base::JsonFields& f, WireShard& s) {
  f.Field("libraryId", &s.library_id);
  f.Field("generation", &s.generation);
  f.Field("cursor", &s.cursor);
  f.Field("exhausted", &s.exhausted);
}

void ReadJson(base::JsonFields& f, WireCursor& c) {
  f.Field("queryHash", &c.query_hash);
  f.Field("sort", &c.sort);
  f.Field("libraries", &c.libraries);
  f.Field("shards", &c.shards);
}

// The message carries the detail while the wrapped sentinel lets callers test for the kind of
// error with base::Is.
base::Error Bad(std::string_view what) {
  return base::WithCause(std::string("bad page cursor: ") + std::string(what),
                         kErrBadPageCursor);
}

}  // namespace

base::Result<std::string> EncodePageCursor(const PageCursor& c) {
  std::string out = "{\"queryHash\":";
  base::AppendJsonString(&out, c.query_hash);
  out.append(",\"sort\":");
  base::AppendJsonString(&out, c.sort);
  out.append(",\"libraries\":");
  if (c.libraries.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < c.libraries.size(); ++i) {
      if (i) out.push_back(',');
      base::AppendJsonString(&out, c.libraries[i]);
    }
    out.push_back(']');
  }
  out.append(",\"shards\":");
  if (c.shards.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < c.shards.size(); ++i) {
      const ShardCursor& s = c.shards[i];
      if (i) out.push_back(',');
      out.append("{\"libraryId\":");
      base::AppendJsonString(&out, s.library_id);
      out.append(",\"generation\":");
      out.append(std::to_string(s.generation));
      if (!s.cursor.empty()) {
        out.append(",\"cursor\":");
        base::AppendJsonString(&out, s.cursor);
      }
      if (s.exhausted) out.append(",\"exhausted\":true");
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return base::Base64RawURLEncode(out);
}

base::Result<PageCursor> DecodePageCursor(std::string_view text) {
  if (text.empty()) return base::Fail(kErrBadPageCursor);
  auto raw = base::Base64RawURLDecode(text);
  if (!raw) return base::Fail(Bad("base64 decode: " + raw.error().Message()));
  WireCursor w;
  if (base::Error e = base::DecodeJson(*raw, &w)) {
    return base::Fail(Bad("json decode: " + e.Message()));
  }
  PageCursor c;
  c.query_hash = std::move(w.query_hash);
  c.sort = std::move(w.sort);
  // A list without a value leaves the vector empty, so an empty list written as null comes back
  // equal.
  if (w.libraries) c.libraries = std::move(*w.libraries);
  if (w.shards) {
    for (WireShard& s : *w.shards) {
      // Filled by position, so this order must follow the field order of ShardCursor.
      c.shards.push_back({std::move(s.library_id), s.generation,
                          std::move(s.cursor), s.exhausted});
    }
  }
  return c;
}

// Keys and values are escaped as JSON strings, so a quote or comma inside a value cannot pass for
// structure. Any change to the bytes of this document changes the hash and makes cursors already
// handed out fail validation.
std::string QueryHash(std::string_view type,
                      const std::map<std::string, std::string>& params) {
  // std::map keeps the names in unsigned byte order already.
  std::string doc = "{\"type\":";
  base::AppendJsonString(&doc, type);
  doc.append(",\"params\":[");
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) doc.push_back(',');
    first = false;
    doc.append("{\"key\":");
    base::AppendJsonString(&doc, k);
    doc.append(",\"value\":");
    base::AppendJsonString(&doc, v);
    doc.push_back('}');
  }
  doc.append("]}");
  base::Sha256Digest d = base::Sha256(doc);
  return base::Base64RawURLEncode(std::span<const uint8_t>(d.data(), d.size()));
}

base::Error ValidatePageCursor(std::string_view expected_hash,
                               std::string_view expected_sort,
                               const std::vector<ShardCursor>& current,
                               const PageCursor& c) {
  if (c.query_hash != expected_hash) return Bad("query hash mismatch");
  if (c.sort != expected_sort) return Bad("sort mismatch");
  // Both size checks must come before the loops, which index `libraries` and `shards` with
  // positions of `current`.
  if (current.size() != c.libraries.size()) {
    return Bad("selected library count mismatch");
  }
  if (current.size() != c.shards.size()) return Bad("shard count mismatch");
  for (size_t i = 0; i < current.size(); ++i) {
    if (c.libraries[i] != current[i].library_id) {
      return Bad("selected library mismatch");
    }
    if (c.shards[i].library_id != current[i].library_id) {
      return Bad("shard library mismatch");
    }
  }
  // A separate pass, so that a wrong library at a later position wins over a stale generation at
  // an earlier one. Against a cursor for A at 4 and B at 9, current A at 5 and C at 9 is a library
  // mismatch, not stale.
  for (size_t i = 0; i < current.size(); ++i) {
    if (c.shards[i].generation != current[i].generation) {
      return base::WithCause("stale page cursor: generation mismatch",
                             kErrStalePageCursor);
    }
  }
  return {};
}

}  // namespace zodoriduvi
