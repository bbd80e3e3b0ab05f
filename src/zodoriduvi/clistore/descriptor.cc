// The read side of one library index: the manifest entry check,
// descriptors, storage details and policies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/clistore/store.h"

namespace zodoriduvi::clistore {

namespace {

// Reads what is on disk for one library and turns it into a descriptor, a storage summary or a
// search policy. DescriptorOf starts from the manifest entry that Entry has checked, adds that
// generation's stats and policy snapshot, and reads the job record last. The public readers are
// DescriptorOf with different switches, and StillKnown tells later whether the files behind a
// descriptor have changed. Details holds the writer lock and a pin while it hashes the engine
// root. A missing manifest, policy snapshot or job file is a normal state; one whose content does
// not fit the library fails the descriptor as a corrupt index.
constexpr const char* kPolicySnapshotFile = "cli-search-policy.json";
constexpr const char* kPolicyConfigFile = "search-policy-config.json";
constexpr size_t kMaxPolicyConfigBytes = 1 << 20;

// "index corrupt: <cause>", matching both.
base::Error CorruptWrapping(const base::Error& cause) {
  return base::WithCauses(kErrIndexCorrupt.Message() + ": " + cause.Message(),
                          {kErrIndexCorrupt, cause});
}

// "index corrupt: <text>", matching only the fixed error.
base::Error CorruptWithText(const std::string& text) {
  return base::WithCause(kErrIndexCorrupt.Message() + ": " + text,
                         kErrIndexCorrupt);
}

}  // namespace

// The field names and their order are part of the stored form: a test compares the whole record as
// text. A running job carries the zero time as finishedAt instead of leaving the key out, while an
// empty error drops its key.
void WriteJson(base::JsonWriter& w, const Job& j) {
  w.BeginObject();
  w.Field("libraryId", j.library_id);
  w.Field("generation", j.generation);
  w.Field("state", j.state);
  w.Field("pid", j.pid);
  w.Field("startedAt", j.started_at);
  w.Field("finishedAt", j.finished_at);
  w.Field("publicationCommitted", j.publication_committed);
  w.FieldOmitEmpty("error", j.error);
  w.EndObject();
}

// The names must match those WriteJson uses for a Job, since this reads back the job file that the
// build wrote.
void ReadJson(base::JsonFields& f, Job& j) {
  f.Field("libraryId", &j.library_id);
  f.Field("generation", &j.generation);
  f.Field("state", &j.state);
  f.Field("pid", &j.pid);
  f.Field("startedAt", &j.started_at);
  f.Field("finishedAt", &j.finished_at);
  f.Field("publicationCommitted", &j.publication_committed);
  f.Field("error", &j.error);
}

void WriteJson(base::JsonWriter& w, const Descriptor& d) {
  w.BeginObject();
  w.Field("coverage", d.coverage);
  w.Field("library", d.library);
  w.Field("generation", d.generation);
  w.Field("coldDir", d.cold_dir);
  w.Field("hotDir", d.hot_dir);
  w.Field("generationDir", d.generation_dir);
  w.Field("manifestPath", d.manifest_path);
  w.Field("stats", d.stats);
  w.Field("buildState", d.build_state);
  w.Field("freshness", d.freshness);
  w.Field("freshnessReason", d.freshness_reason);
  w.Field("view", d.view);
  w.Field("writable", d.writable);
  // An absent job or build time leaves no key at all, so the descriptor of a library that was not
  // built yet ends with "writable".
  w.FieldOmitEmpty("job", d.job);
  w.FieldOmitEmpty("builtAt", d.built_at);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const StorageDetails& d) {
  w.BeginObject();
  w.Field("index", d.index);
  w.Field("directory", d.directory);
  // Both byte counts go out as strings, so 4096 becomes "4096". A reader that holds JSON numbers
  // as doubles would round values above 2^53.
  w.Field("logicalBytes", base::JsonQuoted(d.logical_bytes));
  w.Field("allocatedBytes", base::JsonQuoted(d.allocated_bytes));
  w.Field("allocationAvailable", d.allocation_available);
  w.Field("revision", d.revision);
  w.Field("observedAt", d.observed_at);
  w.EndObject();
}

// Holds one subdirectory per generation, named by its decimal number. Entry rebuilds the cold and
// hot paths from it, so a change to this layout makes existing manifests fail that check.
std::string Store::GenerationsDir(const Library& library) const {
  return base::PathJoin(
      {library.engine_root, "libraries", library.id, "generations"});
}

// Accepts the manifest only if it describes exactly this library. A failed read is passed on
// unchanged, which lets callers tell a missing manifest (not indexed yet) from a corrupt one.
base::Result<multilib::LibraryManifestEntry> Store::Entry(
    const Library& library) const {
  base::Result<multilib::Manifest> m = multilib::ReadManifest(
      base::PathJoin({library.engine_root, multilib::kManifestFileName}));
  if (!m) return base::Fail(m.error());
  if (m->libraries.size() != 1) return base::Fail(kErrIndexCorrupt);
  const multilib::LibraryManifestEntry& e = m->libraries[0];
  const std::string gen_dir =
      base::PathJoin({GenerationsDir(library), std::to_string(e.generation)});
  // The paths are compared as text with the ones rebuilt here: generation 3 must have its cold
  // directory at ".../generations/3/cold.v2.file". A root path that differs by a trailing slash is
  // therefore refused, and so are generation 0 and a disabled entry.
  if (e.library_id != library.id || e.root_path != library.path ||
      e.EffectiveScope() != library.id || e.generation == 0 || !e.IsEnabled() ||
      e.cold_format != multilib::kColdFormatV2File ||
      e.hot_format != multilib::kHotFormatV2 ||
      e.cold_dir != base::PathJoin({gen_dir, "cold.v2.file"}) ||
      e.hot_dir != base::PathJoin({gen_dir, "hot.v2.leveldb"})) {
    return base::Fail(kErrIndexCorrupt);
  }
  return e;
}

// Probes the writer lock, so a job left at "running" by a dead build is reported as "interrupted".
base::Result<Descriptor> Store::Describe(const base::Context& ctx,
                                         const Library& library) const {
  return DescriptorOf(ctx, library, true);
}

// Takes no lock and reports the job state as it is stored, so "running" may also stand for a build
// that died.
base::Result<Descriptor> Store::Inspect(const base::Context& ctx,
                                        const Library& library) const {
  return DescriptorOf(ctx, library, false);
}

// As Inspect, but without the look-up by id; the caller must already have the library from the
// catalogue.
base::Result<Descriptor> Store::InspectListed(const base::Context& ctx,
                                              const Library& library) const {
  return DescriptorOf(ctx, library, false, true);
}

namespace {

// The identity of a file as a descriptor's reader sees it: a rewrite (by
// rename or in place) changes its inode, size or times. "-" when it is
// missing, "" when it cannot be told (which matches nothing later).
std::string ReadIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "-" : "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

// Also keeps the identities of the files that were read, missing ones included, so that StillKnown
// can later decide whether the descriptor may be used again.
base::Result<KnownDescriptor> Store::InspectListedKnown(
    const base::Context& ctx, const Library& library) const {
  KnownDescriptor k;
  base::Result<Descriptor> d =
      DescriptorOf(ctx, library, false, true, &k.files);
  if (!d) return base::Fail(d.error());
  k.descriptor = std::move(*d);
  return k;
}

// Takes each noted file's identity again and stops at the first difference. A file noted as
// missing ("-") still matches while it stays missing, and its later creation counts as a change.
bool StillKnown(const KnownDescriptor& known) {
  for (const auto& [path, identity] : known.files) {
    if (identity.empty() || ReadIdentity(path) != identity) return false;
  }
  // With no files noted there is nothing to vouch for the descriptor, so an empty record does not
  // count as known.
  return !known.files.empty();
}

base::Result<Descriptor> Store::DescriptorOf(
    const base::Context& ctx, const Library& library, bool probe, bool listed,
    std::vector<std::pair<std::string, std::string>>* files) const {
  // Each file's identity is noted before it is read: a file replaced after
  // that shows another identity later, so a stale read is never reused.
  auto note = [files](const std::string& path) {
    if (files != nullptr) files->emplace_back(path, ReadIdentity(path));
  };
  Descriptor d;
  d.library = library;
  d.manifest_path =
      base::PathJoin({library.engine_root, multilib::kManifestFileName});
  // The look-up by id comes before the manifest is read, so a library that Resolve refuses fails
  // here even if its files are still on disk.
  if (!listed) {
    base::Result<std::vector<Library>> found = Resolve(ctx, {library.id});
    if (!found) return base::Fail(found.error());
  }
  note(d.manifest_path);
  // There are three outcomes: a valid entry fills in the generation, a missing manifest leaves the
  // descriptor at its defaults with generation 0, and other errors end the call as a corrupt
  // index.
  base::Result<multilib::LibraryManifestEntry> entry = Entry(library);
  if (entry) {
    d.generation = entry->generation;
    d.cold_dir = entry->cold_dir;
    d.hot_dir = entry->hot_dir;
    d.generation_dir = base::PathDir(entry->cold_dir);
    note(base::PathJoin({d.generation_dir, indexer::kGenerationStatsFile}));
    base::Result<indexer::GenerationStats> stats =
        indexer::ReadGenerationStats(d.generation_dir);
    if (!stats) return base::Fail(CorruptWrapping(stats.error()));
    d.stats = *stats;
    d.build_state = "ready";
    // This stands when the generation has no policy snapshot. The exclusions are an empty list and
    // not an absent one, which the JSON form shows as a difference from a library that was not
    // built.
    d.coverage = searchpolicy::Coverage{
        .status = "unknown",
        .scope = "search",
        .filtered = true,
        .exclusions = std::vector<searchpolicy::Decision>{}};
    note(base::PathJoin({d.generation_dir, kPolicySnapshotFile}));
    base::Result<searchpolicy::Policy> policy = SnapshotPolicy(d);
    if (policy) {
      // A snapshot that parses but was taken for another root does not describe this index, so its
      // coverage must not be reported.
      if (policy->root() != library.path) return base::Fail(kErrIndexCorrupt);
      d.coverage = policy->coverage();
    } else if (!base::IsNotExist(policy.error())) {
      return base::Fail(CorruptWithText(policy.error().Message()));
    }
  } else if (!base::IsNotExist(entry.error())) {
    return base::Fail(CorruptWrapping(entry.error()));
  }

  // The job is read even without a manifest, because a first build that failed leaves a record but
  // no generation.
  note(JobPath(library.id));
  base::Result<std::string> job_bytes = base::ReadFile(JobPath(library.id));
  if (!job_bytes) {
    if (base::IsNotExist(job_bytes.error())) return d;
    return base::Fail(job_bytes.error());
  }
  Job job;
  if (base::Error err = base::DecodeJson(*job_bytes, &job)) {
    return base::Fail(CorruptWithText("job metadata: " + err.Message()));
  }
  if (job.library_id != library.id) return base::Fail(kErrIndexCorrupt);
  // Getting the writer lock proves that no build is running, so the stored "running" is out of
  // date. If the lock is taken, the state stands; a different lock error fails the call, since the
  // state cannot then be told.
  if (probe && job.state == "running") {
    base::Result<Lock> writer = Writer(ctx, library.id, {});
    if (writer) {
      base::IgnoreError(writer->Close());
      job.state = "interrupted";  // reported only; the file stays
    } else if (!base::Is(writer.error(), kErrIndexLocked)) {
      return base::Fail(writer.error());
    }
  }
  // The build time belongs to the manifest's generation only if the job finished, was committed
  // and names the same number. With generation 1 in the manifest and a job for generation 2,
  // built_at stays unset.
  if (job.publication_committed && job.generation == d.generation &&
      !job.finished_at.IsZero()) {
    d.built_at = job.finished_at;
  }
  d.job = std::move(job);
  return d;
}

// The writer lock is taken before the pin and both are held through the walk, so no build changes
// the tree while it is hashed. Both are closed before errors are looked at; an error from the walk
// is reported ahead of one from closing.
base::Result<StorageDetails> Store::Details(const base::Context& ctx,
                                            const Library& library) const {
  base::Result<Lock> writer = Writer(ctx, library.id, {});
  if (!writer) return base::Fail(writer.error());
  base::Result<Lock> pin = Pin(ctx, library.id, {});
  if (!pin) return base::Fail(pin.error());
  StorageDetails details;
  base::Error err = StorageDetailsOf(ctx, library, &details);
  base::Error pin_err = pin->Close();
  base::Error writer_err = writer->Close();
  if (err) return base::Fail(err);
  if (base::Error e = base::Join({pin_err, writer_err})) return base::Fail(e);
  return details;
}

// Fills the result step by step, so after an error it may be partly filled; Details discards it
// then. The revision hashes the descriptor's JSON and one record per path, made of name, mode,
// size and modification time. File contents are not read.
base::Error Store::StorageDetailsOf(const base::Context& ctx,
                                    const Library& library,
                                    StorageDetails* out) const {
  out->directory = library.engine_root;
  out->allocation_available = true;
  // Inspect does not probe the writer lock, which Details already holds when it gets here.
  base::Result<Descriptor> d = Inspect(ctx, library);
  if (!d) return d.error();
  out->index = *d;
  base::Result<std::string> json = base::MarshalJson(*d);
  if (!json) return json.error();
  base::Sha256Hasher digest;
  digest.Update(*json);

  // The engine root first, then depth first, each directory's entries in
  // byte order of their names; links are not followed.
  std::function<base::Error(const std::string&, const std::string&)> visit =
      [&](const std::string& path, const std::string& rel) -> base::Error {
    if (ctx.Done()) return ctx.Err();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return base::NewPathError("lstat", path, errno);
    }
    base::FileMode mode = base::FileModeFromStat(st.st_mode);
    // Seconds and nanoseconds are joined into one number: 1 s and 500 ns give 1000000500.
    int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                       st.st_mtim.tv_nsec;
    // The name is quoted so that a line break inside it cannot pass for the start of another
    // record.
    digest.Update("\n" + base::Quote(rel) + ":" + std::to_string(mode) + ":" +
                  std::to_string(static_cast<int64_t>(st.st_size)) + ":" +
                  std::to_string(mtime_ns));
    // Directories and links add nothing to the logical size, though their allocation is counted
    // below.
    if (base::FileModeIsRegular(mode)) out->logical_bytes += st.st_size;
    if (std::optional<uint64_t> alloc = MetadataAllocation(st)) {
      out->allocated_bytes += *alloc;
    } else {
      // One entry without an allocation figure clears the flag for the whole result;
      // allocated_bytes is then the sum of the others.
      out->allocation_available = false;
    }
    if (!S_ISDIR(st.st_mode)) return {};
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(path);
    if (!entries) return entries.error();
    for (const base::DirEntry& e : *entries) {
      // Names are relative to the engine root: the root itself is ".", its child is "libraries"
      // and not "./libraries", and deeper ones are "libraries/x".
      if (base::Error err = visit(path + "/" + e.name,
                                  rel == "." ? e.name : rel + "/" + e.name)) {
        return err;
      }
    }
    return {};
  };
  base::Error err = visit(library.engine_root, ".");
  out->revision = base::HexEncode(digest.Finish());
  out->observed_at = base::Time::NowUTC();
  return err;
}

// Returns the ordinary root first and its ".disks" sibling second, whichever of the two this store
// is. With managed_ unset, "/s" gives "/s" and "/s.disks"; with it set, "/s.disks" gives the same
// pair.
base::Result<std::vector<std::string>> Store::IndexStores() const {
  constexpr std::string_view kDisks = ".disks";
  if (!managed_) {
    base::Result<std::string> disks = Canonical(root_ + std::string(kDisks));
    if (!disks) return base::Fail(disks.error());
    return std::vector<std::string>{root_, *disks};
  }
  std::string base_root = root_;
  // The length is checked first because the subtraction would wrap around for a root shorter than
  // the suffix.
  if (base_root.size() >= kDisks.size() &&
      base_root.compare(base_root.size() - kDisks.size(), kDisks.size(),
                        kDisks) == 0) {
    base_root.resize(base_root.size() - kDisks.size());
  }
  base::Result<std::string> ordinary = Canonical(base_root);
  if (!ordinary) return base::Fail(ordinary.error());
  return std::vector<std::string>{*ordinary, root_};
}

// Once a generation is committed, the settings come from its snapshot and the config file is no
// longer read; before that the config file decides. If the chosen file is missing, the default
// settings apply. Load then works from the library path, so the policy reflects the tree as it is
// now.
base::Result<searchpolicy::Policy> Store::CurrentPolicy(
    const base::Context& ctx, const Library& library) const {
  base::Result<multilib::LibraryManifestEntry> entry = Entry(library);
  searchpolicy::Config config;
  if (!entry) {
    if (!base::IsNotExist(entry.error())) return base::Fail(entry.error());
    const std::string path =
        base::PathJoin({library.engine_root, kPolicyConfigFile});
    // Nothing beyond the first MiB is read: a value that runs past it
    // cannot decode.
    base::Result<std::string> data =
        ReadFilePrefix(path, kMaxPolicyConfigBytes);
    if (!data) {
      if (!base::IsNotExist(data.error())) return base::Fail(data.error());
    } else {
      std::optional<size_t> end = base::FirstJsonValueEnd(*data);
      std::string_view value = *data;
      // The value is decoded apart from what follows it. In {"version":1} followed by " x", it
      // takes 13 bytes and the loop below refuses the x.
      if (end) value = value.substr(0, *end);
      base::JsonReadOptions opts{.strict = true, .stream = true};
      if (base::Error err = base::DecodeJson(value, &config, opts)) {
        return base::Fail(CorruptWithText(err.Message()));
      }
      // Reached when the decoder raised no error although the value has no end within the bytes
      // read; it is still refused as cut short.
      if (!end) {
        return base::Fail(CorruptWithText(base::kErrUnexpectedEOF.Message()));
      }
      for (char c : std::string_view(*data).substr(*end)) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
          return base::Fail(kErrIndexCorrupt);
        }
      }
    }
  } else {
    const std::string snapshot =
        base::PathJoin({base::PathDir(entry->cold_dir), kPolicySnapshotFile});
    base::Result<searchpolicy::Policy> stored = searchpolicy::Read(snapshot);
    if (stored) {
      config = stored->config();
    } else if (!base::IsNotExist(stored.error())) {
      return base::Fail(CorruptWithText(stored.error().Message()));
    }
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  base::Result<std::vector<std::string>> stores = IndexStores();
  if (!stores) return base::Fail(stores.error());
  return searchpolicy::Load(library.path, std::move(*stores), config);
}

base::Result<searchpolicy::Policy> Store::SnapshotPolicy(
    const Descriptor& descriptor) {
  // Without a generation the answer is a not-exist error, the same kind as for a missing file, and
  // no path is built from an empty directory name.
  if (descriptor.generation_dir.empty()) {
    return base::Fail(
        base::NewPathError("open", kPolicySnapshotFile, base::kErrNotExist));
  }
  return searchpolicy::Read(
      base::PathJoin({descriptor.generation_dir, kPolicySnapshotFile}));
}

}  // namespace zodoriduvi::clistore
