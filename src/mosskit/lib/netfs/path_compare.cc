#include "mosskit/lib/netfs/path_compare.h"

namespace mosskit::lib::netfs {

namespace {

int Sign(int c) { return (c > 0) - (c < 0); }

// Component walk on texts whose one trailing "/" (if any) is already gone.
int CompareComponents(std::string_view a, bool a_dir, std::string_view b,
                      bool b_dir) {
  // Skip the longest common run of whole components quickly: the first byte
  // that differs lies in the level that decides.
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  // Back up to the start of the component holding byte i.
  size_t start = a.substr(0, i).rfind('/');
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view ra = a.substr(start);
  std::string_view rb = b.substr(start);
  size_t sa = ra.find('/');
  size_t sb = rb.find('/');
  bool a_deeper = sa != std::string_view::npos;
  bool b_deeper = sb != std::string_view::npos;
  if (a_deeper && !b_deeper) return 1;
  if (b_deeper && !a_deeper) return -1;
  if (a_deeper) {
    // Both go deeper; the components differ (the common run ended inside
    // them) unless one path's remainder is just longer, which cannot leave
    // both with a further "/" and equal components.
    return Sign(ra.substr(0, sa).compare(rb.substr(0, sb)));
  }
  if (a_dir != b_dir) return a_dir ? 1 : -1;
  return Sign(ra.compare(rb));
}

}  // namespace

int PathCompareSplit(std::string_view a, bool a_dir, std::string_view b,
                     bool b_dir) {
  if (a.empty() || b.empty()) {
    // The root (empty) precedes everything; two roots are equal. A non-empty
    // path here never has an empty marker form.
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? -1 : 1;
  }
  return CompareComponents(a, a_dir, b, b_dir);
}

int PathCompareV2(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return Sign(a.compare(b));
  bool a_dir = a.back() == '/';
  bool b_dir = b.back() == '/';
  if (a_dir) a.remove_suffix(1);
  if (b_dir) b.remove_suffix(1);
  return CompareComponents(a, a_dir, b, b_dir);
}

}  // namespace mosskit::lib::netfs
