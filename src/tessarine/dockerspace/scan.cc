// Directory scans: each host directory of a plan measured into a capacity
// snapshot of its own, named from the daemon, the path and its identity.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fileinfo.h"
#include "base/paths.h"
#include "base/regex.h"
#include "tessarine/dockerspace/scoped.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/spacesnapshot/build.h"

namespace tessarine::dockerspace {

namespace cs = zodoriduvi::clistore;
namespace dk = zodoriduvi::disk;
namespace sc = zodoriduvi::scancontrol;

namespace {

constexpr uint32_t kModeDir = 2147483648u;

base::JsonValue ResultJson(const dk::SpaceResult& r) {
  base::Result<std::string> text = base::MarshalJson(r);
  if (!text) return base::JsonValue::Object();
  base::Result<base::JsonValue> v = base::ParseJson(*text);
  return v ? *v : base::JsonValue::Object();
}

bool BelowOrAt(const std::string& base, const std::string& path) {
  return Within(base, path);
}

// Whether the store can hold an entry of a walk of `root`: the walk hands
// its filter the root joined with plain names, so a store that neither
// holds the root nor lies below it holds none of them. Without a filter
// the walk's read-ahead threads make its records ahead, which they do only
// when no path is asked about.
bool StoreReachable(const std::string& store_root, const std::string& root) {
  return BelowOrAt(store_root, root) || BelowOrAt(root, store_root);
}

bool Below(std::string_view base, std::string_view path) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/';
}

bool IsRegularOrDirOrLink(uint32_t mode) {
  const uint32_t type = mode & base::kModeType;
  return type == 0 || (mode & base::kModeDir) || (mode & base::kModeSymlink);
}

// The source scanner: measures the binding's one source and writes the
// binding file. The source's root is the tree's root: its records are
// handed on with their paths as the scan gives them.
class SourceScanner {
 public:
  SourceScanner(Service* svc, ScanBinding* binding, bool include_writable,
                std::string store_root)
      : svc_(svc),
        binding_(binding),
        include_writable_(include_writable),
        store_root_(std::move(store_root)) {}

  base::Error Run(const base::Context& ctx, dk::SpaceOptions opts,
                  dk::SpaceResult* result);

  // Whether the directory totals and hard-link owners of the records
  // handed on are the ones a finalize would work out from them, so it can
  // keep them: one directory source read whole and every entry of it
  // handed on (no special file or whiteout left out). The walk charges a
  // hard-linked inode to the first of its paths in walk order, which is
  // the path the finalize would charge; a left-out link could have been
  // that path.
  bool TotalsKept() const { return measured_ == 1 && totals_kept_; }

 private:
  // The root's record, for a source that is not read (incomplete) or a file.
  base::Error EmitRoot(bool complete) {
    dk::SpaceRecord r;
    r.directory = true;
    r.mode = kModeDir;
    r.complete = complete;
    return opts_.observe(r);
  }
  void MarkUnavailable(Source& s, const std::string& reason) {
    s.status = "unavailable";
    s.reason = reason;
    result_->complete = false;
    ++result_->error_count;
    if (result_->unavailable_ranges.size() < 10) {
      dk::ScanIssue issue;
      issue.path = s.id;
      issue.code = "unavailable";
      issue.message = reason;
      result_->unavailable_ranges.push_back(issue);
    }
  }
  base::Error WriteBinding() {
    return cs::AtomicJSON(base::PathJoin({opts_.temp_dir, kDockerBinding}),
                          *binding_);
  }
  base::Error MeasureFile(const base::Context& ctx, Source& s);

