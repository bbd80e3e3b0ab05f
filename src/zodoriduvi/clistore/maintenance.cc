// Removal of a library and clearing of its generations directory. Both run
// under the library's writer lock and its exclusive life lock, so no build,
// query, detail request or other maintenance of it runs meanwhile.
#include <algorithm>
#include <limits>
#include <string>

#include "base/fileinfo.h"
#include "base/files.h"
#include "base/oserror.h"
#include "zodoriduvi/clistore/engine_names.h"
#include "zodoriduvi/clistore/store.h"

namespace zodoriduvi::clistore {

base::Error Store::Remove(const base::Context& ctx, const Library& library,
                          bool delete_index, const LockOptions& options,
                          const std::vector<Expectations>& expectations) const {
  base::Result<Lock> writer = Writer(ctx, library.id, options);
  if (!writer) return writer.error();
  base::Result<Lock> life = Exclusive(ctx, library.id, options);
  if (!life) return life.error();
  const Expectations none;
  const Expectations& expect = expectations.empty() ? none : expectations[0];
  if (base::Error err = CheckExpectations(ctx, library, expect)) return err;
  if (!expect.revision.empty()) {
    StorageDetails details;
    if (base::Error err = StorageDetailsOf(ctx, library, &details)) return err;
    if (details.revision != expect.revision) return kErrLibraryConflict;
  }
  base::Result<Lock> catalog_lock = Acquire(
      ctx, CatalogLockPath(), false, false, options.wait, options.timeout);
  if (!catalog_lock) return catalog_lock.error();
  base::Result<Catalog> cat = ReadCatalog();
  if (!cat) return cat.error();
  auto it = std::find_if(cat->libraries.begin(), cat->libraries.end(),
                         [&](const Library& l) { return l.id == library.id; });
  if (it == cat->libraries.end()) return base::kErrNotExist;
  if (!(*it == library)) return kErrLibraryConflict;
  // The engine root goes before the catalogue entry: a failed deletion
  // leaves the library registered, so the removal can be repeated, instead
  // of stranding its index where no command reaches it.
  if (delete_index) {
    if (base::Error err = RemoveTree(library.engine_root)) return err;
  }
  cat->libraries.erase(it);
  if (base::Error err = AtomicJSON(CatalogPath(), *cat, *env_)) return err;
  base::Error catalog_err = catalog_lock->Close();
  base::Error life_err = life->Close();
  base::Error writer_err = writer->Close();
  return base::Join({catalog_err, life_err, writer_err});
}

base::Error Store::Maintain(
    const base::Context& ctx, const Library& library, std::string_view action,
    const LockOptions& options, std::vector<std::string>* removed,
    const std::vector<Expectations>& expectations) const {
  removed->clear();
  const bool gc = action == "gc";
  if (!gc && action != "cleanup-staging") {
    return kErrLibraryConflict;
  }
  base::Result<Lock> writer = Writer(ctx, library.id, options);
  if (!writer) return writer.error();
  base::Result<Lock> life = Exclusive(ctx, library.id, options);
  if (!life) return life.error();
  const Expectations none;
  const Expectations& expect = expectations.empty() ? none : expectations[0];
  if (base::Error err = CheckExpectations(ctx, library, expect)) return err;
  base::Result<Descriptor> d = Describe(ctx, library);
  if (!d) return d.error();
  const uint64_t keep = d->generation;
  const std::string generations = GenerationsDir(library);
  base::Result<std::vector<base::DirEntry>> listed = base::ReadDir(generations);
  if (!listed) {
    if (base::IsNotExist(listed.error())) return {};
    return listed.error();
  }
  for (const base::DirEntry& e : *listed) {  // byte order of the names
    if (!base::FileModeIsDir(e.type)) continue;
    bool remove = IsStagingName(e.name);
    if (gc && !remove) {
      std::optional<uint64_t> n = GenerationNumber(e.name);
      remove = n && *n != keep;
    }
    if (!remove) continue;
    if (base::Error err = RemoveTree(generations + "/" + e.name)) {
      return err;
    }
    removed->push_back(e.name);
  }
  base::Error life_err = life->Close();
  base::Error writer_err = writer->Close();
  return base::Join({life_err, writer_err});
}

}  // namespace zodoriduvi::clistore
