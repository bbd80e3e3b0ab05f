/*
 * Answers the library and index commands from the index store on this machine. LocalCommand
 * chooses a handler by command name; the handler opens the store, settles which library is meant
 * and returns one JSON object. Showing and explaining hold a pin on the library until their answer
 * is built, while building hands its lock options and expectations to the store. The --expected-*
 * options thus take two routes: reads compare them with descriptors in ExpectedLocal, and builds
 * turn them into values the store receives through MutationExpectations.
 */
#include "zodoriduvi/cli/local.h"

#include <map>
#include <optional>
#include <utility>

#include "base/fileinfo.h"
#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "internalpaths/internalpaths.h"
#include "zodoriduvi/cli/human.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {

namespace {

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The members are written before this returns, so the callbacks may capture the handlers' locals
// by reference. Callers write the keys in byte order themselves.
base::Result<CommandResult> JsonObject(
    const std::function<void(base::JsonWriter&)>& members) {
  base::Result<std::string> json = ObjectJson(members);
  if (!json) return base::Fail(json.error());
  return CommandResult::Marshaled(std::move(*json));
}

// An unsigned decimal 64-bit number and nothing else.
std::optional<uint64_t> Unsigned(std::string_view text) {
  // Signs are refused up front, so "+5" and "-0" are errors although their values would fit.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  base::Result<uint64_t> n = base::ParseUint(text, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

// A JSON object whose members are unsigned integers, as a table (a repeated
// key keeps its last value); nullopt when the text is anything else.
std::optional<std::map<std::string, uint64_t>> GenerationVector(
    std::string_view text) {
  base::Result<base::JsonValue> v = base::ParseJson(text);
  if (!v) return std::nullopt;
  std::map<std::string, uint64_t> out;
  // The text "null" is an empty table, not a failure; callers catch it through the number of
  // entries. With a repeated key, {"a":7,"a":9} gives 9, while {"a":7,"a":null} keeps 7.
  if (v->is_null()) return out;
  if (v->kind() != base::JsonValue::Kind::kObject) return std::nullopt;
  for (const base::JsonMember& m : v->members()) {
    if (m.value.is_null()) continue;  // null leaves the member as it was
    if (m.value.kind() != base::JsonValue::Kind::kNumber) return std::nullopt;
    // The number is read from its text, without passing through floating point, so large
    // generations keep their exact value and 1.5 or -1 refuses the whole vector.
    std::optional<uint64_t> n = Unsigned(m.value.text());
    if (!n) return std::nullopt;
    out[m.name] = *n;
  }
  return out;
}

// Follows the rules of GenerationVector for string values: null members are skipped, and one
// member of another kind refuses the whole text.
std::optional<std::map<std::string, std::string>> PolicyVector(
    std::string_view text) {
  base::Result<base::JsonValue> v = base::ParseJson(text);
  if (!v) return std::nullopt;
  std::map<std::string, std::string> out;
  if (v->is_null()) return out;
  if (v->kind() != base::JsonValue::Kind::kObject) return std::nullopt;
  for (const base::JsonMember& m : v->members()) {
    if (m.value.is_null()) continue;
    if (m.value.kind() != base::JsonValue::Kind::kString) return std::nullopt;
    out[m.name] = m.value.text();
  }
  return out;
}

// These keys belong after the caller's own: "build" and "index" both sort before
// "indexStoreSource". A key that sorts between the two, such as "libraries", cannot be written
// around this call, which is why LibraryList writes the members itself.
void StoreMembers(base::JsonWriter& w, const clistore::Store& store,
                  const EffectiveConfig& c) {
  w.Field("indexStoreSource", c.index_store_source);
  w.Field("resolvedIndexStore", store.root());
}

base::Result<CommandResult> LibraryList(const base::Context& ctx,
                                        const Request& r,
                                        const EffectiveConfig& c) {
  (void)r;
  // Opened without creating, so listing on a machine with no store reports "not_indexed" and
  // leaves nothing behind. No pin is taken, because no library's generation is opened here.
  base::Result<clistore::Store> store = OpenStore(false, c);
  if (!store) return base::Fail(store.error());
  base::Result<std::vector<clistore::Library>> libs = store->Libraries(ctx);
  if (!libs) return base::Fail(libs.error());
  return JsonObject([&](base::JsonWriter& w) {
    w.Field("indexStoreSource", c.index_store_source);
    w.Field("libraries", *libs);
    w.Field("resolvedIndexStore", store->root());
  });
}

// The store, the one library the options select, and the pin that keeps
// its generation in place while the caller reads it.
struct PinnedLibrary {
  clistore::Store store;
  clistore::Library library;
  // Declared last and therefore destroyed first, so the pin is released while the store still
  // exists.
  clistore::Lock pin;
};

base::Result<PinnedLibrary> OpenPinned(const base::Context& ctx,
                                       const Request& r,
                                       const EffectiveConfig& c) {
  base::Result<clistore::Store> store = OpenStore(false, c);
  if (!store) return base::Fail(store.error());
  base::Result<clistore::Library> lib = OneLibrary(ctx, *store, r);
  if (!lib) return base::Fail(lib.error());
  // The pin is taken by library id, after the selection is settled and before the caller reads a
  // descriptor. The caller must keep the returned struct alive for as long as it reads.
  base::Result<clistore::Lock> pin = store->Pin(ctx, lib->id, LockOptionsOf(r));
  if (!pin) return base::Fail(pin.error());
  return PinnedLibrary{std::move(*store), std::move(*lib), std::move(*pin)};
}

base::Result<CommandResult> Show(const base::Context& ctx, const Request& r,
                                 const EffectiveConfig& c) {
  base::Result<PinnedLibrary> held = OpenPinned(ctx, r, c);
  if (!held) return base::Fail(held.error());
  // Both pointers refer into `held`, which stays in scope, with its pin, until the JSON has been
  // written.
  clistore::Store* store = &held->store;
  const clistore::Library* lib = &held->library;
  base::Result<clistore::Descriptor> d = store->Describe(ctx, *lib);
  if (!d) return base::Fail(d.error());
  // The guards are compared with the same descriptor that is printed, so the answer cannot show a
  // generation other than the one that was checked.
  if (base::Error e = ExpectedLocal({*lib}, {*d}, r); e) return base::Fail(e);
  return JsonObject([&](base::JsonWriter& w) {
    w.Field("index", *d);
    StoreMembers(w, *store, c);
  });
}

base::Result<CommandResult> Build(const base::Context& ctx,
                                  std::ostream& progress, const Request& r,
                                  const EffectiveConfig& c) {
  // Only "index build" goes through the argument checks below and may create a store. For "index
  // refresh" OpenStore runs without creating, so a missing store ends as "not_indexed".
  const bool build = r.command.name == "index build";
  if (build) {
    if (!r.has("path") && !r.has("library")) {
      return base::Fail(
          CommandError("usage", "index build requires --path or --library"));
    }
    if (r.has("path") && r.has("library")) {
      return base::Fail(CommandError(
          "usage", "index build accepts --path or --library, not both"));
    }
    // Checked before the store is opened or the path registered, so a directory with the wrong
    // identity leaves neither a new store nor a new library behind.
    if (r.has("path") && r.has("expected-root")) {
      base::Result<std::string> id = clistore::FileIdentity(r.value("path"));
      if (!id) return base::Fail(id.error());
      if (*id != r.value("expected-root")) {
        return base::Fail(clistore::kErrRootIdentityChanged);
      }
    }
  }
  base::Result<clistore::Store> store = OpenStore(build, c);
  if (!store) return base::Fail(store.error());
  // Register takes the path and the optional name; without --path the library must already be
  // known and the selection must come down to one.
  base::Result<clistore::Library> lib =
      r.has("path") ? store->Register(ctx, r.value("path"), r.value("name"))
                    : OneLibrary(ctx, *store, r);
  if (!lib) return base::Fail(lib.error());
  if (!r.flag("quiet") && !r.flag("no-progress")) {
    progress << "Building " << DisplayPath(lib->name)
             << "; index store: " << DisplayPath(store->root()) << "\n";
    // Flushed so that the line is visible before the build starts. A progress stream that fails
    // ends the command here, before anything is built.
    progress.flush();
    if (!progress) {
      return base::Fail(
          base::NewError("write progress: output failed", base::Category::kIO));
    }
  }
  // Needs the resolved library, because the vector form of the generation must name that library's
  // id.
  base::Result<clistore::Expectations> want = MutationExpectations(r, *lib);
  if (!want) return base::Fail(want.error());
  base::Result<clistore::BuildOptions> options =
      BuildOptionsOf(std::move(*want), r);
  if (!options) return base::Fail(options.error());
  // Passed in from outside so that it is still at hand when the build fails: BuildFailure attaches
  // what it holds to the error.
  clistore::BuildResult result;
  if (base::Error e = store->Build(ctx, *lib, *options, &result); e) {
    return base::Fail(BuildFailure(e, result));
  }
  return JsonObject([&](base::JsonWriter& w) {
    w.Field("build", result);
    StoreMembers(w, *store, c);
  });
}

base::Result<CommandResult> Explain(const base::Context& ctx, const Request& r,
                                    const EffectiveConfig& c) {
  base::Result<PinnedLibrary> held = OpenPinned(ctx, r, c);
  if (!held) return base::Fail(held.error());
  clistore::Store* store = &held->store;
  const clistore::Library* lib = &held->library;
  const bool current = r.flag("current");
  std::optional<searchpolicy::Policy> policy;
  // With --current the policy is asked of the store for the library as it is now; otherwise it
  // comes from the descriptor of the existing index. The two can give different decisions for one
  // path, so the answer repeats which was used and its id.
  if (current) {
    base::Result<searchpolicy::Policy> p = store->CurrentPolicy(ctx, *lib);
    if (!p) return base::Fail(p.error());
    policy = std::move(*p);
  } else {
    base::Result<clistore::Descriptor> d = store->Describe(ctx, *lib);
    if (!d) return base::Fail(d.error());
    base::Result<searchpolicy::Policy> p = clistore::Store::SnapshotPolicy(*d);
    if (!p) return base::Fail(p.error());
    policy = std::move(*p);
  }
  std::string path = r.value("path");
  if (path.empty()) {
    return base::Fail(CommandError("usage", "explain requires path"));
  }
  // An absolute path is made relative to the library. With the library at /data/photos,
  // /data/photos/a/b.jpg becomes "a/b.jpg" and /data/docs becomes "../docs", which is refused
  // below.
  if (StartsWith(path, "/")) {
    base::Result<std::string> rel = base::PathRel(lib->path, path);
    if (!rel) return base::Fail(rel.error());
    path = std::move(*rel);
  }
  // Cleaning has to come before the check: "a/../../x" looks harmless until it becomes "../x". A
  // file whose name merely starts with two dots, such as "..notes", still passes.
  path = base::PathClean(path);
  if (path == ".." || StartsWith(path, "../")) {
    return base::Fail(CommandError("usage", "path escapes library"));
  }
  // Lstat looks at the entry itself, so a symbolic link is seen as a link and not as its target.
  // The path must exist, because the policy needs to know whether it is a directory.
  base::Result<base::FileInfo> info =
      base::Lstat(base::PathJoin({lib->path, path}));
  if (!info) return base::Fail(info.error());
  searchpolicy::Decision decision = policy->Explain(path, info->IsDir());
  // The file type overrides the policy's decision and its reason: a link is reported as a symlink
  // even where a pattern had already excluded it. Directories and regular files keep the policy's
  // answer.
  if ((info->mode & base::kModeSymlink) != 0) {
    decision.excluded = true;
    decision.reason = searchpolicy::kReasonSymlink;
  } else if (!info->IsDir() && !base::FileModeIsRegular(info->mode)) {
    decision.excluded = true;
    decision.reason = searchpolicy::kReasonSpecialFile;
  }
  // Runs only while the path is still included, so an earlier reason is not replaced.
  if (!decision.excluded) {
    // Each component is tested, because one internal directory anywhere above the file is enough
    // to exclude it.
    for (std::string_view part : base::Split(path, "/")) {
      if (internalpaths::IsInternalTrimmed(part)) {
        decision.excluded = true;
        decision.reason = std::string(internalpaths::kReasonInternalPath);
        break;
      }
    }
  }
  return JsonObject([&](base::JsonWriter& w) {
    w.Field("current", current);
    w.Field("decision", decision);
    w.Field("policyId", policy->id());
  });
}

}  // namespace

clistore::LockOptions LockOptionsOf(const Request& r) {
  clistore::LockOptions o;
  o.wait = r.flag("wait-lock");
  o.timeout = std::chrono::seconds(30);
  if (r.has("lock-timeout")) {
    base::Result<base::Duration> d =
        base::ParseDuration(r.value("lock-timeout"));
    // A text that does not parse leaves the 30 seconds in place, since this function returns plain
    // options and has no way to report an error.
    if (d) o.timeout = *d;
  }
  return o;
}

// A disk profile opens its store through OpenScoped and other configurations through Open; the
// build limit is passed on in both cases.
base::Result<clistore::Store> OpenStore(bool create, const EffectiveConfig& c) {
  base::Result<clistore::Store> store =
      c.disk_profile
          ? clistore::Store::OpenScoped(c.config.index_store, create,
                                        c.config.max_concurrent_builds)
          : clistore::Store::Open(c.config.index_store, create,
                                  c.config.max_concurrent_builds);
  // Only a missing store is turned into "not_indexed" with its hint. Other failures, such as
  // denied access, pass through unchanged so that their cause stays visible.
  if (!store && base::IsNotExist(store.error())) {
    return base::Fail(CommandError(
        "not_indexed", "no CLI index store; use index build --path ..."));
  }
  return store;
}

base::Result<clistore::Library> OneLibrary(const base::Context& ctx,
                                           const clistore::Store& store,
                                           const Request& r) {
  std::vector<std::string> selectors;
  // Without --library the selector list stays empty and Resolve decides what that means. The
  // result must still be a single library, so none or several end in the same usage error.
  if (auto it = r.values.find("library"); it != r.values.end()) {
    selectors = it->second;
  }
  base::Result<std::vector<clistore::Library>> libs =
      store.Resolve(ctx, selectors);
  if (!libs) return base::Fail(libs.error());
  if (libs->size() != 1) {
    return base::Fail(CommandError("usage", "select exactly one library"));
  }
  return std::move(libs->front());
}

base::Result<clistore::BuildOptions> BuildOptionsOf(
    clistore::Expectations expectations, const Request& r) {
  clistore::BuildOptions o;
  if (r.has("ignore-file")) {
    // Made absolute here, so the file meant does not depend on a later working directory.
    base::Result<std::string> abs = base::PathAbs(r.value("ignore-file"));
    if (!abs) return base::Fail(abs.error());
    o.ignore_file = std::move(*abs);
  }
  o.no_ignore = r.flag("no-ignore");
  o.expected_policy = r.value("expected-policy");
  o.expectations = std::move(expectations);
  o.lock_options = LockOptionsOf(r);
  return o;
}

base::Result<clistore::Expectations> MutationExpectations(
    const Request& r, const clistore::Library& library) {
  // An instance id says nothing about a local library, so the option is refused rather than
  // ignored; ExpectedLocal does the same for reads.
  if (r.has("expected-instance")) {
    return base::Fail(
        CommandError("usage", "expected-instance requires an owner target"));
  }
  clistore::Expectations e;
  e.root_identity = r.value("expected-root");
  if (!r.has("expected-generation")) return e;
  std::string value = r.value("expected-generation");
  if (StartsWith(value, "{")) {
    std::optional<std::map<std::string, uint64_t>> v = GenerationVector(value);
    // A build changes one library, so the vector must hold one entry: {"lib1":7} is accepted,
    // while {}, null and two entries are usage errors. An entry for another library is well formed
    // but does not fit, hence "conflict" below.
    if (!v || v->size() != 1) {
      return base::Fail(
          CommandError("usage", "one-library generation expectation required"));
    }
    if (v->begin()->first != library.id) {
      return base::Fail(CommandError("conflict", "generation vector differs"));
    }
    e.generation = v->begin()->second;
    return e;
  }
  // The short form is a bare number, which applies to the library already selected.
  std::optional<uint64_t> n = Unsigned(value);
  if (!n) {
    return base::Fail(CommandError("usage", "generation must be an integer"));
  }
  e.generation = *n;
  return e;
}

// Checks root, then policy, then generation, and returns the first mismatch. Options that were not
// given are skipped. The descriptors are expected to belong to the libraries passed along with
// them, since entries are matched by library id.
base::Error ExpectedLocal(const std::vector<clistore::Library>& libraries,
                          const std::vector<clistore::Descriptor>& descriptors,
                          const Request& r) {
  if (r.has("expected-instance")) {
    return CommandError("usage", "expected-instance applies to owner targets");
  }
  if (r.has("expected-root")) {
    if (libraries.size() != 1) {
      return CommandError("usage", "expected-root requires one library");
    }
    const clistore::Library& lib = libraries.front();
    // The recorded identity is first validated against the path and only then compared with the
    // option, so an error from that validation is reported ahead of "root identity changed".
    if (base::Error e = clistore::ValidateRoot(lib.path, lib.root_identity);
        e) {
      return e;
    }
    if (r.value("expected-root") != lib.root_identity) {
      return CommandError("root_changed", "root identity changed");
    }
  }
  if (r.has("expected-policy")) {
    std::string value = r.value("expected-policy");
    std::map<std::string, std::string> want;
    if (StartsWith(value, "{")) {
      std::optional<std::map<std::string, std::string>> v = PolicyVector(value);
      if (!v) return CommandError("usage", "invalid policy vector");
      want = std::move(*v);
    } else {
      if (libraries.size() != 1) {
        return CommandError("usage",
                            "multiple libraries require a policy vector");
      }
      // A bare value becomes a vector with one entry, so both spellings go through the same
      // comparison.
      want[libraries.front().id] = value;
    }
    // Equal size alone is not enough. With libraries lib1 and lib2, a vector naming lib1 and lib3
    // also has two entries, but lib2 is then looked up as "" and differs from its policy id.
    bool differs = want.size() != descriptors.size();
    for (const clistore::Descriptor& d : descriptors) {
      auto it = want.find(d.library.id);
      std::string expected = it == want.end() ? "" : it->second;
      if (expected != d.coverage.policy_id) differs = true;
    }
    if (differs) return clistore::kErrLibraryConflict;
  }
  if (r.has("expected-generation")) {
    std::string value = r.value("expected-generation");
    std::map<std::string, uint64_t> want;
    if (StartsWith(value, "{")) {
      std::optional<std::map<std::string, uint64_t>> v =
          GenerationVector(value);
      if (!v) return CommandError("usage", "invalid generation vector");
      want = std::move(*v);
    } else {
      if (libraries.size() != 1) {
        return CommandError("usage",
                            "multiple libraries require a generation vector");
      }
      std::optional<uint64_t> n = Unsigned(value);
      if (!n) {
        return CommandError("usage", "expected-generation must be an integer");
      }
      want[libraries.front().id] = *n;
    }
    // The size is compared before the values, so {"lib1":7} against two libraries is "generation
    // vector differs" even if 7 is right for lib1.
    if (want.size() != descriptors.size()) {
      return CommandError("conflict", "generation vector differs");
    }
    for (const clistore::Descriptor& d : descriptors) {
      auto it = want.find(d.library.id);
      // A library the vector does not name is compared as generation 0, so it counts as changed
      // unless its generation is 0.
      uint64_t expected = it == want.end() ? 0 : it->second;
      if (expected != d.generation) {
        return CommandError("conflict", "generation changed");
      }
    }
  }
  return {};
}

base::Error ExpectedLocalDescriptor(const base::Context& ctx,
                                    const clistore::Store& store,
                                    const Request& r,
                                    const clistore::Library& library) {
  // Only these two options cause the descriptor to be read. Without them the function succeeds at
  // once and ExpectedLocal is not called.
  if (!r.has("expected-root") && !r.has("expected-generation")) return {};
  base::Result<clistore::Descriptor> d = store.Describe(ctx, library);
  if (!d) return d.error();
  return ExpectedLocal({library}, {*d}, r);
}

base::Error BuildFailure(const base::Error& err,
                         const clistore::BuildResult& result) {
  base::Result<std::string> details = base::MarshalJson(result);
  // The error keeps its meaning and gains the build result as JSON details, so a caller can see
  // how far the build came.
  if (details) return WithDetails(err, std::move(*details));
  Error e = Classify(err);
  // Reached when the result cannot be encoded. The build's own error is still returned, with the
  // original kept as its cause unless classification already supplied one.
  if (!e.cause) e.cause = err;
  return AsError(std::move(e));
}

base::Result<CommandResult> LocalCommand(const base::Context& ctx,
                                         std::ostream& out,
                                         std::ostream& progress,
                                         const Request& r,
                                         const EffectiveConfig& c) {
  (void)out;
  const std::string& name = r.command.name;
  if (name == "library list") return LibraryList(ctx, r, c);
  // The three names differ only on the command line; they give the same JSON.
  if (name == "library show" || name == "index status" ||
      name == "index inspect") {
    return Show(ctx, r, c);
  }
  // Both names share one handler, which looks at the name again to decide whether a store may be
  // created.
  if (name == "index build" || name == "index refresh") {
    return Build(ctx, progress, r, c);
  }
  if (name == "index explain") return Explain(ctx, r, c);
  return base::Fail(CommandError("unsupported", "unsupported local command"));
}

}  // namespace zodoriduvi::cli
