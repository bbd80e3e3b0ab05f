// Keyset keys and per-shard cursor payloads.
//
// A key fixes a result's place in its page order; fields are separated by
// single NUL bytes and numbers are 16 lower-case hex digits of the bitwise
// complement, so that byte order gives descending time or size:
//   name: "name:" path NUL library NUL kind NUL local
//   time: "time:" hex(~mtime) NUL path NUL library NUL kind NUL local
//   size: "size:" hex(~size) NUL path NUL library NUL kind NUL local
// A directory's path in a name or size key ends in "/", so that a key
// compares in the same order as the page (the path order reads the mark).
// Keys hold library-relative paths, never scoped ones.
#ifndef TESSARINE_ZODORIDUVI_MULTILIB_KEYSET_H_
#define TESSARINE_ZODORIDUVI_MULTILIB_KEYSET_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "zodoriduvi/cold/records.h"
#include "zodoriduvi/overlay/records.h"

namespace zodoriduvi::multilib {

std::string FilenameCandidateKey(const overlay::Candidate& c);
std::string TimelineCandidateKey(const overlay::Candidate& c);
std::string CleanupEntryKey(const cold::CleanupEntry& e);
std::string CleanupHintKey(const cold::CleanupHint& h);

// The path part of any key ("" when it cannot be read).
std::string PathFromKeysetKey(std::string_view key);
// (time, path) of a "time:" key; (0, "") when it cannot be read; another
// key gives (0, its path).
std::pair<uint64_t, std::string> TimelineResumeFromKeysetKey(
    std::string_view key);
// (size, path) of a "size:" key, the same way.
std::pair<uint64_t, std::string> CleanupResumeFromKeysetKey(
    std::string_view key);

// True when `key` lies strictly after `after`. Name keys compare their
// paths in the path order, then the rest as bytes; size keys compare size
// (larger first), then paths in the path order, then the rest as bytes;
// anything else compares as bytes.
bool CandidateKeyAfter(std::string_view key, std::string_view after);

// The per-shard cursor texts: {"lastKey":..} and {"entryLastKey":..,
// "topFileLastKey":..}, members omitted when empty; a key that is not valid
// UTF-8 goes exactly as base64url under "lastKeyRaw" (and so on) instead;
// the empty text when
// every key is empty. Decoding a text that is not such an object fails with
// "bad page cursor: invalid keyset cursor" (or "... invalid cleanup keyset
// cursor"), wrapping kErrBadPageCursor.
base::Result<std::string> EncodeKeysetCursor(std::string_view last_key);
base::Result<std::string> DecodeKeysetCursor(std::string_view text);
base::Result<std::string> EncodeCleanupKeysetCursor(
    std::string_view entry_last_key, std::string_view top_file_last_key);
base::Result<std::pair<std::string, std::string>> DecodeCleanupKeysetCursor(
    std::string_view text);

// The name page order: PathCompare of the paths (a directory with "/"),
// then library id, kind, local id.
bool CandidatePathLess(const overlay::Candidate& a,
                       const overlay::Candidate& b);
// Newer first, then CandidatePathLess.
bool CandidateTimeLess(const overlay::Candidate& a,
                       const overlay::Candidate& b);
// Larger first, then as CandidatePathLess.
bool CleanupEntryLess(const cold::CleanupEntry& a, const cold::CleanupEntry& b);
bool CleanupHintLess(const cold::CleanupHint& a, const cold::CleanupHint& b);

}  // namespace zodoriduvi::multilib

#endif  // TESSARINE_ZODORIDUVI_MULTILIB_KEYSET_H_
