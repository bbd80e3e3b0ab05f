/*
 * Turns what the Docker Engine reports about its containers into a list of disk sources per
 * container, each with a status that says whether it can be measured. Discover inspects every
 * listed container first and then hands the whole set to Describe, which needs it to find host
 * paths shared between containers. Describe builds the sources through AddSource and hashes
 * configuration and file identities into a signature. Select runs the discovery again and compares
 * that signature with one the caller kept, which reveals a changed scope. The JSON functions carry
 * the same records in and out.
 */
#include "tessarine/dockerspace/discovery.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace tessarine::dockerspace {

namespace ss = zodoriduvi::spacesnapshot;

void WriteJson(base::JsonWriter& w, const SnapshotSummary& s) {
  w.BeginObject();
  w.Field("generation", s.generation);
  // Bytes travel as a JSON string, read back with Quoted, because readers that hold numbers as
  // doubles lose digits above 2^53.
  w.Field("bytes", base::JsonQuoted(s.bytes));
  w.Field("observedAt", s.observed_at);
  w.Field("complete", s.complete);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, SnapshotSummary& s) {
  f.Field("generation", &s.generation);
  f.Quoted("bytes", &s.bytes);
  f.Field("observedAt", &s.observed_at);
  f.Field("complete", &s.complete);
}

void WriteJson(base::JsonWriter& w, const Source& s) {
  w.BeginObject();
  if (s.node) w.Field("node", *s.node);
  w.Field("snapshotPath", s.snapshot_path);
  w.Field("identity", s.identity);
  w.Field("id", s.id);
  w.Field("kind", s.kind);
  w.Field("label", s.label);
  w.Field("hostPath", s.host_path);
  w.Field("status", s.status);
  w.FieldOmitEmpty("reason", s.reason);
  w.Field("aliases", s.aliases);
  w.Field("sharedWith", s.shared_with);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Source& s) {
  f.Field("node", &s.node);
  f.Field("snapshotPath", &s.snapshot_path);
  f.Field("identity", &s.identity);
  f.Field("id", &s.id);
  f.Field("kind", &s.kind);
  f.Field("label", &s.label);
  f.Field("hostPath", &s.host_path);
  f.Field("status", &s.status);
  f.Field("reason", &s.reason);
  f.Field("aliases", &s.aliases);
  f.Field("sharedWith", &s.shared_with);
}

void WriteJson(base::JsonWriter& w, const Container& c) {
  w.BeginObject();
  if (c.last_snapshot) w.Field("lastSnapshot", *c.last_snapshot);
  w.Field("id", c.id);
  w.Field("name", c.name);
  w.Field("state", c.state);
  w.Field("daemonId", c.daemon_id);
  w.Field("signature", c.signature);
  w.Field("imageId", c.image_id);
  w.Field("driver", c.driver);
  w.Field("sources", c.sources);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Container& c) {
  f.Field("lastSnapshot", &c.last_snapshot);
  f.Field("id", &c.id);
  f.Field("name", &c.name);
  f.Field("state", &c.state);
  f.Field("daemonId", &c.daemon_id);
  f.Field("signature", &c.signature);
  f.Field("imageId", &c.image_id);
  f.Field("driver", &c.driver);
  f.Field("sources", &c.sources);
}

void WriteJson(base::JsonWriter& w, const Owner& o) {
  w.BeginObject();
  w.Field("containerId", o.container_id);
  w.Field("name", o.name);
  w.Field("kind", o.kind);
  w.Field("destination", o.destination);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Owner& o) {
  f.Field("containerId", &o.container_id);
  f.Field("name", &o.name);
  f.Field("kind", &o.kind);
  f.Field("destination", &o.destination);
}

// The text is hashed byte for byte, so renaming or reordering a JSON field changes the ids and
// signatures built from it.
std::string DigestJSON(std::string_view json) {
  return base::HexEncode(base::Sha256(json));
}

// Inode numbers are unique only within one device, so both go into the hash.
std::string PathIdentity(uint64_t device, uint64_t inode) {
  return Digest(std::array<uint64_t, 2>{device, inode});
}

// lstat identifies a link itself and not its target. A path that cannot be examined gives an empty
// identity; once it appears, the identity changes and so does the container's signature.
std::string LstatIdentity(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return {};
  return PathIdentity(st.st_dev, st.st_ino);
}

// Compares whole path components: "/a" contains "/a/b" but not "/ab". Dropping the trailing slash
// lets "/" contain "/a". An empty base would match any absolute path, so callers have to skip
// empty paths first.
bool Within(std::string_view base, std::string_view path) {
  if (path == base) return true;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/';
}

