/*
 * Turns a directory source into a depth-first stream of entry and end events, and writes a
 * FileInfo as JSON. WalkOrderedEvents normalizes the root and lets one Walker pick the listing
 * form its source supports; WalkMetadataEvents always uses the prepared form. Each level sends all
 * of its directory's entries, then recurses into the subdirectories, then sends the end event. All
 * levels share one event buffer, while the child paths and infos that recursion refers to sit in
 * slots indexed by depth. An error from any step unwinds every level, closing prepared directories
 * on the way out.
 */
#include "walker/walk.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <vector>

#include "base/encoding.h"
#include "base/json_writer.h"

namespace walker {

using pathorder::IsDirKind;
using pathorder::Kind;
using pathorder::kKindDir;
using pathorder::kKindFile;

namespace {

// The first error, then a close error, as the walk reports them.
base::Error WithClose(base::Error err, base::Error close_err) {
  if (!close_err) return err;
  if (!err) return close_err;
  return base::Join({std::move(err), std::move(close_err)});
}

// Returns a view into `p`, so it must not outlive that string: "a/x" gives "x", and "b.txt",
// having no slash, comes back whole.
std::string_view BaseName(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

class Walker {
 public:
  Walker(const base::Context& ctx, const WalkOptions& opts, EventFn fn)
      : ctx_(ctx), opts_(opts), fn_(fn) {}

  // The casts probe for sibling interfaces and leave null where the source does not offer one. The
  // budgeted form is consulted only inside WalkOrdered, so it has an effect only when the source
  // is an OrderedDirectorySource too.
  void SetSource(DirectorySource& src) {
    plain_ = &src;
    prepared_ = dynamic_cast<PreparedDirectorySource*>(&src);
    ordered_ = dynamic_cast<OrderedDirectorySource*>(&src);
    budgeted_ = dynamic_cast<BudgetedOrderedDirectorySource*>(&src);
  }
  // Leaves the other source pointers null, which suffices for WalkMeta: it uses prepared_ alone
  // and never goes through WalkDir.
  void SetPrepared(PreparedDirectorySource& src) { prepared_ = &src; }

  base::Error WalkDir(const std::string& dir, size_t depth) {
    if (prepared_) return WalkPrepared(dir, depth);
    if (ordered_) return WalkOrdered(dir, depth);
    return WalkPlain(dir, depth);
  }

  base::Error WalkMeta(const FileInfo& r, size_t depth);

 private:
  // Per-depth scratch, so a walk allocates only while it reaches new depths
  // or longer paths. A deque keeps references stable as it grows.
  std::string& ChildPath(size_t depth) {
    while (child_paths_.size() <= depth) child_paths_.emplace_back();
    return child_paths_[depth];
  }
  // The slot filled at one depth is the `r` of the WalkMeta call one level deeper, which still
  // reads it for its end event after the whole subtree.
  FileInfo& ChildInfo(size_t depth) {
    while (child_infos_.size() <= depth) child_infos_.emplace_back();
    return child_infos_[depth];
  }

  // `dir`, when not null, is the normalized path of the directory the
  // entry was listed in (see JoinedNormalized).
  static void CopyInfo(FileInfo* dst, const FileInfo& src,
                       const std::string* dir = nullptr) {
    if (dir != nullptr && JoinedNormalized(*dir, src.path)) {
      dst->path.assign(src.path);
    } else {
      WalkPathInto(&dst->path, src.path);
    }
    dst->kind = src.kind;
    dst->size = src.size;
    dst->mod_time = src.mod_time;
    dst->mode = src.mode;
    dst->flags = src.flags;
    dst->raw_path.assign(src.raw_path);
    dst->allocation = src.allocation;
  }

  base::Error SendEntry(const FileInfo& src, const std::string* dir = nullptr) {
    ev_.type = kWalkEntry;
    CopyInfo(&ev_.info, src, dir);
    return fn_(ev_);
  }

  // Whether `path` is the normalized directory `dir` joined with one name
  // that is a component of its own (not empty, ".", ".." nor holding a
  // "/"): such a path is normalized as it is, and the entries of a listing
  // are all of that form, so the walk does not check each one's every
  // component.
  static bool JoinedNormalized(std::string_view dir, std::string_view path) {
    // With dir "d", "d/f" leaves "f" and passes. "dd/f" fails because its second byte is not a
    // slash, and "d/x/f" fails because "x/f" still holds one.
    if (!dir.empty()) {
      // The length test must come first: it keeps the index in range and rejects "d/", which has
      // no name after the slash.
      if (path.size() <= dir.size() + 1 || path[dir.size()] != '/' ||
          !path.starts_with(dir)) {
        return false;
      }
      path.remove_prefix(dir.size() + 1);
    }
    return !path.empty() && path != "." && path != ".." &&
           path.find('/') == std::string_view::npos;
  }

  base::Error SendEnd(const std::string& dir) {
    if (ctx_.Done()) return ctx_.Err();
    ev_.type = kWalkEnd;
    // The info still holds the last event sent, often from deeper in the tree, so each field is
    // reset to keep stale metadata out of the end event.
    FileInfo& i = ev_.info;
    i.path.assign(dir);
    i.kind = kKindDir;
    i.size = i.mod_time = 0;
    i.mode = i.flags = 0;
    i.raw_path.clear();
    i.allocation.reset();
    return fn_(ev_);
  }

  base::Error WalkPrepared(const std::string& dir, size_t depth);
  base::Error WalkOrdered(const std::string& dir, size_t depth);
  base::Error WalkPlain(const std::string& dir, size_t depth);

  // Both are references, and fn_ does not own its callable, so all three must outlive the walk.
  const base::Context& ctx_;
  const WalkOptions& opts_;
  EventFn fn_;
  DirectorySource* plain_ = nullptr;
  PreparedDirectorySource* prepared_ = nullptr;
  OrderedDirectorySource* ordered_ = nullptr;
  BudgetedOrderedDirectorySource* budgeted_ = nullptr;
  WalkEvent ev_;
  std::deque<std::string> child_paths_;
  std::deque<FileInfo> child_infos_;
};

base::Error Walker::WalkPrepared(const std::string& dir, size_t depth) {
  auto prepared =
      prepared_->PrepareDirectory(ctx_, dir, opts_.memory_budget_entries);
  if (!prepared) return prepared.error();
  PreparedDirectory& pd = **prepared;
  base::Error err = pd.Entries(ctx_, [&](const FileInfo& fi) -> base::Error {
    if (ctx_.Done()) return ctx_.Err();
    return SendEntry(fi);
  });
  if (!err) {
    // `dir` may be the slot of the level above; this level writes only its own, so `dir` stays
    // intact for SendEnd while siblings overwrite `child` in turn.
    std::string& child = ChildPath(depth);
    err = pd.Directories(ctx_, [&](std::string_view p) -> base::Error {
      WalkPathInto(&child, p);
      return WalkDir(child, depth + 1);
    });
  }
  if (!err) err = SendEnd(dir);
  // Reached on every path once preparation succeeded, so the directory is closed even after a
  // failed callback. It stays open while its subtrees are walked, so one prepared directory is
  // held per level.
  return WithClose(std::move(err), pd.Close());
}

base::Error Walker::WalkOrdered(const std::string& dir, size_t depth) {
  auto list = [&](EntryFn fn) {
    if (budgeted_) {
      return budgeted_->ListDirEntriesOrderedWithBudget(
          ctx_, dir, opts_.memory_budget_entries, fn);
    }
    return ordered_->ListDirEntriesOrdered(ctx_, dir, fn);
  };
  base::Error err = list([&](const FileInfo& fi) -> base::Error {
    if (ctx_.Done()) return ctx_.Err();
    return SendEntry(fi);
  });
  if (err) return err;
  std::string& child = ChildPath(depth);
  // The second pass exists because all siblings must be reported before the contents of any of
  // them. Non-directories are skipped, and the recursion runs inside the listing callback, so
  // listings nest as deep as the tree.
  err = list([&](const FileInfo& fi) -> base::Error {
    if (!IsDirKind(fi.kind)) return {};
    WalkPathInto(&child, fi.path);
    return WalkOrdered(child, depth + 1);
  });
  if (err) return err;
  return SendEnd(dir);
}

base::Error Walker::WalkPlain(const std::string& dir, size_t depth) {
  // The plain case holds one directory's listing and sorts it.
  std::vector<FileInfo> files, dirs;
  base::Error err = plain_->ListDirEntries(ctx_, dir, [&](const FileInfo& fi) {
    auto& list = IsDirKind(fi.kind) ? dirs : files;
    list.emplace_back();
    CopyInfo(&list.back(), fi);
    return base::Error();
  });
  if (err) return err;
  // The comparison is by unsigned bytes, so a name starting with 0xff sorts after "z.txt".
  // Siblings share their parent, so the last component decides.
  auto by_name = [](const FileInfo& a, const FileInfo& b) {
    return BaseName(a.path) < BaseName(b.path);
  };
  std::stable_sort(files.begin(), files.end(), by_name);
  std::stable_sort(dirs.begin(), dirs.end(), by_name);
  for (auto* list : {&files, &dirs}) {
    for (const FileInfo& fi : *list) {
      if (ctx_.Done()) return ctx_.Err();
      ev_.type = kWalkEntry;
      ev_.info = fi;
      if (base::Error e = fn_(ev_)) return e;
    }
  }
  // The file entries have all been sent, so they are dropped before the descent; `dirs` must stay,
  // as the recursion refers to its paths.
  files = {};
  for (const FileInfo& d : dirs) {
    if (base::Error e = WalkDir(d.path, depth + 1)) return e;
  }
  return SendEnd(dir);
}

base::Error Walker::WalkMeta(const FileInfo& r, size_t depth) {
  if (ctx_.Done()) return ctx_.Err();
  auto prepared =
      prepared_->PrepareDirectory(ctx_, r.path, opts_.memory_budget_entries);
  if (!prepared) return prepared.error();
  PreparedDirectory& pd = **prepared;
  // Null makes CopyInfo normalize each path in full. This matters for a root passed in another
  // form; child paths were already normalized when copied into their slot.
  const std::string* dir = pathorder::IsNormalized(r.path) ? &r.path : nullptr;
  base::Error err =
      pd.Entries(ctx_, [&](const FileInfo& fi) { return SendEntry(fi, dir); });
  if (!err) {
    auto* info = dynamic_cast<PreparedDirectoryInfo*>(&pd);
    if (!info) {
      // Stored rather than returned, so that control still reaches Close below.
      err = kErrNotFrozen;
    } else {
      FileInfo& child = ChildInfo(depth);
      err = info->DirectoriesInfo(ctx_, [&](const FileInfo& fi) {
        CopyInfo(&child, fi, dir);
        child.kind = kKindDir;
        return WalkMeta(child, depth + 1);
      });
    }
  }
  if (!err) {
    if (ctx_.Done()) {
      err = ctx_.Err();
    } else {
      ev_.type = kWalkEnd;
      // `r` is the caller's root or the parent level's slot, neither of which deeper levels write
      // to, so it still holds what the parent's listing gave.
      ev_.info = r;
      err = fn_(ev_);
    }
  }
  return WithClose(std::move(err), pd.Close());
}

template <typename T>
void AppendNumber(std::string* out, std::string_view key, T v) {
  out->append(key);
  // The longest 64-bit values take 20 characters, such as 18446744073709551615 or
  // -9223372036854775808, so the conversion cannot run out of room and its error code needs no
  // check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace

void AppendFileInfoJSON(std::string* out, const FileInfo& info) {
  out->append("{\"Path\":");
  base::AppendJsonString(out, info.path);
  AppendNumber(out, ",\"Kind\":", static_cast<unsigned>(info.kind));
  AppendNumber(out, ",\"Size\":", info.size);
  AppendNumber(out, ",\"ModTime\":", info.mod_time);
  AppendNumber(out, ",\"Mode\":", info.mode);
  AppendNumber(out, ",\"Flags\":", info.flags);
  if (!info.raw_path.empty()) {
    out->append(",\"rawPath\":");
    // These bytes are not valid UTF-8, so they are written as base64: 00 01 ff becomes "AAH/".
    base::AppendJsonString(out, base::Base64StdEncode(info.raw_path));
  }
  if (info.allocation) {
    const AllocationInfo& a = *info.allocation;
    // This key also opens the nested object, which the push_back after the last member closes.
    AppendNumber(out, ",\"allocation\":{\"Device\":", a.device);
    AppendNumber(out, ",\"Inode\":", a.inode);
    AppendNumber(out, ",\"HardLinks\":", a.hard_links);
    AppendNumber(out, ",\"Bytes\":", a.bytes);
    AppendNumber(out, ",\"Modified\":", a.modified);
    out->push_back('}');
  }
  out->push_back('}');
}

base::Error WalkOrderedEvents(const base::Context& ctx, DirectorySource& source,
                              std::string_view root, const WalkOptions& opts,
                              EventFn fn) {
  if (ctx.Done()) return ctx.Err();
  Walker w(ctx, opts, fn);
  w.SetSource(source);
  // Must live in this frame for the whole walk, since WalkDir keeps only a reference to it until
  // the root's end event.
  std::string root_path;
  WalkPathInto(&root_path, root);
  return w.WalkDir(root_path, 0);
}

base::Error WalkMetadataEvents(const base::Context& ctx,
                               PreparedDirectorySource& source,
                               const WalkOptions& opts, EventFn fn,
                               const FileInfo& root) {
  Walker w(ctx, opts, fn);
  w.SetPrepared(source);
  return w.WalkMeta(root, 0);
}

}  // namespace walker
