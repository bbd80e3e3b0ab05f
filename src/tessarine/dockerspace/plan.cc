/*
 * Turns discovered containers and a selection into a plan. MakePlan groups sources into
 * directories, lets the selection pick among them, checks the picks, swaps in a subdirectory if
 * one is named, and derives roots, ID and signature last. Each step reads what the earlier ones
 * left in the plan, so their order matters. CandidateDirectories shares GroupKey and Examine with
 * it, which gives both the same groups in the same key order. Directories are examined on disk at
 * each call, so equal arguments can yield different plans.
 */
#include "tessarine/dockerspace/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/paths.h"
#include "tessarine/dockerspace/scoped.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/spacesnapshot/reader.h"

namespace tessarine::dockerspace {

// The plan ID is a digest over this JSON. Changing a key, the field order or which empty fields
// are left out would give existing scopes new IDs.
void WriteJson(base::JsonWriter& w, const Selection& s) {
  w.BeginObject();
  w.FieldOmitEmpty("containerId", s.container_id);
  w.FieldOmitEmpty("directoryId", s.directory_id);
  w.FieldOmitEmpty("mountIds", s.mount_ids);
  w.FieldOmitEmpty("relativePathID", s.relative_path_id);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Selection& s) {
  f.Field("containerId", &s.container_id);
  f.Field("directoryId", &s.directory_id);
  f.Field("mountIds", &s.mount_ids);
  f.Field("relativePathID", &s.relative_path_id);
}

void WriteJson(base::JsonWriter& w, const Directory& d) {
  w.BeginObject();
  w.Field("id", d.id);
  w.Field("path", d.path);
  w.Field("identity", d.identity);
  w.Field("label", d.label);
  w.Field("status", d.status);
  w.FieldOmitEmpty("reason", d.reason);
  w.Field("default", d.is_default);
  w.Field("owners", d.owners);
  w.FieldOmitEmpty("basePath", d.base_path);
  w.FieldOmitEmpty("baseIdentity", d.base_identity);
  // Written only when true; an absent key stands for the member's default, false.
  if (d.file) w.Field("file", true);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Directory& d) {
  f.Field("id", &d.id);
  f.Field("path", &d.path);
  f.Field("identity", &d.identity);
  f.Field("label", &d.label);
  f.Field("status", &d.status);
  f.Field("reason", &d.reason);
  f.Field("default", &d.is_default);
  f.Field("owners", &d.owners);
  f.Field("basePath", &d.base_path);
  f.Field("baseIdentity", &d.base_identity);
  f.Field("file", &d.file);
}

void WriteJson(base::JsonWriter& w, const Plan& p) {
  w.BeginObject();
  w.Field("id", p.id);
  w.Field("signature", p.signature);
  w.Field("daemonId", p.daemon_id);
  w.Field("title", p.title);
  w.Field("selection", p.selection);
  w.Field("containers", p.containers);
  w.Field("candidates", p.candidates);
  w.Field("directories", p.directories);
  w.Field("roots", p.roots);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Plan& p) {
  f.Field("id", &p.id);
  f.Field("signature", &p.signature);
  f.Field("daemonId", &p.daemon_id);
  f.Field("title", &p.title);
  f.Field("selection", &p.selection);
  f.Field("containers", &p.containers);
  f.Field("candidates", &p.candidates);
  f.Field("directories", &p.directories);
  f.Field("roots", &p.roots);
}

// With the signature part in the name, a scope whose containers or directories changed gets a new
// composite name instead of replacing the composite of its former state.
std::string CompositeName(const Plan& p) {
  return p.id + "-" +
         p.signature.substr(0, std::min<size_t>(12, p.signature.size()));
}

bool CoversDirectory(const std::string& root, const std::string& path) {
  if (root == path) return true;
  if (root.empty() || !Within(root, path)) return false;
  // An unreadable mount table counts as not covered. In MakePlan that costs an extra root, whereas
  // assuming coverage could drop a directory from the scan.
  auto mounts = zodoriduvi::disk::Mounts();
  if (!mounts) return false;
  for (const auto& m : *mounts) {
    // With root /data and path /data/a/b, a mount at /data/a lies between the two and the answer
    // is false; a mount at /data/c does not matter.
    if (m.path != root && Within(root, m.path) && Within(m.path, path)) {
      return false;
    }
  }
  return path.find("/../") == std::string::npos;
}

namespace {

struct Group {
  std::string key;
  Directory dir;
};

// A log source names a file, and its group is the directory holding it: /x/c.log gives /x. An
// empty host path stays empty, which GroupKey relies on.
std::string SourceDirPath(const Source& s) {
  if (s.kind == "logs" && !s.host_path.empty())
    return base::PathDir(s.host_path);
  return s.host_path;
}

// Keeps only owners that are containers of the plan, so the overlapping mounts of other containers
// that MakePlan lists for display do not enter the signature. Sorting makes the result independent
// of discovery order.
std::vector<std::string> OwnerEntries(const Directory& d,
                                      const std::set<std::string>& members) {
  std::vector<std::string> out;
  for (const Owner& o : d.owners) {
    if (members.count(o.container_id)) {
      out.push_back(o.container_id + ":" + o.kind + ":" + o.destination);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Which group of a plan a container's source falls in: its host
// directory, or the source itself when it has none.
std::string GroupKey(const Container& c, const Source& s,
                     const std::string& path) {
  return path.empty() ? c.id + ":" + s.id : path;
}

// A group's directory as the first source that names it gives it,
// examined on disk.
Directory Examine(const Source& s, const std::string& path) {
  Directory d;
  d.path = path;
  d.identity = s.identity;
  d.label = s.label;
  d.status = s.status;
  d.reason = s.reason;
  if (!path.empty()) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link is identified as itself and not as its
    // target. The device and inode found here replace the identity the source came with.
    if (::lstat(path.c_str(), &st) == 0) {
      d.file = S_ISREG(st.st_mode);
      d.identity = PathIdentity(st.st_dev, st.st_ino);
    } else if (d.status == "ready") {
      // Only a ready source is downgraded; one with another status keeps its own, more specific
      // reason.
      d.status = "unavailable";
      d.reason = "目录不存在或不可访问";
    }
  }
  return d;
}

}  // namespace

std::vector<Directory> CandidateDirectories(
    const std::vector<Container>& containers) {
  std::map<std::string, Directory> groups;
  for (const Container& c : containers) {
    for (const Source& s : c.sources) {
      std::string path = SourceDirPath(s);
      std::string key = GroupKey(c, s, path);
      // The first source with a key decides label, status and reason, as in MakePlan, and the
      // directory is examined once however many containers share it.
      if (groups.find(key) == groups.end()) {
        groups.emplace(std::move(key), Examine(s, path));
      }
    }
  }
  std::vector<Directory> out;
  out.reserve(groups.size());
  for (auto& [key, d] : groups) out.push_back(std::move(d));
  return out;
}

base::Result<Plan> MakePlan(const std::vector<Container>& containers,
                            const Info& info, Selection selection) {
  // The selection is hashed into the plan ID, so sorting makes the picks b,a and a,b the same
  // scope.
  std::sort(selection.mount_ids.begin(), selection.mount_ids.end());
  Plan p;
  p.daemon_id = info.id;
  p.title = "全部容器";
  p.selection = selection;

  // Grouping.
  std::map<std::string, Directory> groups;
  bool container_found = false;
  for (const Container& c : containers) {
    if (!selection.container_id.empty() && c.id != selection.container_id) {
      continue;
    }
    if (!selection.container_id.empty()) {
      container_found = true;
      p.title = c.name;
    }
    p.containers.push_back(c);
    for (const Source& s : c.sources) {
      std::string path = SourceDirPath(s);
      std::string key = GroupKey(c, s, path);
      auto it = groups.find(key);
      if (it == groups.end()) {
        Directory d = Examine(s, path);
        // The identity is part of the digest, so a directory replaced on disk under the same path
        // gets a new ID and an old pick of it no longer matches.
        d.id = Digest(std::vector<std::string>{info.id, key, d.identity})
                   .substr(0, 24);
        it = groups.emplace(key, std::move(d)).first;
      }
      Directory& d = it->second;
      // One source of another kind is enough to make a shared directory a default, even if the
      // remaining sources are mounts.
      if (s.kind != "mount") d.is_default = true;
      if (s.aliases) {
        for (const std::string& alias : *s.aliases) {
          d.owners.push_back(Owner{c.id, c.name, s.kind, alias});
        }
      }
    }
  }
  if (!selection.container_id.empty() && !container_found) {
    return base::Fail(Fail(kCodeNotFound, "容器已不存在，请重新选择"));
  }

  // Selection.
  std::set<std::string> mount_ids(selection.mount_ids.begin(),
                                  selection.mount_ids.end());
  bool directory_matched = false;
  for (auto& [key, d] : groups) {
    // A one-container plan has grouped only that container's sources. Other containers whose
    // mounts contain this directory or lie inside it are added as owners here, before the
    // candidate is copied.
    if (!selection.container_id.empty() && !d.path.empty()) {
      for (const Container& other : containers) {
        if (other.id == selection.container_id) continue;
        for (const Source& s : other.sources) {
          if (s.kind != "mount" || s.host_path.empty()) continue;
          if (Within(d.path, s.host_path) || Within(s.host_path, d.path)) {
            d.owners.push_back(Owner{other.id, other.name, "mount", s.label});
          }
        }
      }
    }
    p.candidates.push_back(d);
    const bool explicit_pick =
        mount_ids.count(d.id) > 0 || !selection.directory_id.empty();
    bool taken = d.is_default || mount_ids.count(d.id) > 0;
    // A directory selection overrides both defaults and mount picks: nothing but the named
    // directory is taken.
    if (!selection.directory_id.empty()) {
      taken = d.id == selection.directory_id;
      if (taken) {
        directory_matched = true;
        p.title = d.path;
      }
    }
    if (taken && d.status != "excluded") {
      Directory copy = d;
      // A directory taken merely by default drops its mount owners, so containers mounting it do
      // not alter the signature of a scope that never picked the mount.
      if (!explicit_pick) {
        std::erase_if(copy.owners,
                      [](const Owner& o) { return o.kind == "mount"; });
      }
      p.directories.push_back(std::move(copy));
    }
  }

  // Checks.
  for (const std::string& id : selection.mount_ids) {
    // Compared with the candidates and not the taken directories, so an excluded directory is
    // known here and simply stays out of the plan.
    bool known = std::any_of(p.candidates.begin(), p.candidates.end(),
                             [&](const Directory& d) { return d.id == id; });
    if (!known) {
      return base::Fail(Fail(kCodeUsage, "只能选择此范围中已发现的目录"));
    }
  }
  if (!selection.directory_id.empty() && !directory_matched) {
    return base::Fail(Fail(kCodeUsage, "只能选择此范围中已发现的目录"));
  }
  if (!selection.directory_id.empty() && !selection.mount_ids.empty()) {
    return base::Fail(Fail(kCodeUsage, "单目录分析不能同时选择其他挂载目录"));
  }
  if (!selection.directory_id.empty()) {
    // An excluded directory matched above but was not taken, so the list is empty and the size
    // test must come before the element access.
    bool ready = p.directories.size() == 1 &&
                 p.directories[0].id == selection.directory_id &&
                 p.directories[0].status == "ready";
    if (!ready) return base::Fail(Fail(kCodeUnsupported, "此目录暂不可分析"));
  }

  // Subdirectory.
  if (!selection.relative_path_id.empty()) {
    if (selection.directory_id.empty()) {
      return base::Fail(Fail(kCodeUsage, "子目录必须属于已发现的目录"));
    }
    auto rel =
        zodoriduvi::spacesnapshot::DecodePathID(selection.relative_path_id);
    if (!rel) return base::Fail(Fail(kCodeUsage, "无效子目录标识"));
    // The checks above guarantee exactly one ready directory here. This reference points into the
    // list, so everything needed from it is copied before the list is replaced.
    const Directory& sel = p.directories[0];
    std::string new_path = base::PathJoin({sel.path, *rel});
    auto reader = OpenSource(sel.path, sel.identity);
    if (!reader) return base::Fail(reader.error());
    auto fd = reader->Open(new_path);
    reader->Close();
    if (!fd)
      return base::Fail(Fail(kCodeScopeChanged, "子目录已变化或不可访问"));
    struct stat st;
    // Type and identity come from the opened descriptor, so they describe the directory that was
    // really opened, even if the path changes meanwhile.
    if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(Fail(kCodeUsage, "只能刷新范围内的目录"));
    }
    // The copy keeps the parent's ID and owners. Path and identity become the subdirectory's, and
    // the parent's pair moves to the base fields: /data with a/b gives path /data/a/b and base
    // path /data.
    Directory sub = sel;
    sub.path = new_path;
    sub.identity = PathIdentity(st.st_dev, st.st_ino);
    sub.base_path = sel.path;
    sub.base_identity = sel.identity;
    p.directories = {std::move(sub)};
    p.title = new_path;
  }

  // Roots.
  std::vector<const Directory*> order;
  for (const Directory& d : p.directories) order.push_back(&d);
  // Shorter paths first, so an enclosing directory becomes a root before those below it are
  // tested. With /data and /data/x only /data remains, unless another mount lies between them.
  std::stable_sort(order.begin(), order.end(),
                   [](const Directory* a, const Directory* b) {
                     return a->path.size() < b->path.size();
                   });
  for (const Directory* d : order) {
    if (d->status != "ready") continue;
    bool covered = std::any_of(
        p.roots.begin(), p.roots.end(),
        [&](const Directory& r) { return CoversDirectory(r.path, d->path); });
    if (!covered) p.roots.push_back(*d);
  }

  // ID and signature.
  base::Result<std::string> id_json =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        // Only the daemon and the selection are hashed, so the ID survives container changes;
        // those show in the signature.
        w.Field("Daemon", info.id);
        w.Field("Selection", p.selection);
        w.EndObject();
      });
  p.id = "docker-scope-" + DigestJSON(id_json ? *id_json : "").substr(0, 32);
  std::set<std::string> members;
  std::vector<std::string> container_entries;
  for (const Container& c : p.containers) {
    members.insert(c.id);
    container_entries.push_back(c.id + ":" + c.signature);
  }
  std::sort(container_entries.begin(), container_entries.end());
  std::vector<std::string> dir_digests;
  for (const Directory& d : p.directories) {
    base::Result<std::string> j =
        base::MarshalJsonWith([&](base::JsonWriter& w) {
          // The array is positional, so the order of the fields is part of the digest. Label,
          // reason and the default flag are left out, and a change in them alone keeps the
          // signature.
          w.BeginArray();
          w.String(d.id);
          w.String(d.path);
          w.String(d.identity);
          w.String(d.base_path);
          w.String(d.base_identity);
          w.String(d.status);
          w.Bool(d.file);
          w.Value(OwnerEntries(d, members));
          w.EndArray();
        });
    dir_digests.push_back(DigestJSON(j ? *j : ""));
  }
  // Sorted like the container entries, so the order of discovery cannot change the signature.
  std::sort(dir_digests.begin(), dir_digests.end());
  base::Result<std::string> sig_json =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginArray();
        w.String(info.id);
        w.Value(container_entries);
        w.Value(dir_digests);
        w.EndArray();
      });
  p.signature = DigestJSON(sig_json ? *sig_json : "");
  return p;
}

}  // namespace tessarine::dockerspace
