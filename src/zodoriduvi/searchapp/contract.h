// Stateless helpers of the search application that every search front end
// shares: the capabilities document of the search API, the cleaning of a
// relative directory, one validated search request from mode, query and
// extension, the one library that covers a directory, one local result
// page, and the live check of a search candidate.
#ifndef TESSARINE_ZODORIDUVI_SEARCHAPP_CONTRACT_H_
#define TESSARINE_ZODORIDUVI_SEARCHAPP_CONTRACT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"
#include "zodoriduvi/service/service.h"

namespace base {
class JsonWriter;
}  // namespace base

namespace zodoriduvi::clistore {
class QueryView;
}  // namespace zodoriduvi::clistore

namespace zodoriduvi::searchapp {

// The answer of LocalPage.
struct Page {
  searchpolicy::Coverage coverage;
  std::vector<service::Item> items;  // [] when empty, never null
  std::string next_cursor;           // "" at the end
  std::vector<clistore::Descriptor> libraries;
  std::string view = "index";
  std::string freshness = "unknown";
  bool complete = true;
  std::string resolved_index_store;  // "resolvedIndexStore"
};
void WriteJson(base::JsonWriter& w, const Page& p);

// A new capabilities document (members in ascending key order).
base::JsonValue Contract();

// The cleaned relative directory, "" for the root. Refuses absolute paths,
// backslashes and ".." components.
base::Result<std::string> RelativeDir(std::string_view dir);

// One validated search request. Plain errors (callers wrap them into their
// usage errors); a regular expression's compile failure keeps its text.
// The scope stays empty; limit and cursor pass through.
base::Result<service::SearchRequest> Parse(std::string_view mode,
                                           std::string_view query,
                                           std::string_view extension,
                                           std::string_view dir, int64_t limit,
                                           std::string_view cursor);

// The one library whose path covers `dir` and `dir` relative to it ("" for
// the library root). No cover: clistore::kErrNotIndexed; several:
// clistore::kErrLibraryConflict (both unwrapped).
base::Result<std::pair<clistore::Library, std::string>> Covering(
    const std::vector<clistore::Library>& libraries, std::string_view dir);

// Runs the search on an open view. *page is filled also when the search
// fails; the search's error is returned. `fields` says what each item
// carries (service::ItemFields).
base::Error LocalPage(const base::Context& ctx, clistore::QueryView& view,
                      std::string_view resolved_index_store,
                      const service::SearchRequest& request, Page* page,
                      service::ItemFields fields = service::ItemFields::kAll);

// The pages LocalPage gives for `request` and then for each page's next
// cursor in turn, up to the page without one, handed to `each` in order
// (one Page object, its items and cursor replaced from page to page);
// read from one search that keeps its place between pages. Stops at the
// first error, the context's (checked before each page), the search's or
// the one `each` returns, and returns it.
base::Error LocalPages(const base::Context& ctx, clistore::QueryView& view,
                       std::string_view resolved_index_store,
                       const service::SearchRequest& request,
                       service::ItemFields fields,
                       const std::function<base::Error(Page&)>& each);

// The live state of a candidate: "exists", "missing", "changed" (another
// type, size or time, or a symbolic link on the way) or "unavailable".
std::string Verify(const clistore::Library& library, const service::Item& item);

}  // namespace zodoriduvi::searchapp

#endif  // TESSARINE_ZODORIDUVI_SEARCHAPP_CONTRACT_H_