namespace {

// Purely textual: relative paths, "/a/" and "/a/../b" are refused, while links are not looked at.
bool LexicallyClean(const std::string& p) {
  return !p.empty() && p[0] == '/' && base::PathClean(p) == p;
}

std::string StripSlash(const std::string& name) {
  return !name.empty() && name[0] == '/' ? name.substr(1) : name;
}

void WriteSignatureMount(base::JsonWriter& w, const Mount& m) {
  w.BeginObject();
  w.Field("Type", m.type);
  w.Field("Source", m.source);
  w.Field("Destination", m.destination);
  w.Field("Name", m.name);
  w.Field("Driver", m.driver);
  w.Field("RW", m.rw);
  w.EndObject();
}

// Adds one source to c, or folds it into an entry that has the same id. An empty host_path stands
// for a source without a location to measure.
void AddSource(const std::vector<Inspect>& all, const Inspect& self,
               Container* c, std::string kind, std::string label,
               std::string host_path, std::string status, std::string reason) {
  if (!host_path.empty() && !LexicallyClean(host_path)) {
    status = "unsupported";
    reason = "来源路径无效";
  }
  Source s;
  // With a path, the label stays out of the id, so one directory mounted at two destinations
  // becomes one source. Without a path, the label is what keeps two entries apart, such as tmpfs
  // mounts at /run and /tmp.
  s.id = host_path.empty()
             ? Digest(std::vector<std::string>{kind, "", label}).substr(0, 24)
             : Digest(std::vector<std::string>{kind, host_path}).substr(0, 24);
  s.snapshot_path = s.id;
  s.kind = kind;
  s.label = label;
  s.host_path = host_path;
  s.status = status;
  s.reason = reason;
  s.aliases = std::vector<std::string>{label};
  s.shared_with = std::vector<std::string>{};
  // Log rotation replaces the log file, which would change its inode and with it the signature.
  // The identity is therefore taken from the directory: for /x/c.log it is that of /x.
  std::string examined = kind == "logs" && !host_path.empty()
                             ? base::PathDir(host_path)
                             : host_path;
  s.identity = LstatIdentity(examined);
  if (!host_path.empty()) {
    for (const Inspect& other : all) {
      if (other.id == self.id) continue;
      for (const Mount& m : other.mounts) {
        if (m.source.empty()) continue;
        // Overlap counts in both directions: /srv is shared with a container that mounts
        // /srv/data, and the reverse. The break lists a container once however many of its mounts
        // overlap.
        if (Within(host_path, m.source) || Within(m.source, host_path)) {
          s.shared_with->push_back(StripSlash(other.name));
          break;
        }
      }
    }
    std::sort(s.shared_with->begin(), s.shared_with->end());
  }
  // On a match only the label is kept, as a further alias; the status and reason of the first
  // entry stand.
  for (Source& existing : c->sources) {
    if (existing.id == s.id) {
      existing.aliases->push_back(label);
      return;
    }
  }
  c->sources.push_back(std::move(s));
}

}  // namespace

