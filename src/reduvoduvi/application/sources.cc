/*
 * Turns revisions into one group per source ID. Discovery pages through a reader until it gives no
 * further cursor, then passes the whole list to the grouping, which sorts newest first and makes a
 * single pass. That order is what makes the first revision met for a source its latest.
 */
#include "reduvoduvi/application/sources.h"

#include <algorithm>
#include <map>
#include <set>

namespace reduvoduvi::application {

std::vector<RevisionSourceGroup> GroupRevisionSources(
    const std::vector<publish::ScannedRevision>& revisions) {
  // Sorting pointers spares copying the records; they stay valid because the input outlives this
  // call.
  std::vector<const publish::ScannedRevision*> sorted;
  sorted.reserve(revisions.size());
  for (const auto& r : revisions) sorted.push_back(&r);
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const publish::ScannedRevision* a, const publish::ScannedRevision* b) {
        if (a->record.created_at_unix_nano != b->record.created_at_unix_nano) {
          return a->record.created_at_unix_nano >
                 b->record.created_at_unix_nano;
        }
        // Equal times fall back to the larger ID, so the result does not depend on input order.
        return a->record.revision_id.compare(b->record.revision_id) > 0;
      });
  std::vector<RevisionSourceGroup> groups;
  std::map<std::string, size_t> index;
  for (const auto* r : sorted) {
    const std::string& sid = r->record.source_id;
    auto it = index.find(sid);
    // Later revisions are older and only raise the count.
    if (it != index.end()) {
      ++groups[it->second].revision_count;
      continue;
    }
    RevisionSourceGroup g;
    g.source_id = sid;
    g.latest_revision = *r;
    g.descriptor = r->record.source_descriptor;
    g.summary = r->record.summary;
    g.revision_count = 1;
    g.unidentified = sid.empty();
    // High needs both a source ID and a descriptor with a kind.
    bool high =
        g.descriptor && !g.descriptor->source_kind.empty() && !sid.empty();
    g.confidence = high ? "high" : "low";
    index.emplace(sid, groups.size());
    groups.push_back(std::move(g));
  }
  return groups;
}

base::Result<std::vector<RevisionSourceGroup>> DiscoverRevisionSources(
    const base::Context& ctx, const RevisionPageReader& reader) {
  std::vector<publish::ScannedRevision> all;
  std::set<std::string> seen;
  std::string cursor;
  for (;;) {
    RevisionListRequest req;
    req.limit = 500;
    req.cursor = cursor;
    auto page = reader.ListRevisionPage(ctx, req);
    if (!page) return base::Fail(page.error());
    for (auto& r : page->revisions) all.push_back(std::move(r));
    if (page->next_cursor.empty()) break;
    // Any cursor seen before, not just the previous one, ends the loop, so a reader that cycles
    // cannot keep it running.
    if (!seen.insert(page->next_cursor).second) {
      return base::Fail(
          base::NewError("source discovery cursor did not advance"));
    }
    cursor = page->next_cursor;
  }
  return GroupRevisionSources(all);
}

}  // namespace reduvoduvi::application
