// The Docker command catalogue and the result schema of each command.
#include <functional>

#include "base/json_writer.h"
#include "tessarine/cli/docker.h"

namespace tessarine::cli {

namespace cmd = internal::command;

namespace {

// Builds the descriptors of the docker command tree, each with options, effects, notes and a
// result schema. Rows pairs a name and summary with a function that yields the command's own
// options; DockerCommands puts the common options in front and attaches the schema rendered by
// DockerResultSchema. Schemas are trees of Piece functions that write nothing until
// MarshalJsonWith runs them on a writer. Commands are matched by name as plain text, so a renamed
// one must also change in ResultMembers and in the effect tests of DockerCommands.
cmd::Option Opt(std::string name, std::string type, std::string description,
                std::string def = "", std::vector<std::string> choices = {},
                bool repeatable = false) {
  cmd::Option o;
  o.name = std::move(name);
  o.type = std::move(type);
  o.description = std::move(description);
  o.default_text = std::move(def);
  o.choices = std::move(choices);
  o.repeatable = repeatable;
  return o;
}

// Request values are keyed by option name, so a row that declared one of these names again would
// share its single slot. An option without a default starts as empty text.
std::vector<cmd::Option> CommonOptions() {
  return {
      Opt("storage-mode", "string",
          "Capacity storage lifetime; temporary is an explicit bounded cache, "
          "never an automatic fallback.",
          "persistent", {"persistent", "temporary"}),
      Opt("config", "string",
          "Shared filesystem configuration; VEVEZUZA_CONFIG/default "
          "precedence."),
      Opt("snapshot-store", "string",
          "Common capacity store; flag > VEVEZUZA_SNAPSHOT_STORE > config > "
          "default. Docker store uses the same derived directory as UI."),
      Opt("index-store", "string",
          "Index store for shared layout validation; never creates a search "
          "index."),
      Opt("docker-socket", "string",
          "Local absolute Unix socket only; DOCKER_HOST is ignored.",
          "/var/run/docker.sock"),
      Opt("timeout", "duration",
          "Positive duration; cancellation waits for worker shutdown and "
          "preserves published results."),
      Opt("json", "boolean",
          "One versioned JSON result; conflicts with jsonl."),
      Opt("jsonl", "boolean",
          "Versioned JSON lines; analysis progress followed by one terminal "
          "result."),
      Opt("non-interactive", "boolean",
          "Never prompt; missing choices return structured errors."),
  };
}

// None of these has a default, so a request without them stands for all containers with mounts
// left out. Only mount is repeatable; its values go to the separate mounts list of DockerRequest.
std::vector<cmd::Option> RangeOptions() {
  return {
      Opt("container", "string",
          "Full container ID or exact unique name; discovery returns the full "
          "ID. Omit for all containers."),
      Opt("directory", "string",
          "Discovered directory ID; conflicts with mount selection."),
      Opt("mount", "string",
          "Explicit discovered mount directory ID; mounts excluded by default.",
          "", {}, true),
      Opt("relative", "string",
          "Opaque relative directory path ID within --directory, for scoped "
          "analysis."),
      Opt("expected-daemon", "string",
          "Reject a changed local daemon identity."),
  };
}

// The flag changes just the kind option. Without --kind, docker space top asks for files and has
// no all choice, while the other views ask for all.
std::vector<cmd::Option> ViewOptions(bool top) {
  std::vector<cmd::Option> o = {
      Opt("snapshot", "string",
          "Explicit saved view name, readable without Docker. Conflicts with "
          "live selection."),
      Opt("expected-generation", "integer",
          "Pin a published version; required when continuing a cursor."),
      Opt("expected-snapshot", "string", "Expected immutable snapshot ID."),
      Opt("node", "string", "Opaque node path ID within the selected view."),
      Opt("metric", "string",
          "Capacity accounting metric; bytes are decimal strings.",
          "attributed", {"attributed", "logical"}),
      Opt("sort", "string", "Result ordering.", "size",
          {"size", "name", "count", "time"}),
      top ? Opt("kind", "string",
                "Node filter, including recursive top queries.", "files",
                {"files", "directories"})
          : Opt("kind", "string",
                "Node filter, including recursive top queries.", "all",
                {"all", "files", "directories"}),
      Opt("limit", "integer", "Bounded result count, 1..1000.", "50"),
      Opt("cursor", "string",
          "Opaque continuation token bound to version, scope and query."),
  };
  return o;
}

// Shares the name expected-generation with ViewOptions under another rule, so a row takes one list
// or the other. ValidateDocker reads 0 as no pin for a space query, but for an analysis 0 must
// equal the generation the plan expects.
std::vector<cmd::Option> AnalysisOptions() {
  return {
      Opt("expected-signature", "string",
          "Current plan signature; required for analysis."),
      Opt("expected-generation", "integer",
          "Snapshot generation guard; analysis requires an explicit value (0 "
          "for a missing view)."),
      Opt("mode", "string",
          "ensure fills missing coverage only; refresh explicitly rescans the "
          "selected roots.",
          "ensure", {"ensure", "refresh"}),
      Opt("min-free-space", "size",
          "Adaptive reserve on snapshot storage; normally 2GiB, 128–256MiB on "
          "small system disks/temporary storage. Explicit sizes override it."),
      Opt("scan-memory", "size", "Shared working memory budget; minimum 16MiB.",
          "128MiB"),
      Opt("max-temp-bytes", "size", "Bound temporary storage."),
      Opt("max-entries", "integer",
          "Bound entries per directory scan; positive integer."),
  };
}

// Gives the snapshot commands the same request key as the option in ViewOptions, without the query
// options that come with that list.
cmd::Option SnapshotName() {
  return Opt("snapshot", "string", "Saved Docker view name.");
}

// Adds at the end, so options already in the list keep their place and the declared order is
// preserved.
void Append(std::vector<cmd::Option>& to, std::vector<cmd::Option> more) {
  to.insert(to.end(), more.begin(), more.end());
}

// ---- schemas ----

using W = base::JsonWriter;
using Piece = std::function<void(W&)>;

// Captures the view and not its characters, so the text must outlive the returned piece. The
// string literals passed here do; a temporary std::string would be gone before the schema is
// rendered.
Piece Type(std::string_view t) {
  return [t](W& w) {
    w.BeginObject();
    w.Field("type", t);
    w.EndObject();
  };
}
// These constants are set up during static initialisation. Code in another file that asked for a
// schema from its own static initialiser could find them still empty.
const Piece kText = Type("string");
const Piece kFlag = Type("boolean");
// Keys are written by hand in name order, here and in the pieces below, because the schema is
// promised with sorted keys; a new keyword has to go in at its sorted place.
const Piece kCount = [](W& w) {
  w.BeginObject();
  w.Field("minimum", 0);
  w.Field("type", "integer");
  w.EndObject();
};
// Carries an unsigned number as decimal digits in a string, so values above 2^53 survive readers
// that hold JSON numbers as doubles. The pattern accepts 0 and 1048576 but no empty text, sign or
// fraction.
const Piece kBytes = [](W& w) {
  w.BeginObject();
  w.Field("pattern", "^[0-9]+$");
  w.Field("type", "string");
  w.EndObject();
};
// Admits the literal false alone, for members that state what a command did not touch or count.
const Piece kFalse = [](W& w) {
  w.BeginObject();
  w.Field("const", false);
  w.EndObject();
};

using Props = std::map<std::string, Piece>;

// The closure owns the moved map, so the piece can be copied and run later. No member is marked as
// required, which lets one schema cover results that leave some out.
Piece Object(Props p) {
  return [p = std::move(p)](W& w) {
    w.BeginObject();
    w.Key("properties");
    w.BeginObject();
    // The map iterates in byte order of the names, so the order in the initialiser lists below has
    // no effect. An empty map renders as {"properties":{},"type":"object"}, an object whose
    // members are left undescribed.
    for (const auto& [k, v] : p) {
      w.Key(k);
      v(w);
    }
    w.EndObject();
    w.Field("type", "object");
    w.EndObject();
  };
}
Piece List(Piece item) {
  return [item = std::move(item)](W& w) {
    w.BeginObject();
    w.Key("items");
    item(w);
    w.Field("type", "array");
    w.EndObject();
  };
}
// Values keep the order given, unlike object keys.
Piece Enum(std::vector<std::string> values) {
  return [values = std::move(values)](W& w) {
    w.BeginObject();
    w.Field("enum", values);
    w.EndObject();
  };
}

// Here files and directories are counts in the digit-string form of the byte sizes, whereas the
// same names in the storage status result are plain integers.
Piece NodeSchema() {
  return Object({{"pathID", kText},
                 {"path", kText},
                 {"displayPath", kText},
                 {"directory", kFlag},
                 {"complete", kFlag},
                 {"attributedBytes", kBytes},
                 {"logicalBytes", kBytes},
                 {"files", kBytes},
                 {"directories", kBytes}});
}
// Pieces are written inline with no shared definitions, so each use of a snapshot repeats this
// whole text, root node included.
Piece SnapshotSchema() {
  return Object({{"id", kText},
                 {"name", kText},
                 {"generation", kCount},
                 {"rootNode", NodeSchema()},
                 {"complete", kFlag},
                 {"coverage", kText},
                 {"fullScanFinishedAt", kText},
                 {"mixedObservationTimes", kFlag}});
}
// One shape serves the references of analyses and space results and the reused list of a plan; a
// member added here appears in all of them.
Piece ReferenceSchema() {
  return Object({{"directoryId", kText},
                 {"snapshotId", kText},
                 {"snapshotName", kText},
                 {"generation", kCount},
                 {"relativePath", kText},
                 {"observedAt", kText},
                 {"complete", kFlag}});
}
Piece DirectorySchema() {
  // A directory can be shared, so it carries a list of owners, each with its own destination.
  Piece owner = Object({{"containerId", kText},
                        {"name", kText},
                        {"kind", kText},
                        {"destination", kText}});
  return Object({{"id", kText},
                 {"path", kText},
                 {"default", kFlag},
                 {"status", kText},
                 {"owners", List(owner)}});
}
// Used alone by docker directories, under execution by docker plan and inside each analysis. The
// selection is left as an open object.
Piece PlanSchema() {
  return Object({{"id", kText},
                 {"signature", kText},
                 {"daemonId", kText},
                 {"selection", Object({})},
                 {"directories", List(DirectorySchema())},
                 {"candidates", List(DirectorySchema())},
                 {"roots", List(DirectorySchema())}});
}
Piece ComparisonSchema() {
  return Object({{"id", kText},
                 {"name", kText},
                 {"associatedBytes", kBytes},
                 {"exclusiveBytes", kBytes},
                 {"exclusiveAvailable", kFlag},
                 {"complete", kFlag}});
}
Piece AnalysisSchema() {
  return Object({{"snapshot", SnapshotSchema()},
                 {"plan", PlanSchema()},
                 {"references", List(ReferenceSchema())},
                 {"comparisons", List(ComparisonSchema())}});
}

// Full names pick the branch, except that the space commands share one by prefix. An unknown name
// passes through every branch and keeps scanStarted alone, so a misspelling gives a thin schema
// and no error.
Props ResultMembers(std::string_view name) {
  Props r{{"scanStarted", kFlag}};
  if (name == "docker capabilities") {
    r["available"] = kFlag;
    r["historicalReadAvailable"] = kFlag;
    r["snapshotStore"] = kText;
  } else if (name == "docker containers") {
    r["daemonId"] = kText;
    r["containers"] = List(Object({{"id", kText},
                                   {"name", kText},
                                   {"state", kText},
                                   {"daemonId", kText},
                                   {"signature", kText}}));
  } else if (name == "docker directories") {
    r["plan"] = PlanSchema();
  } else if (name == "docker plan") {
    // The plan's signature and expectedGeneration are the values to hand back to docker analyze,
    // which compares both with a freshly inspected plan.
    r["execution"] = Object({{"plan", PlanSchema()},
                             {"reused", List(ReferenceSchema())},
                             {"missing", List(DirectorySchema())},
                             {"unavailable", List(DirectorySchema())},
                             {"wouldScan", kFlag},
                             {"resultReady", kFlag},
                             {"expectedGeneration", kCount},
                             {"snapshot", SnapshotSchema()}});
    // The keys are effect names that the schema does not fix, so additionalProperties types the
    // values instead: {"scansSource":true} fits and {"scansSource":"yes"} does not. Object cannot
    // express this, since it writes named properties only.
    Piece effects = [](W& w) {
      w.BeginObject();
      w.Key("additionalProperties");
      kFlag(w);
      w.Field("type", "object");
      w.EndObject();
    };
    // The argv member is a list of separate words, so a suggested request needs no splitting or
    // quoting.
    r["nextActions"] = List(Object({{"schemaVersion", kCount},
                                    {"argv", List(kText)},
                                    {"effects", effects}}));
  } else if (name.starts_with("docker space ")) {
    r["snapshot"] = SnapshotSchema();
    r["identityVerified"] = kFlag;
    r["references"] = List(ReferenceSchema());
    r["metric"] = Enum({"logical", "attributed"});
    // The leading space makes the suffix match a whole word: docker space ls fits, but a command
    // ending in urls would not.
    if (name.ends_with(" ls") || name.ends_with(" top")) {
      r["data"] = Object({{"directory", NodeSchema()},
                          {"items", List(NodeSchema())},
                          {"nextCursor", kText}});
    } else if (name.ends_with(" tree")) {
      // The root stays an open object. A node that contains nodes of its own kind could not be
      // written with these inline pieces, as the nesting would never end.
      r["data"] = Object({{"root", Object({})}});
    } else {
      // Both summary and detail end up here with a single node as data, and so would a new space
      // command without a branch of its own.
      r["data"] = NodeSchema();
    }
  } else if (name == "docker analyze") {
    // Covers both outcomes of ExecuteDockerAnalysis: a reused result carries skipped and no job, a
    // finished run carries job and no skipped.
    r["analysis"] = AnalysisSchema();
    r["skipped"] = kFlag;
    r["job"] =
        Object({{"id", kText},
                {"state", Enum({"running", "succeeded", "failed", "canceled"})},
                {"scannedDirectories", List(kText)},
                {"reusedDirectories", List(kText)}});
  } else if (name == "docker storage status") {
    r["storage"] = Object({{"directory", kText},
                           {"present", kFlag},
                           {"logicalBytes", kBytes},
                           {"allocatedBytes", kBytes},
                           {"allocationAvailable", kFlag},
                           {"files", kCount},
                           {"directories", kCount},
                           {"metadataSets", kCount},
                           {"revision", kText},
                           {"observedAt", kText},
                           {"sourceFilesIncluded", kFalse},
                           {"searchIndexesIncluded", kFalse},
                           {"backupDataIncluded", kFalse}});
  } else if (name == "docker storage release") {
    r["released"] = kFlag;
    r["releasedLogicalBytes"] = kBytes;
    r["releasedAllocatedBytes"] = kBytes;
    r["directory"] = kText;
    // Insertion order does not matter here, because the map sorts these names in among the
    // released members.
    for (const char* k : {"sourceFilesDeleted", "searchIndexesDeleted",
                          "configurationDeleted", "backupDataDeleted"}) {
      r[k] = kFalse;
    }
  } else if (name == "docker snapshot list") {
    r["views"] = List(Object({{"snapshot", SnapshotSchema()},
                              {"title", kText},
                              {"selection", Object({})}}));
    r["identityVerified"] = kFlag;
  } else if (name == "docker snapshot status") {
    // The revision is what docker snapshot delete expects back, and a version whose current is
    // false is one that its generation option may name.
    r["details"] =
        Object({{"snapshot", SnapshotSchema()},
                {"revision", kText},
                {"versions",
                 List(Object({{"generation", kCount}, {"current", kFlag}}))}});
    r["identityVerified"] = kFlag;
  } else if (name == "docker snapshot delete") {
    r["deleted"] = kFlag;
    r["sourceFilesDeleted"] = kFalse;
  }
  return r;
}

struct Row {
  std::string name;
  std::string summary;
  // Called while the descriptors are built; its options follow the common ones.
  std::function<std::vector<cmd::Option>()> own;
};

// Row order becomes catalogue order, because DockerCommands appends descriptors in this sequence.
std::vector<Row> Rows() {
  auto none = [] { return std::vector<cmd::Option>{}; };
  auto range = [] { return RangeOptions(); };
  // Returns a function and not a list, since Row needs a callable without arguments. The flag is
  // captured by value because the inner function runs after view has returned.
  auto view = [](bool top) {
    return [top] {
      std::vector<cmd::Option> o = RangeOptions();
      Append(o, ViewOptions(top));
      return o;
    };
  };
  auto space = [](std::string_view word) {
    // The word is turned into a std::string first, because + does not join a string literal and a
    // std::string_view.
    return "Read saved Docker capacity " + std::string(word) +
           "; never scans source directories.";
  };
  return {
      {"docker capabilities",
       "Inspect local Docker availability and saved-view support without "
       "scanning.",
       none},
      {"docker containers",
       "Discover containers and their identities; no source scan.", none},
      {"docker directories",
       "Discover default and optional mount directories and shared "
       "ownership.",
       range},
      {"docker plan",
       "Plan the selected range, reusable references and missing "
       "directories; never scans.",
       range},
      {"docker space summary", space("summary"), view(false)},
      {"docker space ls", space("ls"), view(false)},
      {"docker space top", space("top"), view(true)},
      {"docker space detail", space("detail"), view(false)},
      {"docker space tree", space("tree"), view(false)},
      {"docker analyze",
       "Analyze in the foreground and wait for completion; existing results "
       "remain readable.",
       [] {
         std::vector<cmd::Option> o = RangeOptions();
         Append(o, AnalysisOptions());
         return o;
       }},
      {"docker storage status",
       "Inspect all Tessarine-created Docker capacity metadata without "
       "scanning source directories.",
       none},
      {"docker storage release",
       "Release all Tessarine-created Docker capacity metadata; never "
       "deletes source files, search indexes, configuration or backups.",
       [] {
         // Takes no range options, as the release covers the whole store.
         return std::vector<cmd::Option>{
             Opt("expected-revision", "string",
                 "Optional whole-store revision from docker storage status; "
                 "when set, abort if the store changed."),
             Opt("confirm-release", "boolean",
                 "Required explicit confirmation to release every "
                 "Tessarine-created Docker metadata file."),
         };
       }},
      {"docker snapshot list",
       "List published Docker views without contacting Docker.", none},
      {"docker snapshot status",
       "Read snapshot storage details and deletion revision without source "
       "scanning.",
       [] {
         // A saved name can stand beside range options here; DockerSnapshotDetails tests the name
         // first and then makes no live selection.
         std::vector<cmd::Option> o = RangeOptions();
         o.push_back(SnapshotName());
         return o;
       }},
      {"docker snapshot delete",
       "Delete selected snapshot metadata with revision protection; never "
       "deletes source files.",
       [] {
         std::vector<cmd::Option> o = RangeOptions();
         o.push_back(SnapshotName());
         o.push_back(Opt("expected-revision", "string",
                         "Latest storage revision; required for deletion."));
         o.push_back(Opt("generation", "integer",
                         "Delete one historical generation; omitted deletes "
                         "the selected view."));
         o.push_back(Opt("confirm-delete", "boolean",
                         "Required explicit deletion confirmation; source "
                         "files and other views are preserved."));
         return o;
       }},
  };
}

}  // namespace

cmd::RawJSON DockerResultSchema(std::string_view name) {
  Piece schema = Object(ResultMembers(name));
  base::Result<std::string> s = base::MarshalJsonWith(schema);
  // A failed rendering yields the JSON text null, so the descriptor still holds valid JSON.
  return s ? *s : std::string("null");
}

std::vector<cmd::Descriptor> DockerCommands() {
  std::vector<cmd::Descriptor> out;
  for (const Row& row : Rows()) {
    cmd::Descriptor d;
    d.name = row.name;
    d.path = "tessarine " + row.name;
    d.domain = "docker";
    d.summary = row.summary;
    std::vector<cmd::Option> options = CommonOptions();
    Append(options, row.own());
    d.options = std::move(options);
    // Must name the same commands as the writes test in BaseEffects, or the catalogue and agent
    // validation would disagree about what writes.
    d.writes_snapshot = row.name == "docker analyze" ||
                        row.name == "docker storage release" ||
                        row.name == "docker snapshot delete";
    d.result_schema = DockerResultSchema(row.name);
    const bool analyze = row.name == "docker analyze";
    // For docker analyze these are upper bounds: Refine may clear both true entries once the plan
    // shows that a finished result can be reused. Snapshot writes are announced by writes_snapshot
    // above.
    d.effects = {{"writesSourceFiles", false},
                 {"scansSource", analyze},
                 {"materializesMetadata", analyze}};
    d.validation.level = "docker-range-preflight";
    d.validation.checks = std::vector<std::string>{
        "arguments", "shared store configuration",
        "local daemon and range identity when required",
        "snapshot/version/revision guards",
        "no source scan or snapshot writes during validation"};
    // Docker and the store can change after validation, so ExecuteDockerAnalysis inspects the plan
    // anew and repeats the signature and generation checks.
    d.validation.execution_rechecks = true;
    d.validation.guarantees_execution = false;
    d.notes = {
        "Read commands never scan source directories; missing results return "
        "not_found and nextActions.",
        "All containers is the default range; mount directories require "
        "explicit --mount IDs. Analysis requires a plan signature and "
        "expected generation.",
        "Queries report observed time, completeness, references and shared "
        "accounting. Associated container sizes must not be summed as a "
        "global total.",
        "Whole-store release requires explicit confirmation; an optional "
        "expected revision can guard a previously inspected store.",
        "Explicit --snapshot reads saved metadata without Docker; current "
        "bindings are marked unverified. No shell text is executed.",
    };
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tessarine::cli