  Service* svc_;
  ScanBinding* binding_;
  bool include_writable_;
  std::string store_root_;
  dk::SpaceOptions opts_;
  dk::SpaceResult* result_ = nullptr;
  sc::Progress accumulated_;
  int measured_ = 0;  // sources measured, directories or files
  bool totals_kept_ = true;
};

base::Error SourceScanner::MeasureFile(const base::Context& ctx, Source& s) {
  if (base::Error err = EmitRoot(true)) return err;
  std::vector<std::string> files{s.host_path};
  if (s.kind == "logs") {
    const std::string dir = base::PathDir(s.host_path);
    auto entries = base::ReadDir(dir);
    if (!entries) {
      MarkUnavailable(s, "无法列出轮转日志");
    } else {
      auto re = base::Regexp::Compile(
          "^" + base::QuoteMeta(base::PathBase(s.host_path)) +
          "\\.[0-9]+(?:\\.gz)?$");
      for (const base::DirEntry& e : *entries) {
        if (re && re->MatchString(e.name))
          files.push_back(base::PathJoin({dir, e.name}));
      }
    }
  }
  for (const std::string& f : files) {
    if (base::Error err = ctx.Err()) return err;
    auto info = base::Lstat(f);
    if (!info) {
      MarkUnavailable(s, "文件已变化或无法读取");
      continue;
    }
    if (!base::FileModeIsRegular(info->mode)) continue;
    auto rec = dk::RecordInfo(base::PathBase(f), *info);
    if (!rec) {
      MarkUnavailable(s, "无法读取磁盘分配量");
      continue;
    }
    rec->directory_finished = false;
    rec->hardlink_owner = false;
    rec->attributed_bytes = rec->allocated_bytes;
    if (base::Error err = opts_.observe(*rec)) return err;
    ++accumulated_.entries_read;
    ++accumulated_.files_processed;
  }
  if (s.status == "ready") s.status = "measured";
  return {};
}

base::Error SourceScanner::Run(const base::Context& ctx, dk::SpaceOptions opts,
                               dk::SpaceResult* result) {
  opts_ = std::move(opts);
  result_ = result;
  // *result is the caller's fresh record.
  result->complete = true;
  result->accounting_scope = "container_source_union";
  result->root = opts_.root;
  result->started_at = base::Time::NowUTC();
  if (binding_->container.sources.size() != 1) {
    return base::NewError("a source scan of " +
                          std::to_string(binding_->container.sources.size()) +
                          " sources");
  }
  auto mounts = dk::Mounts();
  if (!mounts) {
    if (base::Is(mounts.error(), dk::kErrInvalidMountInfo)) {
      return mounts.error();
    }
    return Fail(kCodeUnsupported, "无法核实本机挂载边界");
  }
  std::vector<Source>& sources = binding_->container.sources;
  std::vector<size_t> order(sources.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return sources[a].host_path.size() < sources[b].host_path.size();
  });
  std::vector<size_t> scanned;
  for (size_t idx : order) {
    Source& s = sources[idx];
    if (base::Error err = ctx.Err()) return err;
    if (s.kind == "writable" && !include_writable_) {
      s.status = "unsupported";
      s.reason = "容器写入内容明细尚未启用";
    }
    if (s.status == "excluded") continue;
    if (s.status != "ready") {
      std::string reason = s.reason;
      MarkUnavailable(s, reason);
      s.status = "unsupported";
      if (base::Error err = EmitRoot(false)) return err;
      continue;
    }
    struct stat st;
    if (::lstat(s.host_path.c_str(), &st) != 0) {
      MarkUnavailable(s, "无法读取来源");
      if (base::Error err = EmitRoot(false)) return err;
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      s.status = "excluded";
      s.reason = "非磁盘数据";
      continue;
    }
    bool aliased = false;
    for (size_t j : scanned) {
      const Source& o = sources[j];
      struct stat ost;
      if (::lstat(o.host_path.c_str(), &ost) != 0 || !S_ISDIR(ost.st_mode))
        continue;
      if (!Within(o.host_path, s.host_path)) continue;
      auto rel = base::PathRel(o.host_path, s.host_path);
      s.snapshot_path =
          rel && *rel != "." ? o.snapshot_path + "/" + *rel : o.snapshot_path;
      s.status = "alias";
      s.reason = "已包含于 " + o.label + "，汇总不重复累计";
      aliased = true;
      break;
    }
    if (aliased) continue;
    const dk::Mount* containing = nullptr;
    std::vector<std::string> child_mounts;
    for (const dk::Mount& m : *mounts) {
      if (Within(m.path, s.host_path) &&
          (containing == nullptr || m.path.size() > containing->path.size())) {
        containing = &m;
      }
      if (m.path != s.host_path && Below(s.host_path, m.path)) {
        child_mounts.push_back(m.path);
      }
    }
    const std::string fs_type = containing ? containing->fs_type : "";
    if (fs_type == "tmpfs" || fs_type == "ramfs" || fs_type == "proc" ||
        fs_type == "sysfs" || fs_type == "devtmpfs") {
      s.status = "excluded";
      s.reason = "内存或系统挂载，不计磁盘数据";
      continue;
    }
    if (fs_type == "nfs" || fs_type == "nfs4" || fs_type == "cifs" ||
        fs_type.starts_with("fuse")) {
      MarkUnavailable(s, "尚未支持远程卷的空间扫描");
      if (base::Error err = EmitRoot(false)) return err;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      ++measured_;
      totals_kept_ = false;
      if (base::Error err = MeasureFile(ctx, s)) return err;
      continue;
    }
    // A directory.
    auto reader = OpenSource(s.host_path, s.identity);
    if (!reader) return reader.error();
    auto canonical = cs::Canonical(s.host_path);
    if (!canonical) return canonical.error();
    dk::SpaceOptions so = opts_;
    const SourceReader* rp = &*reader;
    so.open_directory = [rp](const std::string&) -> base::Result<int> {
      auto fd = rp->Open(rp->root());
      if (!fd) return base::Fail(fd.error());
      return fd->Release();
    };
    so.root = *canonical;
    so.validate = nullptr;
    // The source's kind, asked of every entry, compared once.
    const bool writable = s.kind == "writable";
    const std::string store_root = store_root_;
    const bool in_store = StoreReachable(store_root, *canonical);
    if (in_store || writable) {
      so.exclude = [writable, store_root, in_store](const std::string& p) {
        if (in_store && BelowOrAt(store_root, p)) return true;
        return writable && base::PathBase(p).starts_with(".wh.");
      };
    } else {
      so.exclude = nullptr;
    }
    auto downstream = opts_.observe;
    // Records are handed on as the walk gives them, with its hard-link
    // owners and directory totals: when an entry is left out below they
    // no longer stand, and the finalize works both out again from the
    // records (TotalsKept).
    bool* kept = &totals_kept_;
    so.observe = [&ctx, writable, downstream,
                  kept](const dk::SpaceRecord& rec) -> base::Error {
      if (base::Error err = ctx.Err()) return err;
      if (!rec.directory && !IsRegularOrDirOrLink(rec.mode)) {
        *kept = false;
        return {};
      }
      if (writable && base::PathBase(rec.path).starts_with(".wh.")) {
        *kept = false;
        return {};
      }
      return downstream(rec);
    };
    sc::Progress before = accumulated_;
    std::optional<sc::Progress> last;
    auto up = opts_.control.progress;
    so.control.progress = [&last, before, up](sc::Progress p) {
      last = p;
      p.entries_read += before.entries_read;
      p.files_processed += before.files_processed;
      p.directories_processed += before.directories_processed;
      if (up) up(p);
    };
    dk::Disk disk;
    disk.root = *canonical;
    disk.search_root = *canonical;
    disk.display_root = *canonical;
    disk.backing_accessible = true;
    disk.excluded_mounts = child_mounts;
    dk::SpaceResult sr;
    base::Error err = dk::ScanSpace(ctx, disk, so, &sr);
    reader->Close();
    accumulated_ = last ? *last : sc::Progress{};
    accumulated_.entries_read += before.entries_read;
    accumulated_.files_processed += before.files_processed;
    accumulated_.directories_processed += before.directories_processed;
    ++measured_;
    if (!err && !(sr.complete && sr.directory_summaries)) {
      totals_kept_ = false;
    }
    if (!err) {
      if (sr.complete) {
        s.status = "measured";
      } else {
        MarkUnavailable(s, "部分目录无法读取");
      }
    } else if (sc::IsGracefulStop(err)) {
      result_->complete = false;
      result_->stop_reason =
          sr.stop_reason.empty() ? sc::StopOf(err)->reason() : sr.stop_reason;
      result_->error_count += sr.error_count;
      for (const auto& issue : sr.unavailable_ranges) {
        result_->unavailable_ranges.push_back(issue);
      }
      result_->progress = accumulated_;
      result_->finished_at = base::Time::NowUTC();
      if (base::Error e = WriteBinding()) return e;
      return err;
    } else if (ctx.Err() || sc::IsStop(err) ||
               base::Is(err, dk::kErrIdentityOrMountChanged)) {
      return err;
    } else {
      MarkUnavailable(s, "目录扫描未完成");
    }
    scanned.push_back(idx);
  }
  if (!result_->complete) {
    result_->stop_reason = "unreadable_ranges";
  }
  result_->finished_at = base::Time::NowUTC();
  result_->progress = accumulated_;
  return WriteBinding();
}

}  // namespace

