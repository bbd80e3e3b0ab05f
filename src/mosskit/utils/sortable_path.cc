#include "mosskit/utils/sortable_path.h"

#include <algorithm>

namespace mosskit::utils {

namespace {

size_t CountSlashes(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// Writes the pieces of `path` into out starting at out[pos]; out has room.
size_t WritePieces(char* out, std::string_view path, bool is_dir) {
  char* w = out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      *w++ = is_dir ? kTagDir : kTagFile;
      std::string_view last = path.substr(start);
      w = std::copy(last.begin(), last.end(), w);
      break;
    }
    *w++ = kTagAncestor;
    w = std::copy(path.begin() + start, path.begin() + slash, w);
    *w++ = kKeySeparator[0];
    *w++ = kKeySeparator[1];
    start = slash + 1;
  }
  return static_cast<size_t>(w - out);
}

}  // namespace

void SortableKeyInto(std::string* out, std::string_view prefix,
                     std::string_view path, bool is_dir) {
  // Bound: prefix + path bytes + 3 per component + 2. Each component adds one
  // tag byte and at most two separator bytes while dropping one "/".
  const size_t components = CountSlashes(path) + 1;
  const size_t bound = prefix.size() + path.size() + 3 * components + 2;
  out->resize(bound);  // capacity is kept by the caller's buffer
  char* base = out->data();
  std::copy(prefix.begin(), prefix.end(), base);
  size_t n = prefix.size() + WritePieces(base + prefix.size(), path, is_dir);
  out->resize(n);
}

std::string ToSortablePath(std::string_view prefix,
                           std::string_view marker_path) {
  std::string out;
  if (marker_path.empty()) {
    out.assign(prefix);
    return out;
  }
  bool is_dir = marker_path.back() == '/';
  if (is_dir) marker_path.remove_suffix(1);
  SortableKeyInto(&out, prefix, marker_path, is_dir);
  return out;
}

void AppendDescendantsPrefix(std::string* out, std::string_view dir) {
  size_t start = 0;
  for (;;) {
    size_t slash = dir.find('/', start);
    std::string_view comp = dir.substr(start, slash == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : slash - start);
    out->push_back(kTagAncestor);
    out->append(comp);
    out->append(kKeySeparator);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace mosskit::utils
