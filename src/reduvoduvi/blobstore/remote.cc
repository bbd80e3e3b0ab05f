/*
 * Finds out what a networked store can be relied on for by trying it, and holds small helpers that
 * such stores share. The probe starts from the unprobed flags and corrects them with one small
 * object that it puts, reads, lists and deletes. The order matters: the object must still be
 * stored while it is read and listed, and the finalize flag is derived last from the others.
 */
#include "reduvoduvi/blobstore/remote.h"

#include <algorithm>

namespace reduvoduvi::blobstore {

BackendCapabilities UnprobedRemoteCapabilities() {
  BackendCapabilities c = FullCapabilities();
  c.safe_overwrite = false;
  return c;
}

std::unique_ptr<ReadCloser> MemoryReader(std::vector<uint8_t> data) {
  return std::make_unique<OwnedBytesReader>(std::move(data));
}

std::string SanitizeServerText(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // char may be signed: a UTF-8 byte such as 0xC3 would then be negative, count as below 0x20
    // and be replaced.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::chrono::nanoseconds RetryBackoff(std::chrono::nanoseconds first,
                                      std::chrono::nanoseconds max,
                                      int attempt) {
  if (first <= std::chrono::nanoseconds::zero())
    return std::chrono::nanoseconds::zero();
  auto wait = first;
  for (int i = 1; i < attempt; ++i) {
    wait *= 2;
    if (max > std::chrono::nanoseconds::zero() && wait > max) {
      wait = max;
      break;
    }
  }
  return wait;
}

bool ProbeRangeRead(const base::Context& ctx, RangeReader& store,
                    const ObjectRef& ref, std::span<const uint8_t> bytes) {
  auto rc = store.GetRange(ctx, ref, 1, 4);
  if (!rc) return false;
  auto all = format::ReadAll(**rc);
  // Closed before the result is judged, so a failed read does not leave the reader open.
  bool closed = !(*rc)->Close();
  return all && closed && all->size() == 4 &&
         std::equal(all->begin(), all->end(), bytes.begin() + 1);
}

base::Result<BackendCapabilities> ProbeRemoteCapabilities(
    const base::Context& ctx, IterableBlobStore& store, RangeReader& ranges,
    ObjectDeleter& deleter, const ProbeOutline& outline) {
  BackendCapabilities caps = UnprobedRemoteCapabilities();
  if (outline.before_put) outline.before_put(caps);
  std::vector<uint8_t> bytes(outline.content.begin(), outline.content.end());
  auto ref = NewObjectRef(kKindData, outline.key, bytes);
  if (!ref) return base::Fail(ref.error());
  if (PutBytes(ctx, store, *ref, bytes)) {
    caps.put = false;
    caps.unsafe_finalize = true;
    return caps;
  }
  bool deleted = false;
  // Registered only once the put has succeeded. If the delete below fails, this one tries again,
  // and its own error no longer affects the flags.
  base::ScopeExit cleanup([&] {
    if (!deleted) base::IgnoreError(deleter.Delete(base::Context(), *ref));
  });
  auto got = GetBytes(ctx, store, *ref);
  caps.get = got.has_value() && *got == bytes;
  caps.get_range = ProbeRangeRead(ctx, ranges, *ref, bytes);
  auto listed = store.List(ctx, kKindData);
  if (!listed) {
    caps.list = caps.reliable_list = false;
    caps.weak_listing = true;
  } else {
    caps.reliable_list =
        std::any_of(listed->begin(), listed->end(), [&](const ObjectRef& r) {
          return r.kind == ref->kind && r.id == ref->id;
        });
    caps.weak_listing = !caps.reliable_list;
  }
  if (outline.after_list) outline.after_list(caps, *ref);
  if (deleter.Delete(ctx, *ref)) {
    caps.safe_delete = false;
  } else {
    deleted = true;
    auto e = store.Exists(ctx, *ref);
    caps.safe_delete = e.has_value() && !*e;
  }
  if (outline.check_second_delete &&
      !base::Is(deleter.Delete(ctx, *ref), kErrObjectNotFound))
    caps.safe_delete = false;
  // Computed after every step that can clear a flag, including safe_mkcol, which only the store's
  // callbacks can change here. It replaces whatever those callbacks left in unsafe_finalize.
  caps.unsafe_finalize = caps.weak_listing || !caps.reliable_list ||
                         !caps.safe_delete || !caps.safe_mkcol;
  return caps;
}

}  // namespace reduvoduvi::blobstore
