/*
 * Turns a raw query string into an ordered list of decoded pairs and back into an escaped string.
 * Duplicates and arrival order are kept in the list; sorting happens only while encoding.
 */
#include "reduvoduvi/browsehttp/query.h"

#include <algorithm>

#include "base/urlescape.h"

namespace reduvoduvi::browsehttp {

// For example, "a=1&b;c=2&d" yields a with "1" and d with "", while the middle pair is dropped.
Query Query::Parse(std::string_view raw) {
  Query q;
  size_t pos = 0;
  // The last pair sets pos to size + 1, which ends the loop. An empty query makes one pass and
  // adds nothing.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = base::QueryUnescape(k);
    if (!key) continue;
    auto value = base::QueryUnescape(v);
    if (!value) continue;
    q.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

size_t Query::Count(std::string_view key) const {
  return static_cast<size_t>(
      std::count_if(pairs_.begin(), pairs_.end(),
                    [&](const auto& p) { return p.first == key; }));
}

std::string Query::Get(std::string_view key) const {
  for (const auto& p : pairs_) {
    if (p.first == key) return p.second;
  }
  return "";
}

// The new path goes last, whatever its old position, which Encode's sorting hides.
Query Query::WithPath(std::string_view path) const {
  Query q;
  for (const auto& p : pairs_) {
    if (p.first != "path") q.pairs_.push_back(p);
  }
  q.pairs_.emplace_back("path", std::string(path));
  return q;
}

std::string Query::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& p : pairs_) sorted.push_back(&p);
  // Stability keeps repeated keys in order: b=2&a=1&b=1 becomes a=1&b=2&b=1.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(p->first);
    out += '=';
    out += base::QueryEscape(p->second);
  }
  return out;
}

}  // namespace reduvoduvi::browsehttp
