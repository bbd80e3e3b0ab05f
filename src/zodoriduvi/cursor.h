// Page cursors: opaque texts that bind a continuation to its query, sort
// order, selected libraries and the generations that served the first page,
// so a cursor never applies to another query or to a rebuilt index.
#ifndef TESSARINE_ZODORIDUVI_CURSOR_H_
#define TESSARINE_ZODORIDUVI_CURSOR_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/ids.h"

namespace zodoriduvi {

// Every decode and validation error wraps one of these; callers report them
// as "bad_cursor" and "stale_cursor". Both are the caller's to fix (start
// the paging over), so both carry category invalid argument.
inline constexpr base::Sentinel kErrBadPageCursor{
    "bad page cursor", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrStalePageCursor{
    "stale page cursor", base::Category::kInvalidArgument};

// One library's position within a paged result.
struct ShardCursor {
  LibraryID library_id;
  Generation generation = 0;
  std::string cursor;  // the library's own continuation; empty before page 1
  bool exhausted = false;
  bool operator==(const ShardCursor&) const = default;
};

struct PageCursor {
  std::string query_hash;
  SortMode sort;
  std::vector<LibraryID> libraries;  // selected, in the query's order
  std::vector<ShardCursor> shards;   // one per library, same order
  bool operator==(const PageCursor&) const = default;
};

// Base64url (no padding) of {"queryHash":..,"sort":..,"libraries":[..]|null,
// "shards":[{"libraryId":..,"generation":N[,"cursor":..][,"exhausted":true]}]
// |null}, empty lists written as null.
base::Result<std::string> EncodePageCursor(const PageCursor& c);

// Checks the form only (ValidatePageCursor checks the fit). Errors: the bare
// kErrBadPageCursor for an empty text; "bad page cursor: base64 decode: ..."
// and "bad page cursor: json decode: ...".
base::Result<PageCursor> DecodePageCursor(std::string_view text);

// base64url(SHA-256) of {"type":type,"params":[{"key":k,"value":v}...]} with
// the names in byte order: 43 characters, independent of insertion order.
std::string QueryHash(std::string_view type,
                      const std::map<std::string, std::string>& params);

// Nil when `c` may be continued with the libraries and generations now in
// use (`current`: only library_id and generation are read). Every mismatch of
// query, sort or library selection is bad ("bad page cursor: query hash
// mismatch", "...: sort mismatch", "...: selected library count mismatch",
// "...: shard count mismatch", "...: selected library mismatch", "...: shard
// library mismatch"); only then a changed generation is stale ("stale page
// cursor: generation mismatch").
base::Error ValidatePageCursor(std::string_view expected_hash,
                               std::string_view expected_sort,
                               const std::vector<ShardCursor>& current,
                               const PageCursor& c);

}  // namespace zodoriduvi

#endif  // TESSARINE_ZODORIDUVI_CURSOR_H_
