#include "zodoriduvi/cli/source.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {

namespace {

// The policy a search-scope scan of `root` honours when it was not chosen
// through exactly one library: the one library whose root contains it, else
// the directory's own ignore file.
base::Result<searchpolicy::Policy> ScanPolicy(const base::Context& ctx,
                                              const Request& r,
                                              const EffectiveConfig& c,
                                              const std::string& root) {
  std::optional<base::Result<searchpolicy::Policy>> found;
  if (r.has("path")) {
    base::Result<clistore::Store> store = OpenStore(false, c);
    if (!store) {
      if (Classify(store.error()).code != "not_indexed") {
        return base::Fail(store.error());
      }
    } else {
      base::Result<std::vector<clistore::Library>> libs = store->Libraries(ctx);
      if (!libs) return base::Fail(libs.error());
      const clistore::Library* cover = nullptr;
      for (const clistore::Library& l : *libs) {
        if (!clistore::Contains(l.path, root)) continue;
        if (cover != nullptr) return base::Fail(clistore::kErrLibraryConflict);
        cover = &l;
      }
      if (cover != nullptr) found = store->CurrentPolicy(ctx, *cover);
    }
  }
  base::Result<std::string> store_root =
      clistore::Canonical(c.config.index_store);
  if (!store_root) return base::Fail(store_root.error());
  if (found && *found) return std::move(**found);
  searchpolicy::Config settings;
  settings.version = 1;
  settings.enabled = true;
  return searchpolicy::Load(root, {*store_root, *store_root + ".disks"},
                            settings);
}

}  // namespace

