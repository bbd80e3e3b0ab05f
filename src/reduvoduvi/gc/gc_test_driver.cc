// Test-only driver: runs one mark, finalize or backup run in its own
// process over a local repository, so kill tests can SIGKILL it at a
// chosen store operation (blobstore/fault_store_for_testing.h) or from
// outside, then inspect what the repository holds.
//
//   gc_test_driver mark|finalize|backup REPO [key=value ...]
//
// keys: faults (fault rules), deleted (revision ids, comma-separated),
// orphans (1: include orphan chunks), budget, barrier_ttl_ms,
// barrier_wait_ms, exclude_deleted (1), source (backup: the tree),
// lease_ttl_ms, fail_point (backup: SIGKILL itself at that built-in fail
// point of the run), batch (1: the store offers put batches, whose puts and
// commits the fault rules see). Exit 0 and "ok ..." on success, 1 and the error
// otherwise.
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>

#include "reduvoduvi/blobstore/fault_store_for_testing.h"
#include "reduvoduvi/gc/finalize.h"
#include "reduvoduvi/gc/mark.h"
#include "reduvoduvi/gc/repo_for_testing.h"

namespace {

using namespace reduvoduvi;

int Report(const base::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  return 1;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    if (c == std::string::npos) c = s.size();
    if (c > start) out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gc_test_driver OP REPO [key=value ...]\n");
    return 2;
  }
  const std::string op = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos) return 2;
    args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  auto num = [&](const std::string& k) -> int64_t {
    auto it = args.find(k);
    return it == args.end() ? 0 : std::atoll(it->second.c_str());
  };
  auto rules = blobstore::testing_support::ParseFaultRules(args["faults"]);
  if (!rules) {
    std::fprintf(stderr, "bad fault rules\n");
    return 2;
  }
  blobstore::testing_support::FaultStore store(
      blobstore::NewLocalStore(argv[2]), *rules);
  store.batch_puts = num("batch") != 0;
  base::Context ctx;

  if (op == "mark") {
    gc::MarkGCOptions o;
    o.deleted_revision_ids = SplitComma(args["deleted"]);
    o.include_orphan_chunks = num("orphans") != 0;
    auto r = gc::MarkGC(ctx, store, o);
    if (!r) return Report(r.error());
    std::printf("ok tombstoned=%zu\n", r->tombstoned.size());
    return 0;
  }
  if (op == "finalize") {
    gc::FinalizeOptions o;
    o.delete_budget = args.count("budget") ? num("budget") : 1000000;
    o.barrier_ttl = std::chrono::milliseconds(num("barrier_ttl_ms"));
    o.barrier_wait = std::chrono::milliseconds(num("barrier_wait_ms"));
    o.exclude_deleted_revisions = num("exclude_deleted") != 0;
    o.object_id_key = gc::testing_support::TestKey();
    o.owner_client_id = "gc-test-driver";
    gc::FinalizeResult r;
    if (auto err = gc::FinalizeStoredTombstones(ctx, store, o, &r)) {
      return Report(err);
    }
    std::printf("ok deleted=%zu stop=%s\n", r.deleted.size(),
                r.stop_reason.c_str());
    return 0;
  }
  if (op == "backup") {
    repository::Options o = gc::testing_support::BackupOptions();
    if (num("lease_ttl_ms") > 0) {
      o.lease_ttl = std::chrono::milliseconds(num("lease_ttl_ms"));
    }
    if (!args["fail_point"].empty()) {
      o.fail_point = args["fail_point"];
      o.fail_point_reached = [](std::string_view) { ::raise(SIGKILL); };
    }
    auto rev = gc::testing_support::BackUp(&store, args["source"], o);
    if (!rev) return Report(rev.error());
    std::printf("ok revision=%s\n", rev->c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown op %s\n", op.c_str());
  return 2;
}
