// The search request builders that the search commands share, and the
// `query` command: one page, a text stream, JSON lines or NUL-separated
// paths, from the local index or by a live scan of the directory.
#ifndef TESSARINE_ZODORIDUVI_CLI_QUERY_H_
#define TESSARINE_ZODORIDUVI_CLI_QUERY_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/service/service.h"

namespace zodoriduvi::cli {

// --limit, 100 when not given (the parser has refused values outside
// 1..1000).
int64_t Limit(const Request& r);

// A library-relative directory option: "" for the root; a usage error for
// an absolute path, a backslash or a ".." that climbs out.
base::Result<std::string> RelativeDirOption(std::string_view text);

// The name query and its option rules; the scope is left empty.
base::Result<service::SearchRequest> SearchRequestOf(const Request& r);

// Which libraries a local search covers, and with --path the place of the
// path inside the one library that covers it.
struct LibrarySelection {
  std::vector<clistore::Library> libraries;
  std::string dir;
};
base::Result<LibrarySelection> SelectLibraries(const base::Context& ctx,
                                               const clistore::Store& store,
                                               const Request& r);

// An item's path relative to its library: the "/<library id>/" prefix and
// one more leading "/" removed.
std::string ItemRelativePath(const service::Item& item);

// base::PathJoin({root, rel}) into *out, reusing its buffer; `root_clean`
// says root is non-empty and base::PathClean(root) == root. A stream of
// --print0 paths cleaned every joined path again, one of the larger costs
// per match: a clean root and a relative path of plain names (none empty,
// "." or "..") join to a clean path as they are, anything else goes
// through PathJoin. The text is PathJoin's either way.
void JoinBelowRoot(std::string_view root, bool root_clean, std::string_view rel,
                   std::string* out);

// `query` on the local target.
base::Result<CommandResult> QueryCommand(const base::Context& ctx,
                                         std::ostream& out, std::ostream& err,
                                         const Request& r,
                                         const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_QUERY_H_