// Sources are added in a fixed order, which the signature depends on. A source that cannot be read
// or is not supported becomes an entry with a reason, so the container is still described.
Container Describe(const std::vector<Inspect>& all, const Info& info,
                   const Inspect& in) {
  std::vector<Mount> mounts = in.mounts;
  // Tmpfs mounts from the host configuration may be absent from the mount list. Those already
  // listed by destination are skipped to avoid duplicates.
  for (const auto& [dest, opts] : in.host_config.tmpfs) {
    bool listed =
        std::any_of(mounts.begin(), mounts.end(),
                    [&](const Mount& m) { return m.destination == dest; });
    if (!listed) {
      Mount m;
      m.type = "tmpfs";
      m.destination = dest;
      mounts.push_back(std::move(m));
    }
  }
  // Sorting makes the sources and the signature independent of the order in which the engine
  // reports mounts.
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const Mount& a, const Mount& b) {
                     if (a.destination != b.destination) {
                       return a.destination < b.destination;
                     }
                     return a.source < b.source;
                   });
  Container c;
  c.id = in.id;
  c.name = StripSlash(in.name);
  c.state = in.state.status;
  c.daemon_id = info.id;
  c.image_id = in.image;
  c.driver = in.graph_driver.name;

  // Writable layer.
  std::string upper;
  auto upper_it = in.graph_driver.data.find("UpperDir");
  if (upper_it != in.graph_driver.data.end()) upper = upper_it->second;
  if (c.driver == "aufs") {
    auto layer = AufsWritableLayer(info.docker_root_dir, in.id);
    if (layer) {
      upper = *layer;
      AddSource(all, in, &c, "writable", "容器写入", *layer, "ready", "");
    } else {
      // Clearing upper keeps a path that was not confirmed out of the signature.
      upper.clear();
      AddSource(all, in, &c, "writable", "容器写入", "", "unavailable",
                "无法读取 AUFS 写入层：" + layer.error().Message());
    }
  } else if (c.driver == "overlay2" && !upper.empty()) {
    AddSource(all, in, &c, "writable", "容器写入", upper, "ready", "");
  } else {
    AddSource(all, in, &c, "writable", "容器写入", "", "unsupported",
              "尚未支持此存储驱动的内容明细");
  }

  // Logs.
  const std::string& log_type = in.host_config.log_config.type;
  // A json-file driver without a log path ends in the last branch, as unsupported.
  if (log_type == "json-file" && !in.log_path.empty()) {
    AddSource(all, in, &c, "logs", "日志", in.log_path, "ready", "");
  } else if (log_type == "none") {
    AddSource(all, in, &c, "logs", "日志", "", "excluded", "未启用磁盘日志");
  } else {
    AddSource(all, in, &c, "logs", "日志", "", "unsupported",
              "尚未支持此日志驱动");
  }

  // Mounts.
  for (const Mount& m : mounts) {
    if (m.type == "tmpfs") {
      AddSource(all, in, &c, "mount", m.destination, m.source, "excluded",
                "内存挂载，不计入磁盘数据");
    } else if (m.type == "bind" ||
               (m.type == "volume" && m.driver == "local")) {
      struct stat st;
      // Sockets, devices and fifos can be bind mounted but hold no file data to measure. A symlink
      // is excluded too, since lstat does not follow it. If lstat fails, the source stays "ready"
      // and its identity is empty.
      if (!m.source.empty() && ::lstat(m.source.c_str(), &st) == 0 &&
          !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        AddSource(all, in, &c, "mount", m.destination, m.source, "excluded",
                  "非磁盘数据");
      } else {
        AddSource(all, in, &c, "mount", m.destination, m.source, "ready", "");
      }
    } else {
      AddSource(all, in, &c, "mount", m.destination, m.source, "unsupported",
                "尚未支持此卷驱动");
    }
  }

  // Signature.
  base::Result<std::string> config =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        // Name and running state are left out, so renaming, starting or stopping a container does
        // not by itself change the signature.
        w.BeginObject();
        w.Field("Daemon", info.id);
        w.Field("ID", in.id);
        w.Field("Image", in.image);
        w.Field("Driver", c.driver);
        w.Field("Upper", upper);
        w.Field("LogDriver", log_type);
        w.Field("LogPath", in.log_path);
        w.Key("Mounts");
        if (mounts.empty()) {
          w.Null();
        } else {
          w.BeginArray();
          for (const Mount& m : mounts) WriteSignatureMount(w, m);
          w.EndArray();
        }
        w.EndObject();
      });
  std::vector<std::string> parts{DigestJSON(config ? *config : "")};
  // The identities catch what the configuration cannot show: a directory deleted and recreated at
  // the same path has a new inode, hence normally a new signature.
  for (const Source& s : c.sources) {
    parts.push_back(s.id);
    parts.push_back(s.identity);
  }
  c.signature = Digest(parts);
  return c;
}

base::Result<Discovery> Discover(const base::Context& ctx, Engine& engine) {
  auto info = engine.GetInfo(ctx);
  if (!info) return base::Fail(info.error());
  std::vector<Inspect> inspected;
  for (int attempt = 0;; ++attempt) {
    auto list = engine.List(ctx);
    if (!list) return base::Fail(list.error());
    // Drops what a failed first round had collected, so the result comes from one listing only.
    inspected.clear();
    base::Error failed;
    for (const Inspect& entry : *list) {
      auto one = engine.GetInspect(ctx, entry.id, false);
      if (!one) {
        failed = one.error();
        break;
      }
      inspected.push_back(std::move(*one));
    }
    if (!failed) break;
    // A short-lived container may vanish between the list and its
    // inspection; list once more before giving up.
    if (attempt == 0 && HasCode(failed, kCodeNotFound)) continue;
    return base::Fail(failed);
  }
  Discovery d;
  d.info = *info;
  // Describing starts only after all inspections are in, because each container is compared with
  // all the others.
  for (const Inspect& in : inspected) {
    d.containers.push_back(Describe(inspected, *info, in));
  }
  std::stable_sort(
      d.containers.begin(), d.containers.end(),
      [](const Container& a, const Container& b) { return a.name < b.name; });
  return d;
}

