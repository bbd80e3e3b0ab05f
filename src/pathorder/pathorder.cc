/*
 * Defines one order over paths and answers questions about their place in the tree. The comparing,
 * key and subtree functions test a path with IsNormalized and clean it only if that fails, with
 * the root becoming the empty text. The result goes to the component comparison or to the key
 * builder, and these two must agree: sorting keys by their bytes has to give the order of Compare.
 * NormalizedSortableKeyInto skips the test and relies on its caller.
 */
#include "pathorder/pathorder.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/paths.h"
#include "base/strings.h"
#include "mosskit/lib/netfs/path_compare.h"
#include "mosskit/utils/sortable_path.h"

namespace pathorder {

namespace {

// base::PathClean, except that the root (and "." and "/") is the empty text.
std::string Clean(std::string_view p) {
  std::string out = base::PathClean(p);
  if (out == "." || out == "/") out.clear();
  return out;
}

}  // namespace

namespace {

// The component by component check: the exact answer for any text.
bool PlainRelativeByComponent(std::string_view rel) {
  if (rel.empty()) return false;
  const char* p = rel.data();
  const char* const end = p + rel.size();
  for (;;) {
    const char* slash = static_cast<const char*>(
        std::memchr(p, '/', static_cast<size_t>(end - p)));
    const char* stop = slash == nullptr ? end : slash;
    const size_t n = static_cast<size_t>(stop - p);
    // The test for zero length comes first, so p[0] is not read at the end of the text. After "a/"
    // the remainder is empty and is rejected here, while "..." has length 3 and passes.
    if (n == 0 || (p[0] == '.' && (n == 1 || (n == 2 && p[1] == '.')))) {
      return false;
    }
    if (slash == nullptr) return true;
    p = slash + 1;
  }
}

}  // namespace

// True for a non-empty path without empty, "." or ".." components. A trailing "/" is ruled out up
// front, because the block scan sees an empty component only when another "/" follows.
bool PlainRelative(std::string_view rel) {
  // Every match of a search goes through here once or twice, so the path
  // is read sixteen bytes at a time: it is plain unless a component starts
  // with "/" (an empty one) or with "." (which the exact check decides).
#if defined(__SSE2__)
  if (rel.empty() || rel.back() == '/') return false;
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i dot = _mm_set1_epi8('.');
  const char* p = rel.data();
  size_t left = rel.size();
  uint32_t carry = 1;  // the first byte starts a component
  auto block = [&](const char* bytes) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const uint32_t slashes =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, slash)));
    const uint32_t dots =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, dot)));
    // A component starts one byte after a slash. For "a//b" the slashes are bits 1 and 2, so the
    // starts are bits 0, 2 and 3; bit 2 is in both sets, which reveals the empty component.
    const uint32_t starts = ((slashes << 1) | carry) & 0xffff;
    // A slash in byte 15 makes the first byte of the next block a start.
    carry = slashes >> 15;
    if (starts & slashes) return 0;  // an empty component
    if (starts & dots) return -1;    // "." or ".." perhaps
    return 1;
  };
  for (; left >= 16; p += 16, left -= 16) {
    const int r = block(p);
    if (r == 0) return false;
    // The exact check reads the whole path again, so names such as ".git" still pass.
    if (r < 0) return PlainRelativeByComponent(rel);
  }
  if (left > 0) {
    char tail[16] = {};  // bytes past the end: neither "/" nor "."
    std::memcpy(tail, p, left);
    const int r = block(tail);
    if (r == 0) return false;
    if (r < 0) return PlainRelativeByComponent(rel);
  }
  return true;
#else
  return PlainRelativeByComponent(rel);
#endif
}

// Leading ".." components are normal in a relative path: "../a" passes, but "a/../b" and "/.."
// fail. "/" fails too, as its only component is empty, and so gets cleaned to the empty root.
bool IsNormalized(std::string_view p) {
  if (p.empty()) return true;
  const bool rooted = p[0] == '/';
  size_t start = rooted ? 1 : 0;
  bool only_dotdot = true;  // every component so far was ".."
  for (;;) {
    size_t e = p.find('/', start);
    std::string_view c =
        p.substr(start, e == std::string_view::npos ? std::string_view::npos
                                                    : e - start);
    if (c.empty() || c == ".") return false;
    if (c == "..") {
      if (rooted || !only_dotdot) return false;
    } else {
      only_dotdot = false;
    }
    if (e == std::string_view::npos) return true;
    start = e + 1;
  }
}