base::Result<ss::Manifest> Service::DirectoryManifest(const ss::Store& store,
                                                      const Plan& plan,
                                                      const Directory& dir) {
  return store.Current(
      DirectorySnapshotName(plan.daemon_id, dir.path, dir.identity));
}

base::Result<ss::Manifest> Service::ScanDirectory(
    const base::Context& ctx, const ss::Store& store, const ScanHook& hook,
    const Plan& plan, const Directory& dir, const Discovery* known) {
  const std::string name =
      DirectorySnapshotName(plan.daemon_id, dir.path, dir.identity);
  uint64_t expected = 0;
  bool keep = false;
  if (auto cur = store.Current(name)) {
    expected = cur->generation;
    keep = cur->complete;
  }
  auto binding = std::make_shared<ScanBinding>();
  Source src;
  src.snapshot_path = dir.id;
  src.identity = dir.identity;
  src.id = dir.id;
  src.kind = "directory";
  src.label = dir.label;
  src.host_path = dir.path;
  src.status = "ready";
  binding->container.sources.push_back(src);

  auto check = [this, &ctx, &plan](const Discovery* d) -> base::Error {
    auto again = PlanFrom(ctx, plan.selection, d);
    if (!again) return again.error();
    if (again->signature != plan.signature) {
      return Fail(kCodeScopeChanged, "目录范围已变化，请重新选择");
    }
    return {};
  };
  ss::BuildOptions bo;
  bo.name = name;
  bo.root = dir.file ? base::PathDir(dir.path) : dir.path;
  bo.expected_generation = expected;
  bo.keep_existing_complete_on_graceful_stop = keep;
  bo.control = opts_.control;
  bo.validate = [check, known] { return check(known); };
  // A scope that changed while the directory was read publishes nothing.
  bo.before_publish = [check] { return check(nullptr); };
  const bool include_writable = opts_.include_writable;
  const bool keep_totals = opts_.keep_scan_totals;
  const std::string store_root = root_;
  bo.scan = [&, binding, include_writable, keep_totals, store_root](
                const base::Context& sctx, const base::JsonValue&,
                const ss::ScanSettings& settings,
                base::JsonValue* result) -> base::Error {
    dk::SpaceOptions so = ss::SpaceOptionsFor(settings);
    if (hook) so = hook(std::move(so));
    dk::SpaceResult sr;
    base::Error err;
    if (!dir.base_path.empty()) {
      auto reader = OpenDirectory(dir);
      if (!reader) return reader.error();
      auto mounts = dk::Mounts();
      if (!mounts) return mounts.error();
      auto canonical = cs::Canonical(dir.path);
      if (!canonical) return canonical.error();
      std::vector<std::string> child;
      for (const dk::Mount& m : *mounts) {
        if (Below(dir.path, m.path)) child.push_back(m.path);
      }
      const SourceReader* rp = &*reader;
      so.open_directory = [rp](const std::string&) -> base::Result<int> {
        auto fd = rp->Open(rp->root());
        if (!fd) return base::Fail(fd.error());
        return fd->Release();
      };
      so.root = *canonical;
      so.validate = nullptr;
      so.exclude = nullptr;
      if (StoreReachable(store_root, *canonical)) {
        so.exclude = [store_root](const std::string& p) {
          return BelowOrAt(store_root, p);
        };
      }
      dk::Disk disk;
      disk.root = *canonical;
      disk.search_root = *canonical;
      disk.display_root = *canonical;
      disk.backing_accessible = true;
      disk.excluded_mounts = child;
      err = dk::ScanSpace(sctx, disk, so, &sr);
    } else {
      // The directory is the one source: its records go to the store as
      // they are, the directory's root the snapshot's.
      SourceScanner scanner(this, binding.get(), include_writable, store_root);
      err = scanner.Run(sctx, so, &sr);
      sr.root = dir.path;
      sr.accounting_scope = "directory";
      // The finalize keeps the walk's directory totals and hard-link
      // owners instead of working them out again.
      sr.directory_summaries =
          keep_totals && !err && sr.complete && scanner.TotalsKept();
      sr.owner_identities = sr.directory_summaries;
    }
    *result = ResultJson(sr);
    return err;
  };
  return ss::Build(store, ctx, std::move(bo));
}

