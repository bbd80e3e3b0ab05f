// The browsing pages: the overview of the repository's sources, the
// revisions of one source, and the directory listings of one revision,
// rendered on the server in Chinese with no scripts.
#ifndef TESSARINE_REDUVODUVI_BROWSEHTTP_PAGES_H_
#define TESSARINE_REDUVODUVI_BROWSEHTTP_PAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reduvoduvi/format/metablock.h"

namespace reduvoduvi::browsehttp {

struct Link {
  std::string url, label, detail, latest_url, id, icon, badge, action, time;
};

struct PageData {
  std::string repo_id, title, empty, revision_id, source_id, path;
  std::vector<Link> items, crumbs;
  std::string next_url, view, subtitle, summary;
};

extern const std::string_view kStyleSheet;

std::string RenderPage(const PageData& page);
// "/?" and the sorted, escaped query; "/?overview=1" with nothing in it.
std::string PageURL(const std::optional<std::string>& source,
                    std::string_view revision = "", std::string_view path = "",
                    std::string_view cursor = "");
std::string DisplayTime(std::string_view rfc3339);
std::string DisplaySize(uint64_t bytes);
std::string DisplayState(format::BackupState state);
std::string ShortID(std::string_view id);
std::string PageIcon(std::string_view name);

}  // namespace reduvoduvi::browsehttp

#endif  // TESSARINE_REDUVODUVI_BROWSEHTTP_PAGES_H_