void NormalizeWalkedPathInto(std::string* out, std::string_view path) {
  if (IsNormalized(path)) {
    out->assign(path);
    return;
  }
  *out = Clean(path);
}

std::string NormalizeWalkedPath(std::string_view path, Kind) {
  std::string out;
  NormalizeWalkedPathInto(&out, path);
  return out;
}

std::string NormalizeTypedPath(std::string_view text, Kind) {
  return NormalizeWalkedPath(base::TrimSpace(text));
}

std::string MarkerPath(std::string_view path, Kind kind) {
  std::string out = NormalizeWalkedPath(path);
  // The root stays empty even as a directory; a directory "docs" becomes "docs/".
  if (IsDirKind(kind) && !out.empty()) out.push_back('/');
  return out;
}

int Compare(std::string_view a, Kind a_kind, std::string_view b, Kind b_kind) {
  using mosskit::lib::netfs::PathCompareSplit;
  // Two normal paths are compared in place, without building strings.
  if (IsNormalized(a) && IsNormalized(b)) {
    return PathCompareSplit(a, IsDirKind(a_kind), b, IsDirKind(b_kind));
  }
  std::string na = NormalizeWalkedPath(a);
  std::string nb = NormalizeWalkedPath(b);
  return PathCompareSplit(na, IsDirKind(a_kind), nb, IsDirKind(b_kind));
}

void SortableKeyInto(std::string* out, std::string_view path, Kind kind,
                     std::string_view prefix) {
  // Declared outside the branch because path may point into it until the key is written.
  std::string cleaned;
  if (!IsNormalized(path)) {
    cleaned = Clean(path);
    path = cleaned;
  }
  if (path.empty()) {
    out->assign(prefix);
    return;
  }
  mosskit::utils::SortableKeyInto(out, prefix, path, IsDirKind(kind));
}

// The path must already be normal; nothing here checks it.
void NormalizedSortableKeyInto(std::string* out, std::string_view path,
                               Kind kind) {
  if (path.empty()) {
    out->clear();
    return;
  }
  mosskit::utils::SortableKeyInto(out, {}, path, IsDirKind(kind));
}

std::string SortableKey(std::string_view path, Kind kind,
                        std::string_view prefix) {
  std::string out;
  SortableKeyInto(&out, path, kind, prefix);
  return out;
}

// Gives the beginning shared by keys below dir: "docs" yields "5docs" and the separator. The key
// of dir itself starts with "3docs" and falls outside. The root yields the bare prefix.
std::string DescendantsPrefix(std::string_view dir, Kind,
                              std::string_view prefix) {
  std::string norm = NormalizeWalkedPath(dir);
  std::string out(prefix);
  if (!norm.empty()) mosskit::utils::AppendDescendantsPrefix(&out, norm);
  return out;
}

bool IsInSubtree(std::string_view path, Kind, std::string_view root, Kind) {
  std::string p = NormalizeWalkedPath(path);
  std::string r = NormalizeWalkedPath(root);
  // A path lies in its own subtree. Below, the byte after the root must be "/", or "ab" would
  // count as inside "a".
  if (r.empty() || p == r) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 &&
         p[r.size()] == '/';
}

bool IsDirectChild(std::string_view path, Kind, std::string_view dir, Kind) {
  std::string p = NormalizeWalkedPath(path);
  std::string d = NormalizeWalkedPath(dir);
  if (p == d) return false;
  std::string_view rest;
  if (d.empty()) {
    rest = p;
  } else {
    if (!(p.size() > d.size() && p.compare(0, d.size(), d) == 0 &&
          p[d.size()] == '/')) {
      return false;
    }
    rest = std::string_view(p).substr(d.size() + 1);
  }
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

// The separator begins with 0x01. Take directories "a" and "a\x01b": by components "a" comes
// first, but after "5a\x01" its key has 0xff against "b" and sorts second.
bool BreaksKeyOrder(std::string_view name) {
  return name.find('\x01') != std::string_view::npos;
}

}  // namespace pathorder
