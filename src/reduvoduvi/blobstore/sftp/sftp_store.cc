/*
 * Stores backup objects and named files as plain files on an SFTP server. A public call turns its
 * ref or name into a path and passes it to small path helpers, which hand their remote step to
 * WithClient; that fetches or dials the shared client, runs the step and repeats it after a
 * transient error. Puts look at what is stored first, then write a temporary file and rename it,
 * and a lost race counts as success when the stored bytes are equal. Threads share client_ and
 * closed_ under mu_, and once Close has set closed_ the store dials no more.
 */
#include "reduvoduvi/blobstore/sftp/sftp_store.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "reduvoduvi/blobstore/remote.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::blobstore::sftp {
namespace {

using format::WithDetail;

// Listings below a directory never go deeper than this; a deeper tree (or a
// server that lists a directory inside itself) ends the walk with an error.
constexpr int kMaxWalkDepth = 32;

// Appends ".tmp.", the time in nanoseconds, a dash and a random part to the final path, so the
// file lies in the target's directory. List and ListNamed recognise unfinished files by the
// ".tmp." part, so a change of this pattern has to be made there too.
std::string TempName(const std::string& final_path) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The random part keeps two writers (or two processes) in the same
  // nanosecond apart; the file is created exclusively as well.
  auto rnd = base::RandomBytes(8);
  std::string suffix =
      rnd ? base::HexEncode(*rnd) : std::to_string(base::RandomUint32());
  return final_path + ".tmp." + std::to_string(nanos) + "-" + suffix;
}

}  // namespace

// Three attempts leave two waits, 200 ms and then 400 ms, so the 1 s ceiling only comes into play
// if max_attempts or backoff is raised far enough.
RetryOptions CommandLineRetry() {
  return RetryOptions{.max_attempts = 3,
                      .backoff = std::chrono::milliseconds(200),
                      .max_backoff = std::chrono::seconds(1)};
}

std::string NormalizeRoot(std::string_view root) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  // A root made of slashes alone is empty by now and becomes "." as well, a relative path for the
  // server to resolve. It does not mean the top of the server's file system.
  return r.empty() ? "." : r;
}