base::Result<SourceChoice> ChooseSource(const base::Context& ctx,
                                        std::string_view kind, const Request& r,
                                        const EffectiveConfig& c) {
  const bool search = kind == "search";
  SourceChoice choice;
  std::string source = r.value("source");
  if (source.empty()) source = "auto";
  if (source != "auto" && source != "index" && source != "scan") {
    return base::Fail(
        CommandError("usage", "source must be auto, index or scan"));
  }
  if (source != "auto") choice.reason = "explicit_" + source;
  if (r.flag("fresh")) {
    if (source == "index") {
      return base::Fail(CommandError("usage", "fresh conflicts with index"));
    }
    source = "scan";
    choice.reason = "current_files_requested";
  }
  if (r.flag("refresh")) source = "index";
  base::Result<std::string> dir = RelativeDirOption(r.value("dir"));
  if (!dir) return base::Fail(dir.error());
  choice.dir = *dir;

  // The store and the libraries it selects; a scan of a given directory
  // needs neither.
  base::Error store_err;
  std::optional<clistore::Store> store;
  LibrarySelection sel;
  const bool scan_like = source == "scan" || (source == "auto" && !search);
  if (scan_like && r.has("path") && !r.has("library")) {
    store_err = CommandError("not_indexed", "scan does not require a store");
  } else {
    base::Result<clistore::Store> opened = OpenStore(false, c);
    if (!opened) {
      store_err = opened.error();
    } else {
      store = std::move(*opened);
      base::Result<LibrarySelection> selected = SelectLibraries(ctx, *store, r);
      if (!selected) {
        store_err = selected.error();
      } else {
        sel = std::move(*selected);
      }
    }
  }
  bool no_index = false;
  if (store_err) {
    std::string code = Classify(store_err).code;
    if ((code == "not_indexed" || code == "not_found") && !r.has("library") &&
        !r.flag("all-libraries")) {
      no_index = true;
      sel = {};
    } else {
      return base::Fail(store_err);
    }
  }

  if (source == "auto") {
    if (!search) {
      source = "scan";
      choice.reason = "current_sizes_requested";
    } else if (no_index) {
      source = "scan";
      choice.reason = "no_existing_index";
    } else {
      bool built = true;
      for (const clistore::Library& l : sel.libraries) {
        base::Result<clistore::Descriptor> d = store->Inspect(ctx, l);
        if (!d) return base::Fail(d.error());
        if (d->generation == 0) built = false;
      }
      source = built ? "index" : "scan";
      choice.reason = built ? "reuse_existing_index" : "no_existing_generation";
    }
  }
  choice.source = source;

  if (source == "index") {
    if (r.has("temp-dir")) {
      return base::Fail(
          CommandError("usage", "temp-dir applies to scan views"));
    }
    if (no_index) return base::Fail(store_err);
    return choice;
  }

  if (r.has("cursor")) {
    return base::Fail(
        CommandError("usage", "temporary scans do not accept index cursors"));
  }
  if (r.flag("all-libraries") || sel.libraries.size() > 1) {
    return base::Fail(CommandError("usage", "scan requires one directory"));
  }
  if (r.has("path")) {
    base::Result<std::string> root = clistore::Canonical(r.value("path"));
    if (!root) return base::Fail(root.error());
    choice.root = std::move(*root);
  } else {
    if (sel.libraries.size() != 1) {
      return base::Fail(CommandError(
          "not_indexed",
          "no index or directory selected; specify --path for a temporary "
          "scan"));
    }
    choice.root = sel.libraries.front().path;
  }
  if (r.has("library") && sel.libraries.size() == 1) {
    choice.root = sel.libraries.front().path;
    choice.dir = TrimSlashes(sel.dir + "/" + choice.dir);
  }
  base::Result<std::string> identity = clistore::FileIdentity(choice.root);
  if (!identity) return base::Fail(identity.error());
  choice.root_identity = std::move(*identity);
  if (r.has("expected-root") &&
      r.value("expected-root") != choice.root_identity) {
    return base::Fail(
        CommandError("root_changed", "directory changed since planning"));
  }
  if (r.has("expected-generation")) {
    return base::Fail(
        CommandError("usage", "generation expectations apply to index views"));
  }
  if (!search && r.value("scope") != "search") return choice;

  base::Result<searchpolicy::Policy> policy =
      sel.libraries.size() == 1
          ? store->CurrentPolicy(ctx, sel.libraries.front())
          : ScanPolicy(ctx, r, c, choice.root);
  if (!policy) return base::Fail(policy.error());
  base::Result<std::string> rel =
      base::PathRel(policy->root(), base::PathJoin({choice.root, choice.dir}));
  if (!rel) return base::Fail(rel.error());
  if (policy->Explain(*rel, true).excluded) {
    return base::Fail(CommandError(
        "usage",
        "selected directory is excluded from search scope; use filesystem "
        "capacity analysis"));
  }
  if (r.has("expected-policy") && r.value("expected-policy") != policy->id()) {
    return base::Fail(clistore::kErrLibraryConflict);
  }
  choice.policy = std::make_shared<searchpolicy::Policy>(std::move(*policy));
  return choice;
}

base::Result<std::string> ChooseSourceName(const base::Context& ctx,
                                           const Request& r,
                                           const EffectiveConfig& c,
                                           std::string_view kind) {
  base::Result<SourceChoice> choice = ChooseSource(ctx, kind, r, c);
  if (!choice) return base::Fail(choice.error());
  return std::move(choice->source);
}

base::Result<CommandResult> ScanCommand(const base::Context& ctx,
                                        std::ostream& out, std::ostream& err,
                                        const Request& r,
                                        const EffectiveConfig& c) {
  (void)out;
  (void)err;
  base::Result<SourceChoice> choice =
      ChooseSource(ctx, r.command.name == "query" ? "search" : "space", r, c);
  if (!choice) return base::Fail(choice.error());
  if (choice->source != "scan") {
    return base::Fail(CommandError("usage", "analyze requires scan source"));
  }
  return base::Fail(CommandError("unsupported",
                                 "live scans are not available in this build"));
}

}  // namespace zodoriduvi::cli
