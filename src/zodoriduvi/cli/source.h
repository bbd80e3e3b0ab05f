// The choice between an existing index and a live scan, with the reason in
// a fixed vocabulary that plans and results repeat, and the live scans
// themselves.
#ifndef TESSARINE_ZODORIDUVI_CLI_SOURCE_H_
#define TESSARINE_ZODORIDUVI_CLI_SOURCE_H_

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"

namespace zodoriduvi::cli {

struct SourceChoice {
  std::string source;         // "index" or "scan"
  std::string root;           // scans: the canonical root
  std::string dir;            // relative to the root or each library root
  std::string root_identity;  // scans: "unix:<dev>:<ino>" of the root
  std::string reason;         // "reuse_existing_index", ...; may be empty
  // Search-scope scans: the policy whose coverage the scan reports.
  std::shared_ptr<searchpolicy::Policy> policy;
  // Index views: the store and the libraries the choice read from its
  // catalogue, so that the command does not read it again.
  std::optional<clistore::Store> store;
  std::optional<LibrarySelection> selection;
  // Index views chosen by "auto": the descriptors read to choose, which the
  // query's pins take again while their files are unchanged.
  std::vector<clistore::KnownDescriptor> known;
};

// `kind` "search" is a file-name query; anything else a capacity view.
base::Result<SourceChoice> ChooseSource(const base::Context& ctx,
                                        std::string_view kind, const Request& r,
                                        const EffectiveConfig& c);

// The dispatcher's form: only the source.
base::Result<std::string> ChooseSourceName(const base::Context& ctx,
                                           const Request& r,
                                           const EffectiveConfig& c,
                                           std::string_view kind);

// The live scan of a query or capacity view.
base::Result<CommandResult> ScanCommand(const base::Context& ctx,
                                        std::ostream& out, std::ostream& err,
                                        const Request& r,
                                        const EffectiveConfig& c);

// base::PathWithin(base, path) for a `base` that base::PathClean already
// cleaned: a prefix test when both are clean absolute paths (live scans ask
// it of every entry), the general way otherwise.
bool WithinCleanBase(const std::string& base, const std::string& path);

// WithinCleanBase(base, path) for the paths of a walk, which come directory
// by directory: the answer for a path's directory is kept for the next path
// of that directory. One thread at a time.
class PathWithinFilter {
 public:
  explicit PathWithinFilter(std::string base);
  bool operator()(const std::string& path);

 private:
  std::string base_;
  bool base_clean_;
  std::string dir_;
  bool have_dir_ = false;
  bool dir_clean_ = false;
  bool dir_within_ = false;
};

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_SOURCE_H_