bool IsTransient(const base::Error& err) {
  if (!err) return false;
  // This has to come before the text search: an error reading "broken pipe while cancelled" that
  // carries kErrCanceled must not be retried, since the caller has given up.
  if (base::Is(err, base::kErrCanceled) ||
      base::Is(err, base::kErrDeadlineExceeded))
    return false;
  if (base::Is(err, base::kEOF) || base::Is(err, base::kErrNetClosing))
    return true;
  std::string msg = base::ToLowerASCII(err.Message());
  for (const char* needle :
       {"eof", "connection reset", "connection refused", "broken pipe",
        "use of closed network connection"}) {
    if (msg.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool IsNotExist(const base::Error& err) {
  return base::Is(err, base::kErrNotExist);
}
bool IsExist(const base::Error& err) { return base::Is(err, base::kErrExist); }

base::Result<std::shared_ptr<Store>> NewStore(Options opts) {
  if (!opts.ssh_config)
    return base::Fail(base::NewError("sftp blobstore: SSHConfig is required"));
  if (!opts.ssh_config->host_key_callback) {
    return base::Fail(base::NewError(
        "sftp blobstore: SSHConfig.HostKeyCallback is required"));
  }
  if (opts.address.empty())
    return base::Fail(base::NewError("sftp blobstore: address is required"));
  return std::shared_ptr<Store>(new Store(std::move(opts)));
}

// root_ is declared before opts_ and so is initialised first, which lets it read opts.root before
// opts is moved from. Swapping the two members in the class would break that.
Store::Store(Options opts)
    : root_(NormalizeRoot(opts.root)),
      caps_(UnprobedRemoteCapabilities()),
      opts_(std::move(opts)) {
  connect_ = [o = opts_](const base::Context& ctx) {
    return DialSftp(ctx, o.address, *o.ssh_config, o.timeout);
  };
  sleep_ = [](const base::Context& ctx, std::chrono::nanoseconds d) {
    return ctx.Sleep(d);
  };
}

Store::~Store() { base::IgnoreError(Close()); }

// ---- connection -------------------------------------------------------------

base::Result<std::shared_ptr<SftpClient>> Store::CurrentClient(
    const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked ahead of the cached client and the dial, so a step that starts after Close cannot
  // bring the connection back.
  if (closed_) return base::Fail(base::kErrNetClosing);
  if (client_) return client_;
  if (!connect_)
    return base::Fail(
        base::NewError("sftp blobstore: client is not connected"));
  // Dialled under the lock: threads that need a connection together share
  // one dial.
  auto c = connect_(ctx);
  if (!c) return base::Fail(c.error());
  client_ = *c;
  return client_;
}

void Store::CloseClient() {
  std::shared_ptr<SftpClient> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pointer is taken out under the lock and closed after the lock is released, so other
    // threads need not wait for the network. A thread still running a step holds its own
    // shared_ptr, which keeps the client object alive.
    c = std::move(client_);
    client_.reset();
  }
  if (c) base::IgnoreError(c->Close());
}

base::Error Store::Close() {
  std::shared_ptr<SftpClient> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    c = std::move(client_);
    client_.reset();
  }
  return c ? c->Close() : base::Error();
}

base::Error Store::SleepBeforeRetry(const base::Context& ctx, int attempt) {
  auto wait =
      RetryBackoff(opts_.retry.backoff, opts_.retry.max_backoff, attempt);
  if (wait <= std::chrono::nanoseconds::zero()) return {};
  return sleep_(ctx, wait);
}

// Runs step on the current client up to max_attempts times. The step may run more than once, so it
// has to be repeatable and should fill the caller's variables only on success, as the lambdas
// passed here do. Three attempts that all fail with a transient error make three runs of step, two
// closed connections and two calls to SleepBeforeRetry.
base::Error Store::WithClient(
    const base::Context& ctx,
    const std::function<base::Error(SftpClient&)>& step) {
  const int attempts =
      opts_.retry.max_attempts <= 0 ? 3 : opts_.retry.max_attempts;
  for (int n = 1;; ++n) {
    if (ctx.Done()) return ctx.Err();
    auto client = CurrentClient(ctx);
    // A failed dial goes straight back to the caller without asking IsTransient, even when its
    // text says "connection refused"; retries are for steps that had a connection.
    if (!client) return client.error();
    base::Error err = step(**client);
    if (!err) return {};
    if (!IsTransient(err) || n >= attempts) return err;
    CloseClient();
    if (base::Error werr = SleepBeforeRetry(ctx, n)) return werr;
  }
}

// ---- remote primitives
// -----------------------------------------------------------

base::Result<std::unique_ptr<RemoteFile>> Store::OpenPath(
    const base::Context& ctx, const std::string& path) {
  std::unique_ptr<RemoteFile> file;
  // Only the open is repeated. The handle belongs to the connection that made it, so later reads
  // on it run once and their errors go to the caller.
  base::Error err = WithClient(ctx, [&](SftpClient& c) {
    auto f = c.Open(path);
    if (!f) return f.error();
    file = std::move(*f);
    return base::Error();
  });
  if (err) {
    if (sftp::IsNotExist(err)) return base::Fail(kErrObjectNotFound);
    return base::Fail(err);
  }
  return file;
}

base::Result<std::vector<uint8_t>> Store::ReadPath(const base::Context& ctx,
                                                   const std::string& path,
                                                   uint64_t size_hint) {
  auto f = OpenPath(ctx, path);
  if (!f) return base::Fail(f.error());
  auto data = (*f)->ReadAll(static_cast<size_t>(size_hint));
  base::IgnoreError((*f)->Close());
  return data;
}

base::Error Store::WriteFile(const base::Context& ctx, const std::string& path,
                             std::span<const uint8_t> data, bool* created) {
  std::unique_ptr<RemoteFile> file;
  base::Error err = WithClient(ctx, [&](SftpClient& c) {
    auto f = c.Create(path);
    if (!f) return f.error();
    file = std::move(*f);
    return base::Error();
  });
  // Up to here *created is untouched. It turns true once the file exists, which tells
  // WriteTempAndRename that there is something to remove even if the write or the close then
  // fails.
  if (err) return err;
  *created = true;
  if (base::Error werr = file->Write(data)) {
    base::IgnoreError(file->Close());
    return werr;
  }
  return file->Close();
}

// Passes the server's error on unchanged, unlike OpenPath, so callers test it with IsNotExist and
// not against kErrObjectNotFound.
base::Result<FileInfo> Store::StatPath(const base::Context& ctx,
                                       const std::string& path) {
  FileInfo info;
  base::Error err = WithClient(ctx, [&](SftpClient& c) {
    auto fi = c.Stat(path);
    if (!fi) return fi.error();
    info = *fi;
    return base::Error();
  });
  if (err) return base::Fail(err);
  return info;
}

base::Result<std::vector<DirEntry>> Store::ReadDirPath(
    const base::Context& ctx, const std::string& path) {
  std::vector<DirEntry> entries;
  base::Error err = WithClient(ctx, [&](SftpClient& c) {
    auto e = c.ReadDir(path);
    if (!e) return e.error();
    entries = std::move(*e);
    return base::Error();
  });
  if (err) return base::Fail(err);
  return entries;
}

base::Error Store::RemovePath(const base::Context& ctx,
                              const std::string& path) {
  return WithClient(ctx, [&](SftpClient& c) { return c.Remove(path); });
}

base::Error Store::EnsureParents(const base::Context& ctx,
                                 const std::string& path) {
  // Up to the nearest directory that exists, then down creating the rest:
  // one round trip when the parent is there already, the usual case.
  std::vector<std::string> dirs;
  // For "/repo/objects/data/ab/x" with only "/repo" present, dirs collects
  // "/repo/objects/data/ab", "/repo/objects/data" and "/repo/objects", and the loop stops at
  // "/repo". The second loop runs backwards so that a parent is made before its child.
  for (std::string d = base::PathDir(path); d != "." && d != "/";
       d = base::PathDir(d)) {
    auto st = StatPath(ctx, d);
    if (st) break;
    if (!sftp::IsNotExist(st.error())) return st.error();
    dirs.push_back(d);
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const std::string& d = *it;
    base::Error err =
        WithClient(ctx, [&](SftpClient& c) { return c.Mkdir(d); });
    if (!err || sftp::IsExist(err)) continue;
    // Servers answer "failure" for a directory that exists; look.
    if (StatPath(ctx, d)) continue;
    return err;
  }
  return {};
}

// Visits the files below dir depth first, in the order the server lists them, and stops at the
// first error from the walk or from visit. The starting call passes depth 0, so levels 0 to 32 are
// listed and level 33 gives the error.
base::Error Store::WalkFiles(
    const base::Context& ctx, const std::string& dir, int depth,
    const std::function<base::Error(const std::string&)>& visit) {
  if (depth > kMaxWalkDepth) {
    return base::NewError("sftp blobstore: directory tree too deep at " +
                          base::Quote(SanitizeServerText(dir)));
  }
  auto entries = ReadDirPath(ctx, dir);
  if (!entries)
    return sftp::IsNotExist(entries.error()) ? base::Error() : entries.error();
  for (const auto& e : *entries) {
    if (ctx.Done()) return ctx.Err();
    if (e.name == "." || e.name == "..") continue;
    // A name is one path component; anything else would let the server
    // steer the walk (or the names we hand out) outside this directory.
    if (e.name.empty() || e.name.find('/') != std::string::npos ||
        e.name.find('\0') != std::string::npos) {
      return base::NewError("sftp blobstore: server listed an invalid name " +
                            base::Quote(SanitizeServerText(e.name)) + " in " +
                            base::Quote(SanitizeServerText(dir)));
    }
    std::string path = dir + "/" + e.name;
    base::Error err =
        e.is_dir ? WalkFiles(ctx, path, depth + 1, visit) : visit(path);
    if (err) return err;
  }
  return {};
}

// ---- layout
// ---------------------------------------------------------------------

base::Result<std::string> Store::ObjectPathOf(const ObjectRef& ref) const {
  auto p = ObjectPath(root_, ref);
  if (!p) return p;
  return base::PathClean(*p);
}

base::Result<std::string> Store::NamedPathOf(std::string_view name) const {
  if (base::Error err = ValidateNamedPath(name)) return base::Fail(err);
  return base::PathJoin({root_, name});
}

// ---- objects
// ------------------------------------------------------------------------

base::Result<std::vector<uint8_t>> Store::GetRaw(const base::Context& ctx,
                                                 const ObjectRef& ref) {
  auto path = ObjectPathOf(ref);
  if (!path) return base::Fail(path.error());
  // ref.size serves as a size hint only. The bytes come back unverified; Get checks them against
  // the ref, and PutBytesWithResult compares them with the new data.
  return ReadPath(ctx, *path, ref.size);
}

base::Error Store::WriteTempAndRename(const base::Context& ctx,
                                      const std::string& final_path,
                                      std::span<const uint8_t> data) {
  // The temporary file goes into the target's directory, so EnsureParents has to have run before
  // this, and the rename stays within one directory.
  const std::string temp = TempName(final_path);
  bool created = false;
  base::Error err = WriteFile(ctx, temp, data, &created);
  if (!err) {
    err = WithClient(ctx,
                     [&](SftpClient& c) { return c.Rename(temp, final_path); });
    if (!err) return {};
  }
  // A temporary file that we created is removed on every failure, even
  // after the caller's scope has ended.
  if (created) base::IgnoreError(RemovePath(base::Context(), temp));
  return err;
}

base::Result<PutResult> Store::PutBytesWithResult(
    const base::Context& ctx, const ObjectRef& ref,
    std::span<const uint8_t> data) {
  auto final_path = ObjectPathOf(ref);
  if (!final_path) return base::Fail(final_path.error());
  const PutResult existing{
      .written = false, .existing = true, .bytes = ref.size};
  auto compare =
      [&](const std::vector<uint8_t>& stored) -> base::Result<PutResult> {
    // The four-iterator form also compares the lengths, so a stored file that is a mere prefix of
    // data is a conflict.
    if (std::equal(stored.begin(), stored.end(), data.begin(), data.end()))
      return existing;
    return base::Fail(WithDetail(kErrObjectConflict, format::Hex(ref.id)));
  };
  auto stored = GetRaw(ctx, ref);
  if (stored) return compare(*stored);
  if (stored.error() != kErrObjectNotFound) return base::Fail(stored.error());

  if (base::Error err = EnsureParents(ctx, *final_path)) return base::Fail(err);
  base::Error err = WriteTempAndRename(ctx, *final_path, data);
  if (!err)
    return PutResult{.written = true, .existing = false, .bytes = ref.size};
  // The rename may have lost a race with another writer of this object.
  bool exists_now = sftp::IsExist(err);
  // The server may refuse the rename with a plain failure that IsExist does not recognise, so the
  // object is looked up before the error is believed.
  if (!exists_now) {
    auto e = Exists(ctx, ref);
    exists_now = e.has_value() && *e;
  }
  if (!exists_now) return base::Fail(err);
  // The winner's bytes are compared just like those found at the start, so two writers of equal
  // data can both succeed, one reporting written and the other existing.
  auto again = GetRaw(ctx, ref);
  if (!again) return base::Fail(again.error());
  return compare(*again);
}

base::Result<PutResult> Store::PutWithResult(const base::Context& ctx,
                                             const ObjectRef& ref,
                                             Reader& data) {
  auto bytes = ReadVerified(data, ref);
  if (!bytes) return base::Fail(bytes.error());
  return PutBytesWithResult(ctx, ref, *bytes);
}

base::Error Store::Put(const base::Context& ctx, const ObjectRef& ref,
                       Reader& data) {
  auto r = PutWithResult(ctx, ref, data);
  return r ? base::Error() : r.error();
}

// The caller answers for the contents: only kind and length are checked here, so four bytes for a
// ref of size 3 are refused, but no hash is computed.
base::Result<PutResult> Store::PutTrustedBytesWithResult(
    const base::Context& ctx, const ObjectRef& ref,
    std::span<const uint8_t> data) {
  if (base::Error err = ValidateKind(ref.kind)) return base::Fail(err);
  if (data.size() != ref.size)
    return base::Fail(WithDetail(kErrCorruptObject, "size mismatch"));
  return PutBytesWithResult(ctx, ref, data);
}

base::Error Store::PutTrustedBytes(const base::Context& ctx,
                                   const ObjectRef& ref,
                                   std::span<const uint8_t> data) {
  auto r = PutTrustedBytesWithResult(ctx, ref, data);
  return r ? base::Error() : r.error();
}

base::Result<std::unique_ptr<ReadCloser>> Store::Get(const base::Context& ctx,
                                                     const ObjectRef& ref) {
  auto raw = GetRaw(ctx, ref);
  if (!raw) return base::Fail(raw.error());
  auto verified = VerifiedBytes(std::move(*raw), ref);
  if (!verified) return base::Fail(verified.error());
  return MemoryReader(std::move(*verified));
}

base::Result<std::unique_ptr<ReadCloser>> Store::GetRange(
    const base::Context& ctx, const ObjectRef& ref, uint64_t offset,
    uint64_t length) {
  if (base::Error err = ValidateKind(ref.kind)) return base::Fail(err);
  if (ctx.Done()) return base::Fail(ctx.Err());
  // Written as a subtraction because offset + length could wrap around, and the first test keeps
  // the subtraction from wrapping. With size 3, offset 1 and length 3, the check 3 > 2 refuses the
  // range.
  if (offset > ref.size || length > ref.size - offset)
    return base::Fail(WithDetail(kErrCorruptObject, "range outside object"));
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return base::Fail(WithDetail(kErrCorruptObject, "range too large"));
  auto path = ObjectPathOf(ref);
  auto f = OpenPath(ctx, *path);
  if (!f) return base::Fail(f.error());
  // An empty range still opens the file, so a missing object is reported and not mistaken for an
  // empty answer.
  if (length == 0) {
    if (base::Error err = (*f)->Close()) return base::Fail(err);
    return MemoryReader({});
  }
  std::vector<uint8_t> buf(length);
  auto n = (*f)->ReadAt(buf, offset);
  base::Error close_err = (*f)->Close();
  if (!n) return base::Fail(n.error());
  if (close_err) return base::Fail(close_err);
  // A short read is treated as a damaged object. No hash is checked here, as a part cannot be
  // compared with the hash of the whole.
  if (*n < length) {
    return base::Fail(
        WithDetail(kErrCorruptObject, "range size got " + std::to_string(*n) +
                                          " want " + std::to_string(length)));
  }
  return MemoryReader(std::move(buf));
}

base::Result<bool> Store::Exists(const base::Context& ctx,
                                 const ObjectRef& ref) {
  auto path = ObjectPathOf(ref);
  if (!path) return base::Fail(path.error());
  auto st = StatPath(ctx, *path);
  if (st) return true;
  if (sftp::IsNotExist(st.error())) return false;
  return base::Fail(st.error());
}

base::Error Store::Delete(const base::Context& ctx, const ObjectRef& ref) {
  auto path = ObjectPathOf(ref);
  if (!path) return path.error();
  base::Error err = RemovePath(ctx, *path);
  if (err && sftp::IsNotExist(err)) return kErrObjectNotFound;
  return err;
}

base::Result<std::vector<ObjectRef>> Store::List(const base::Context& ctx,
                                                 std::string_view kind) {
  if (base::Error err = ValidateKind(kind)) return base::Fail(err);
  const std::string kind_path =
      base::PathClean(root_ + "/objects/" + std::string(kind));
  auto st = StatPath(ctx, kind_path);
  if (!st) {
    if (sftp::IsNotExist(st.error())) return std::vector<ObjectRef>{};
    return base::Fail(st.error());
  }
  std::vector<ObjectRef> out;
  base::Error err =
      WalkFiles(ctx, kind_path, 0, [&](const std::string& path) -> base::Error {
        std::string name = base::PathBase(path);
        if (name.starts_with(".tmp-") ||
            name.find(".tmp.") != std::string::npos)
          return {};
        if (!IsObjectName(name)) return {};
        // The id comes from the file name alone and not from the directory, so an object in an
        // unexpected subdirectory is listed too.
        auto id = format::DecodeObjectIDHex(name);
        if (!id) return {};
        // The name gives no size or hash, so the file is read whole to work them out. A listing
        // therefore reads the contents of the kind's objects, and a read error ends it.
        auto bytes = ReadPath(ctx, path);
        if (!bytes) return bytes.error();
        ObjectRef ref;
        ref.kind = std::string(kind);
        ref.id = *id;
        ref.hash = format::HashBytes(*bytes);
        ref.size = bytes->size();
        out.push_back(std::move(ref));
        return {};
      });
  if (err) return base::Fail(err);
  std::sort(out.begin(), out.end(),
            [](const ObjectRef& a, const ObjectRef& b) { return a.id < b.id; });
  return out;
}

// ---- named files
// ------------------------------------------------------------------------

base::Error Store::PutNamed(const base::Context& ctx, std::string_view name,
                            Reader& data) {
  auto path = NamedPathOf(name);
  if (!path) return path.error();
  auto bytes = format::ReadAll(data);
  if (!bytes) return bytes.error();
  auto compare = [&](const std::vector<uint8_t>& stored) -> base::Error {
    if (stored == *bytes) return {};
    return WithDetail(kErrObjectConflict, name);
  };
  auto stored = ReadPath(ctx, *path);
  if (stored) return compare(*stored);
  if (stored.error() != kErrObjectNotFound) return stored.error();
  if (base::Error err = EnsureParents(ctx, *path)) return err;
  base::Error err = WriteTempAndRename(ctx, *path, *bytes);
  if (!err) return {};
  // Whatever the failure was, a second read decides: equal bytes mean that the file is in place as
  // wanted, so the put succeeds. If nothing can be read, the write error is the one worth
  // reporting.
  auto again = ReadPath(ctx, *path);
  if (!again) return err;
  return compare(*again);
}

base::Result<std::unique_ptr<ReadCloser>> Store::GetNamed(
    const base::Context& ctx, std::string_view name) {
  auto path = NamedPathOf(name);
  if (!path) return base::Fail(path.error());
  auto bytes = ReadPath(ctx, *path);
  if (!bytes) return base::Fail(bytes.error());
  return MemoryReader(std::move(*bytes));
}

base::Result<bool> Store::ExistsNamed(const base::Context& ctx,
                                      std::string_view name) {
  auto path = NamedPathOf(name);
  if (!path) return base::Fail(path.error());
  auto st = StatPath(ctx, *path);
  if (st) return true;
  if (sftp::IsNotExist(st.error())) return false;
  return base::Fail(st.error());
}

// Lists the files at or below prefix, which is taken as a whole path and not as the start of a
// name: "rev" does not find "revisions". If the path is a file, it is the one candidate for the
// page.
base::Result<NamedListPage> Store::ListNamed(const base::Context& ctx,
                                             std::string_view prefix,
                                             const NamedListOptions& options) {
  auto path = NamedPathOf(prefix);
  if (!path) return base::Fail(path.error());
  auto st = StatPath(ctx, *path);
  if (!st) {
    if (sftp::IsNotExist(st.error())) return NamedListPage{};
    return base::Fail(st.error());
  }
  // Names are paths relative to the root. With the root "." the joined
  // paths are already relative (and may begin with a dot of their own).
  const std::string root_prefix =
      root_ == "." ? "" : (root_ == "/" ? "/" : root_ + "/");
  std::vector<std::string> names;
  // With root "/srv/repo", the path "/srv/repo/revisions/1" is kept as "revisions/1". The cursor
  // is exclusive: after "revisions/2" only greater names are kept, so the last name of one page is
  // not repeated on the next.
  auto keep = [&](const std::string& full) -> base::Error {
    if (!full.starts_with(root_prefix)) return {};
    std::string name = full.substr(root_prefix.size());
    // Hides temporary files. A named file whose last component holds ".tmp." can still be stored
    // and read, but is left out here.
    if (base::PathBase(name).find(".tmp.") != std::string::npos) return {};
    if (!options.cursor.empty() && !(name > options.cursor)) return {};
    names.push_back(std::move(name));
    return {};
  };
  base::Error err = st->is_dir ? WalkFiles(ctx, *path, 0, keep) : keep(*path);
  if (err) return base::Fail(err);
  return PageOfNames(std::move(names), options.limit);
}

// ---- probe
// -------------------------------------------------------------------------------

base::Result<BackendCapabilities> Store::ProbeCapabilities(
    const base::Context& ctx) {
  const std::string content = std::string("tessarine sftp") + " probe!";
  const std::string key = std::string("sftp probe") + " object key";
  auto caps = ProbeRemoteCapabilities(ctx, *this, *this, *this,
                                      {.content = content, .key = key});
  if (!caps) return base::Fail(caps.error());
  // Reached only after a successful probe; a failed one leaves the earlier capabilities in place.
  // caps_ is not covered by mu_, hence the rule that no other thread may use the store meanwhile.
  caps_ = *caps;
  return caps;
}

}  // namespace reduvoduvi::blobstore::sftp