namespace {

// Visits `node` and, for a directory, its children page by page; children
// come from the listing itself, so each node costs no lookup of its own.
base::Error WalkNode(const base::Context& ctx, const ss::Reader& reader,
                     const ss::Node& node,
                     const std::function<base::Error(const ss::Node&)>& visit,
                     const std::function<bool(const std::string&)>& skip) {
  if (skip && skip(node.path)) return {};
  if (base::Error err = visit(node)) return err;
  if (!node.directory) return {};
  std::string cursor;
  while (true) {
    if (base::Error err = ctx.Err()) return err;
    ss::Query lq;
    lq.dir = node.path;
    lq.limit = 1000;
    lq.sort = "name";
    lq.cursor = cursor;
    auto page = reader.List(ctx, lq);
    if (!page) return page.error();
    for (const ss::Node& child : page->items) {
      if (base::Error err = WalkNode(ctx, reader, child, visit, skip)) {
        return err;
      }
    }
    if (page->next_cursor.empty()) return {};
    cursor = page->next_cursor;
  }
}

}  // namespace

base::Error WalkSnapshot(
    const base::Context& ctx, const ss::Reader& reader, const std::string& dir,
    const std::function<base::Error(const ss::Node&)>& visit,
    const std::function<bool(const std::string&)>& skip) {
  ss::Query q;
  q.dir = dir;
  auto node = reader.Detail(q);
  if (!node) return node.error();
  return WalkNode(ctx, reader, *node, visit, skip);
}

}  // namespace tessarine::dockerspace
