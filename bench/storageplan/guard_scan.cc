// The live capacity scan of `space summary --path TREE` as a whole process,
// with and without the storage guard, for guard.sh: the guard's cost is the
// difference between the two, since the program itself always guards.
//
//   guard_scan TREE STORE   guarded: scratch space and guard of the plan for
//                           the snapshot store STORE, as the command makes
//                           them (a store on a small tmpfs is budgeted)
//   guard_scan TREE         unguarded: the same scan with no controls
//
// Prints "allocated=<bytes> files=<n> dirs=<n>" (the same for both forms)
// and, on standard error, "storage checks=<n>": how often the guard's
// storage check ran.
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "base/paths.h"
#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/storageplan/guard.h"
#include "zodoriduvi/storageplan/observe.h"

namespace {

namespace disk = zodoriduvi::disk;
namespace storageplan = zodoriduvi::storageplan;

int Fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: guard_scan TREE [STORE]\n");
    return 2;
  }
  base::Context ctx;
  disk::SpaceOptions so;
  so.root = argv[1];
  uint64_t checks = 0;
  storageplan::ScratchSpace scratch;
  if (argc == 3) {
    storageplan::PlanRequest req;
    req.path = argv[2];
    req.source = "flag";
    storageplan::Plan plan = storageplan::Observe(ctx, "", false, req);
    base::Result<storageplan::ScratchSpace> s =
        storageplan::Scratch(ctx, plan, zodoriduvi::scancontrol::Options{});
    if (!s) return Fail("scratch", s.error());
    scratch = std::move(*s);
    so.control = scratch.options;
    auto inner = so.control.storage_check;
    so.control.storage_check = [inner, &checks](bool forced) {
      ++checks;
      return inner(forced);
    };
    so.temp_dir = scratch.dir;
    so.exclude_path = base::PathDir(scratch.dir);
    so.resource_root = scratch.dir;
  }
  disk::DirectorySpaceResult r;
  base::Error err = disk::ScanDirectorySpace(ctx, std::move(so), &r);
  if (scratch.cleanup) scratch.cleanup();
  if (err) return Fail("scan", err);
  const auto& s = r.result.summary;
  std::printf("allocated=%llu files=%llu dirs=%llu\n",
              static_cast<unsigned long long>(s.allocated_bytes),
              static_cast<unsigned long long>(s.files),
              static_cast<unsigned long long>(s.directories));
  std::fprintf(stderr, "storage checks=%llu\n",
               static_cast<unsigned long long>(checks));
  return 0;
}
