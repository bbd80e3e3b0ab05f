/*
 * Opens one search service over several libraries and ties its life to the locks that keep their
 * files in place. Opening pins each library, settles its descriptor and turns that into a manifest
 * entry; the service comes last, over the entries together. The view owns each pin once it is
 * taken, so a failure half way releases them through the same Close that ends a finished view.
 */
#include "zodoriduvi/clistore/query.h"

#include <algorithm>
#include <string>

#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/multilib/manifest.h"

namespace zodoriduvi::clistore {

// The result of closing is lost here; a caller that needs it calls Close first.
QueryView::~QueryView() { base::IgnoreError(Close()); }

base::Error QueryView::Close() {
  std::vector<base::Error> errs;
  // The service goes before the pins: they keep the files it reads from being deleted, so it must
  // be finished before a pin is released.
  if (service_) {
    errs.push_back(service_->Close());
    service_.reset();
  }
  for (auto it = pins_.rbegin(); it != pins_.rend(); ++it) {
    errs.push_back(it->Close());
  }
  pins_.clear();
  return base::Join(std::move(errs));
}

base::Result<std::unique_ptr<QueryView>> Store::OpenQuery(
    const base::Context& ctx, const std::vector<Library>& libraries,
    const LockOptions& options,
    const std::vector<KnownDescriptor>* known) const {
  if (libraries.empty()) {
    return base::Fail(base::WithCause(
        kErrLibraryConflict.Message() + ": no selected libraries",
        kErrLibraryConflict));
  }
  // Duplicates are not dropped: a library listed twice is pinned twice and gets two entries.
  std::vector<Library> sorted = libraries;
  std::sort(sorted.begin(), sorted.end(),
            [](const Library& a, const Library& b) { return a.id < b.id; });
  auto view = std::make_unique<QueryView>();
  // Every failure from here on closes what the view holds.
  auto fail = [&](base::Error err) {
    return base::Fail(base::Join({std::move(err), view->Close()}));
  };
  std::vector<multilib::LibraryManifestEntry> entries;
  for (const Library& lib : sorted) {
    // Inspect looks the library up under the pin: the look-up that counts.
    base::Result<Lock> pin = PinListed(ctx, lib, options);
    if (!pin) return fail(pin.error());
    view->pins_.push_back(std::move(*pin));
    const KnownDescriptor* k = nullptr;
    if (known != nullptr) {
      for (const KnownDescriptor& c : *known) {
        if (c.descriptor.library.id == lib.id) k = &c;
      }
    }
    base::Result<Descriptor> d;
    // The whole record must match, not the id alone; otherwise the known descriptor is ignored and
    // the library inspected afresh.
    if (k != nullptr && k->descriptor.library == lib) {
      // The catalogue is looked up under the pin all the same; the files
      // read before it are read again only if one of them changed since.
      base::Result<std::vector<Library>> found = Resolve(ctx, {lib.id});
      if (!found) return fail(found.error());
      d = StillKnown(*k) ? k->descriptor : InspectListed(ctx, lib);
    } else {
      d = Inspect(ctx, lib);
    }
    if (!d) return fail(d.error());
    if (d->generation == 0) {
      return fail(base::WithCause(kErrNotIndexed.Message() + ": library " +
                                      lib.name + " has no generation",
                                  kErrNotIndexed));
    }
    multilib::LibraryManifestEntry e;
    e.library_id = lib.id;
    e.generation = d->generation;
    e.cold_dir = d->cold_dir;
    e.hot_dir = d->hot_dir;
    e.cold_format = std::string(multilib::kColdFormatV2File);
    e.hot_format = std::string(multilib::kHotFormatV2);
    e.scope = lib.id;
    e.display_name = lib.name;
    e.root_path = lib.path;
    entries.push_back(std::move(e));
    // Moved last, since the entry above copies from the descriptor.
    view->descriptors_.push_back(std::move(*d));
  }
  base::Result<std::unique_ptr<service::Service>> svc =
      service::Service::OpenImmutable(entries);
  // Both causes are kept, so a caller can test for either.
  if (!svc) {
    return fail(base::WithCauses(
        kErrIndexCorrupt.Message() + ": " + svc.error().Message(),
        {kErrIndexCorrupt, svc.error()}));
  }
  view->service_ = std::move(*svc);
  return view;
}

}  // namespace zodoriduvi::clistore
