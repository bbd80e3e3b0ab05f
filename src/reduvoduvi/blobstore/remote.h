// Helpers shared by the stores that reach a repository over a network
// (SFTP, WebDAV): server text inside our messages, retry waits and the
// probe's ranged read.
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_REMOTE_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_REMOTE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "reduvoduvi/blobstore/blobstore.h"

namespace reduvoduvi::blobstore {

// What a remote store promises before it has been probed: everything but a
// server that keeps a stored object when asked to replace it.
BackendCapabilities UnprobedRemoteCapabilities();

// A reader over bytes it owns; closing does nothing.
std::unique_ptr<ReadCloser> MemoryReader(std::vector<uint8_t> data);

// Server-controlled text inside our messages: every control character
// (below 0x20, and 0x7f) becomes '?'; other bytes stay.
std::string SanitizeServerText(std::string_view text);

// The wait before retry number `attempt` (1 for the first retry): `first`
// doubled per earlier retry, held at `max` when max is positive. Zero when
// `first` is zero or less (no waiting).
std::chrono::nanoseconds RetryBackoff(std::chrono::nanoseconds first,
                                      std::chrono::nanoseconds max,
                                      int attempt);

// Whether `store` serves bytes 1..4 of `ref` (whose stored bytes are
// `bytes`, at least five long) exactly, and closes the reader cleanly.
bool ProbeRangeRead(const base::Context& ctx, RangeReader& store,
                    const ObjectRef& ref, std::span<const uint8_t> bytes);

// The capability probe that every remote store runs, with the steps in
// which stores differ left to the store.
struct ProbeOutline {
  std::string_view content;  // the probe object's bytes
  std::string_view key;      // its object-identifier key
  // Before the put (creating the repository's collection, say); may clear
  // flags.
  std::function<void(BackendCapabilities&)> before_put;
  // After the listing, while the probe object is stored (an overwrite
  // test, say).
  std::function<void(BackendCapabilities&, const ObjectRef&)> after_list;
  // Whether a second delete must report the object as missing.
  bool check_second_delete = false;
};

// Puts a "data" probe object, reads it whole and in part, lists it and
// deletes it, starting from UnprobedRemoteCapabilities. A failed put clears
// Put and sets UnsafeFinalize and probes nothing else. Once stored, the
// probe is deleted on every way out, with a scope that is never cancelled,
// unless a delete of the probe already succeeded. Fails only when the probe
// reference cannot be built.
base::Result<BackendCapabilities> ProbeRemoteCapabilities(
    const base::Context& ctx, IterableBlobStore& store, RangeReader& ranges,
    ObjectDeleter& deleter, const ProbeOutline& outline);

}  // namespace reduvoduvi::blobstore

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_REMOTE_H_