base::Result<Selected> Select(const base::Context& ctx, Engine& engine,
                              const std::string& container_id,
                              const std::string& expected_signature) {
  // The search below compares ids exactly, so a shortened id could not match.
  if (!IsFullID(container_id)) {
    return base::Fail(Fail(kCodeUsage, "需要完整容器 ID"));
  }
  auto d = Discover(ctx, engine);
  if (!d) return base::Fail(d.error());
  for (Container& c : d->containers) {
    if (c.id != container_id) continue;
    Selected s{d->info, std::move(c), {}};
    // The mismatch goes into err beside the fresh container, whereas a vanished container fails
    // the whole call.
    if (!expected_signature.empty() &&
        expected_signature != s.container.signature) {
      s.err = Fail(kCodeScopeChanged, "容器或挂载范围已变化，请重新选择");
    }
    return s;
  }
  return base::Fail(Fail(kCodeNotFound, "容器已不存在，请重新选择"));
}

// AUFS does not name the layer directory after the container. The mount-id file under the
// container's metadata holds the name of the directory in aufs/diff, and the result is that
// directory's path.
base::Result<std::string> AufsWritableLayer(const std::string& docker_root,
                                            const std::string& container_id) {
  const base::Error invalid =
      Fail(kCodeUnsupported, "Docker 数据目录或容器 ID 无效");
  // Both values are checked before they become part of a path.
  if (!LexicallyClean(docker_root) || !IsFullID(container_id)) {
    return base::Fail(invalid);
  }
  int root = ::open(docker_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0)
    return base::Fail(base::NewPathError("open", docker_root, errno));
  base::ScopeExit close_root([root] { ::close(root); });
  // Opens a path inside the root; links may be followed only while they
  // stay beneath it, and a final link is never followed.
  auto open_in = [&](const std::string& rel,
                     uint64_t flags) -> base::Result<int> {
    // The structure must start zeroed: openat2 rejects a non-zero mode when no file is being
    // created.
    struct open_how how {};
    // Combined with O_PATH, O_NOFOLLOW opens a final link itself, so the type checks below see a
    // link and refuse it. With O_RDONLY the open fails instead.
    how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof(how));
    if (fd < 0) {
      return base::Fail(base::NewPathError(
          "openat", base::PathJoin({docker_root, rel}), errno));
    }
    return static_cast<int>(fd);
  };
  const std::string mount_file =
      "image/aufs/layerdb/mounts/" + container_id + "/mount-id";
  // O_PATH allows fstat without opening the file for reading, so a fifo in its place cannot block.
  auto probe = open_in(mount_file, O_PATH);
  if (!probe) return base::Fail(probe.error());
  struct stat st;
  int rc = ::fstat(*probe, &st);
  // close may overwrite errno, so it is saved first.
  int saved = errno;
  ::close(*probe);
  if (rc != 0) {
    return base::Fail(base::NewPathError(
        "stat", base::PathJoin({docker_root, mount_file}), saved));
  }
  const base::Error bad_file =
      Fail(kCodeUnsupported, "mount-id 不是有效的普通元数据文件");
  if (!S_ISREG(st.st_mode) || st.st_size > 128) return base::Fail(bad_file);
  auto file = open_in(mount_file, O_RDONLY);
  if (!file) return base::Fail(file.error());
  // One byte more than the limit: a file that grew after the size check fills all 129 bytes and is
  // refused, not silently cut to 128.
  char buf[129];
  size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = ::read(*file, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(*file);
  const base::Error bad_id = Fail(kCodeUnsupported, "mount-id 格式无效");
  if (got > 128) return base::Fail(bad_id);
  std::string mount_id(base::TrimSpace(std::string_view(buf, got)));
  // The content becomes a path component next, so it has to be a plain id once the surrounding
  // whitespace is gone.
  if (!IsFullID(mount_id)) return base::Fail(bad_id);
  const std::string diff = "aufs/diff/" + mount_id;
  auto d = open_in(diff, O_PATH);
  if (!d) return base::Fail(d.error());
  rc = ::fstat(*d, &st);
  saved = errno;
  ::close(*d);
  if (rc != 0) {
    return base::Fail(
        base::NewPathError("stat", base::PathJoin({docker_root, diff}), saved));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(Fail(kCodeUnsupported, "AUFS diff 不是普通目录"));
  }
  return base::PathJoin({docker_root, diff});
}

}  // namespace tessarine::dockerspace
