/*
 * Builds the tables of commands, options and help texts, and turns an argument list into a checked
 * Request. Build makes a Catalogue in two variants: Tables holds the one with documentation, read
 * by DocumentationFor and HelpFor, and CommandTables the one without, read by the parser and the
 * option lookups. Parse first splits options from words, then matches the leading words to a
 * command row, copies that row into the Request and checks the options against it and against each
 * other. ValidateSnapshotArguments is its last step and needs the command to be set already. The
 * checks stop at the first failure, so their order decides which message the user sees, and an
 * empty Error means success.
 */
#include "zodoriduvi/cli/catalog.h"

#include <cmath>
#include <span>
#include <utility>

#include "base/gotime.h"
#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "internal/command/output.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/search_workspace.h"
#include "zodoriduvi/cli/snapshot.h"
#include "zodoriduvi/cli/storage.h"

namespace zodoriduvi::cli {

// Both fields are written even when empty, unlike the optional members of option and command rows.
void WriteJson(base::JsonWriter& w, const HelpExample& e) {
  w.BeginObject();
  w.Field("description", e.description);
  w.Field("argv", e.argv);
  w.EndObject();
}

// Name and description are written in every case. The other members are dropped when empty or
// false, so a reader of the JSON must take an absent "required" or "repeatable" as false.
void WriteJson(base::JsonWriter& w, const OptionHelp& o) {
  w.BeginObject();
  w.Field("name", o.name);
  w.FieldOmitEmpty("value", o.value);
  w.Field("description", o.description);
  w.FieldOmitEmpty("default", o.default_text);
  w.FieldOmitEmpty("choices", o.choices);
  w.FieldOmitEmpty("required", o.required);
  w.FieldOmitEmpty("repeatable", o.repeatable);
  w.EndObject();
}

// The documentation comes from c.doc, which the loop over the declared rows in Build does not
// fill: those texts go into command_docs, keyed by command name. A caller that wants them in the
// output of a declared row has to join the two first. The write flags are written even when false.
void WriteJson(base::JsonWriter& w, const CommandSpec& c) {
  w.BeginObject();
  w.FieldOmitEmpty("summary", c.doc.summary);
  w.FieldOmitEmpty("usage", c.doc.usage);
  w.FieldOmitEmpty("argument", c.doc.argument);
  w.FieldOmitEmpty("examples", c.doc.examples);
  w.FieldOmitEmpty("notes", c.doc.notes);
  w.FieldOmitEmpty("optionDetails", c.doc.option_details);
  w.Field("name", c.name);
  // A row without options of its own is written as null, as a nil list.
  w.Key("options");
  if (c.options.empty()) {
    w.Null();
  } else {
    w.Value(c.options);
  }
  w.Field("positional", c.positional);
  w.Field("writesIndex", c.writes_index);
  w.Field("writesConfig", c.writes_config);
  w.Field("writesSnapshot", c.writes_snapshot);
  w.EndObject();
}

// Exact match on the full name, such as "space top" with one blank. The result points into
// commands, so do not hold it while rows are being added; it is null when no row has the name.
CommandSpec* Catalogue::Row(std::string_view name) {
  for (CommandSpec& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// A row that is not registered yet is passed over without an error, so the order of registrations
// in Build decides which rows receive the options. The names are appended without looking for
// duplicates.
void Catalogue::AppendOptions(std::string_view row,
                              std::initializer_list<std::string_view> names) {
  CommandSpec* c = Row(row);
  if (c == nullptr) return;
  for (std::string_view n : names) c->options.emplace_back(n);
}

namespace {

// Serves both the example argv texts and the command names that Parse matches. It knows no
// quoting, so a table entry cannot express an argument that contains a blank.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view w : base::Fields(s)) out.emplace_back(w);
  return out;
}

// The constant form of a CommandSpec. The three booleans are set by position in the table, so two
// swapped values still compile. It has no column for writes_snapshot, which Build therefore leaves
// at its default for these rows. An initializer_list does not own its elements; the lists stay
// valid here because the rows are namespace-scope constants and the arrays behind the lists live
// as long as they do.
struct RowData {
  // Parse compares this with the leading words joined by single blanks, so it must be spelled with
  // exactly one blank between words.
  const char* name;
  // Holds the options beyond the global ones. A name that is neither here, nor global, nor
  // appended during registration is refused for this command by Accepts.
  std::initializer_list<const char*> options;
  // True permits at most one free word after the command name; false permits none. The help
  // command is exempt from this limit in Parse.
  bool positional;
  bool writes_index;
  bool writes_config;
  int stage;
};

// The declared rows; their summaries live in the documentation table.
const RowData kDeclaredRows[] = {
    {"help", {}, false, false, false, 0},
    {"version", {}, false, false, false, 0},
    {"capabilities", {}, false, false, false, 0},
    {"disks", {}, false, false, false, 6},
    {"config init", {"max-concurrent-builds"}, false, false, true, 0},
    {"config show", {"effective"}, false, false, false, 0},
    {"library list", {}, false, false, false, 2},
    {"library show", {}, false, false, false, 2},
    {"index build",
     {"path", "name", "disk", "expected-scope", "expected-index-scope",
      "ignore-file", "no-ignore"},
     false,
     true,
     false,
     2},
    {"index refresh",
     {"disk", "expected-scope", "expected-index-scope", "ignore-file",
      "no-ignore"},
     false,
     true,
     false,
     2},
    {"index status", {"disk", "expected-scope"}, false, false, false, 2},
    {"index inspect", {}, false, false, false, 2},
    {"index explain", {"path", "current"}, false, false, false, 2},
    {"query",
     {"disk", "expected-scope", "expected-index-scope", "path", "dir", "mode",
      "extension", "limit", "cursor", "all", "all-libraries", "source", "fresh",
      "refresh", "verify-exists", "temp-dir"},
     true,
     false,
     false,
     3},
    {"instance list", {}, false, false, false, 4},
    {"instance attach",
     {"instance", "name", "set-default"},
     false,
     false,
     true,
     4},
    {"ls", {"dir", "limit"}, false, false, false, 5},
    {"timeline",
     {"dir", "category", "before", "after", "limit", "cursor", "all"},
     false,
     false,
     false,
     5},
    {"space summary",
     {"scope", "metric", "disk", "expected-scope", "expected-index-scope",
      "path", "dir", "source", "temp-dir", "progress-json", "max-temp-bytes"},
     false,
     false,
     false,
     5},
    {"space top",
     {"scope", "metric", "disk", "expected-scope", "expected-index-scope",
      "path", "dir", "source", "limit", "temp-dir", "progress-json",
      "max-temp-bytes"},
     false,
     false,
     false,
     5},
    {"space dirs",
     {"path", "scope", "metric", "source", "disk", "expected-scope",
      "expected-index-scope", "dir", "limit", "temp-dir", "progress-json",
      "max-temp-bytes"},
     false,
     false,
     false,
     6},
    {"space candidates",
     {"scope", "disk", "expected-scope", "expected-index-scope", "dir", "limit",
      "temp-dir", "goal", "progress-json", "max-temp-bytes"},
     false,
     false,
     false,
     6},
    {"doctor", {}, false, false, false, 5},
    {"index repair", {"action"}, false, true, false, 5},
    {"library remove", {"delete-index"}, false, true, false, 5},
    {"plan",
     {"scope", "metric", "goal", "disk", "expected-scope",
      "expected-index-scope", "intent", "path", "dir", "query", "source",
      "fresh", "temp-dir", "mode", "extension", "limit", "progress-json",
      "max-temp-bytes"},
     false,
     false,
     false,
     5},
    {"agent manifest", {}, false, false, false, 5},
    {"agent validate", {"request"}, false, false, false, 5},
    {"agent execute", {"request"}, false, false, false, 5},
    {"analyze",
     {"scope", "metric", "path", "limit", "temp-dir", "depth", "progress-json",
      "max-temp-bytes"},
     false,
     false,
     false,
     6},
};

// Accepts passes these names for each command without looking at its row, which is why
// combinations that make no sense for a command need checks of their own further down. They may
// also stand before the command, where ReorderLeadingGlobals skips over them.
const char* const kDeclaredGlobals[] = {
    "config",
    "index-store",
    "target",
    "library",
    "json",
    "jsonl",
    "print0",
    "quiet",
    "no-progress",
    "non-interactive",
    "timeout",
    "wait-lock",
    "lock-timeout",
    "endpoint",
    "token-file",
    "expected-policy",
    "expected-instance",
    "expected-root",
    "expected-generation",
    "help",
};

// An option in this list never consumes the next word; Parse stores "true" for it unless "=true"
// or "=false" is attached. A switch left out of the list would swallow the word after it: with
// "all" absent, "--all --jsonl" would end in "value required for --all".
const char* const kDeclaredBooleans[] = {
    "json",          "jsonl",         "print0",
    "quiet",         "no-progress",   "non-interactive",
    "wait-lock",     "help",          "effective",
    "all",           "all-libraries", "fresh",
    "refresh",       "verify-exists", "delete-index",
    "set-default",   "no-ignore",     "current",
    "progress-json",
};

// Help for one option in constant form. These members only describe: the parser's rules are
// written out in Parse and ValidateSnapshotArguments, so a change here has to be matched there by
// hand.
struct HelpData {
  const char* name;
  // Placeholder for the value, such as FILE. It is empty for the switches in the boolean list, and
  // the JSON then has no "value" member.
  const char* value;
  // Text for the reader. Parse fills in no defaults: without --limit, Request::value("limit") is
  // empty even though the help says 100.
  const char* default_text;
  // Parse does not consult this list. Scope and metric, for instance, are compared with literals
  // there, so a new choice must be added in both places.
  std::initializer_list<const char*> choices;
  // Shown in help; Parse does not enforce it from here.
  bool required;
  // Parse permits repeats by comparing the name with "library", not by reading this flag.
  bool repeatable;
  const char* description;
};

// The 51 declared rows.
const HelpData kDeclaredHelp[] = {
    {"config",
     "FILE",
     "user configuration directory/vevezuza-cli/config.json",
     {},
     false,
     false,
     "CLI configuration file; overrides VEVEZUZA_CONFIG."},
    {"index-store",
     "DIR",
     "",
     {},
     false,
     false,
     "Dedicated local index store; may be inside its source. Precedence: flag "
     "> VEVEZUZA_INDEX_STORE > config > user data directory. Not a Quillora "
     "database path."},
    {"target",
     "TARGET",
     "configured target, otherwise local",
     {},
     false,
     false,
     "local for standalone operations; quillora:NAME for an attached "
     "read-only instance."},
    {"library",
     "ID_OR_NAME",
     "",
     {},
     false,
     true,
     "Select a registered library; repeat for supported local index "
     "searches. Omit only when selection is unambiguous."},
    {"json",
     "",
     "",
     {},
     false,
     false,
     "Emit a schemaVersion:1 JSON envelope; help includes descriptions and "
     "argv examples."},
    {"jsonl",
     "",
     "",
     {},
     false,
     false,
     "Stream query/timeline results as JSON Lines; use --all for every page. "
     "Conflicts with --json/--print0."},
    {"print0",
     "",
     "",
     {},
     false,
     false,
     "Stream query/timeline local paths separated by NUL; unsupported for "
     "Quillora owner resources."},
    {"quiet", "", "", {}, false, false, "Suppress progress diagnostics."},
    {"no-progress", "", "", {}, false, false, "Suppress progress diagnostics."},
    {"non-interactive",
     "",
     "",
     {},
     false,
     false,
     "Explicit non-interactive mode; commands do not prompt."},
    {"timeout",
     "DURATION",
     "",
     {},
     false,
     false,
     "Cancel execution after a positive duration, e.g. 30s or 5m."},
    {"wait-lock",
     "",
     "",
     {},
     false,
     false,
     "Wait for local index/config locks instead of immediately reporting "
     "index_locked."},
    {"lock-timeout",
     "DURATION",
     "30s when waiting",
     {},
     false,
     false,
     "Positive lock wait duration; requires --wait-lock to wait."},
    {"endpoint",
     "URL_OR_SOCKET",
     "",
     {},
     false,
     false,
     "Explicit Quillora local endpoint, e.g. "
     "unix:/var/run/quillora-runtime.sock; HTTP must be loopback."},
    {"token-file",
     "FILE",
     "",
     {},
     false,
     false,
     "Quillora JSON credentials file; config stores the reference, not its "
     "contents."},
    {"expected-policy",
     "ID_OR_JSON",
     "",
     {},
     false,
     false,
     "AI guard: require the same search policy ID (or per-library JSON map). "
     "Local-only."},
    {"expected-instance",
     "ID",
     "",
     {},
     false,
     false,
     "AI guard: require the same running Quillora instance boot ID."},
    {"expected-root",
     "ID",
     "",
     {},
     false,
     false,
     "AI guard: require the same root identity."},
    {"expected-generation",
     "N_OR_JSON",
     "",
     {},
     false,
     false,
     "AI guard: require the same index generation (or supported local "
     "per-library JSON map)."},
    {"help",
     "",
     "",
     {},
     false,
     false,
     "Show this command's help without execution; -h is an alias."},
    {"after",
     "UNIX_SECONDS",
     "",
     {},
     false,
     false,
     "Only files with modification time strictly after this Unix timestamp."},
    {"all",
     "",
     "",
     {},
     false,
     false,
     "Read every result/page; combine with --jsonl or --print0, not --json."},
    {"all-libraries",
     "",
     "",
     {},
     false,
     false,
     "Search every registered local library; cannot perform a multi-library "
     "live scan."},
    {"before",
     "UNIX_SECONDS",
     "",
     {},
     false,
     false,
     "Only files with modification time strictly before this Unix "
     "timestamp."},
    {"current",
     "",
     "",
     {},
     false,
     false,
     "Explain current on-disk ignore rules instead of the published "
     "generation's policy."},
    {"cursor",
     "CURSOR",
     "",
     {},
     false,
     false,
     "Opaque nextCursor from an indexed query/timeline page; invalid after "
     "query, scope or generation changes."},
    {"delete-index",
     "",
     "",
     {},
     false,
     false,
     "Also delete the removed library's index data; never delete source "
     "files."},
    {"depth",
     "N",
     "all depths",
     {},
     false,
     false,
     "Maximum relative depth for directory rankings (1..1000); traversal "
     "still visits descendants to compute sizes."},
    {"dir",
     "RELATIVE_PATH",
     ".",
     {},
     false,
     false,
     "Subdirectory relative to the selected disk/library/path, e.g. usr or "
     "usr/lib; no leading / or .. escapes."},
    {"disk",
     "DISK",
     "",
     {},
     false,
     false,
     "Disk ID, unambiguous name, or discovered mount root (e.g. /mnt/wexa2-1) "
     "from disks. system selects system storage (Linux). Not an arbitrary "
     "subdirectory: use --dir to drill down. Conflicts with "
     "--path/--library."},
    {"effective",
     "",
     "",
     {},
     false,
     false,
     "Show effective configuration after command/environment overrides "
     "(config show already reports effective values)."},
    {"expected-index-scope",
     "TOKEN",
     "",
     {},
     false,
     false,
     "Additional disk index-policy guard from plan/profile.token; binds "
     "search exclusions and index-store paths. New plans emit it separately "
     "from the mount scope token; requires --disk."},
    {"expected-scope",
     "TOKEN",
     "",
     {},
     false,
     false,
     "AI guard: require disks JSON scopeToken (mount scope), consistently for "
     "disk commands and capacity snapshots; requires --disk. Legacy "
     "index-profile tokens remain accepted by older disk commands for "
     "compatibility."},
    {"extension",
     "EXT",
     "",
     {},
     false,
     false,
     "Extension filter for explicit matching modes; not supported with "
     "normal or regex."},
    {"fresh",
     "",
     "",
     {},
     false,
     false,
     "Require a live scan; does not refresh a saved index and conflicts with "
     "--source index."},
    {"goal",
     "SIZE",
     "",
     {},
     false,
     false,
     "Positive cleanup target, e.g. 1GiB, 500MiB or bytes; requires --disk."},
    {"ignore-file",
     "FILE",
     "",
     {},
     false,
     false,
     "Explicit Gitignore-style rule file, interpreted relative to the source "
     "root; must exist. Conflicts with --no-ignore."},
    {"instance",
     "ID_OR_NAME",
     "",
     {},
     false,
     false,
     "Select an instance returned by instance list; required when selection "
     "is ambiguous."},
    {"limit",
     "N",
     "100",
     {},
     false,
     false,
     "Maximum results per page or ranking (1..1000); use 20 for a short top "
     "list."},
    {"max-concurrent-builds",
     "N",
     "2",
     {},
     false,
     false,
     "Store-wide build budget (1..64), fixed when a new store is created."},
    {"max-temp-bytes",
     "SIZE",
     "no explicit byte cap; free-space checks leave a 1 MiB reserve",
     {},
     false,
     false,
     "Stop a capacity scan when live temporary-file bytes exceed this "
     "positive budget, e.g. 64MiB. Checked in batches including sort merges; "
     "may overshoot by a batch/database buffer. No implicit index/cache "
     "fallback."},
    {"name",
     "NAME",
     "",
     {},
     false,
     false,
     "Name for the new library or attached instance."},
    {"no-ignore",
     "",
     "",
     {},
     false,
     false,
     "Disable user ignore rules; automatic index-store/internal safety "
     "exclusions remain."},
    {"path",
     "PATH",
     "",
     {},
     false,
     false,
     "Local directory to scan or index; conflicts with --disk."},
    {"progress-json",
     "",
     "",
     {},
     false,
     false,
     "Emit throttled capacity progress JSON Lines on stderr, including "
     "directory preparation; stdout remains the result envelope. Total "
     "entries and percent are unknown. Scan-only; conflicts with "
     "quiet/no-progress."},
    {"query",
     "QUERY",
     "",
     {},
     false,
     false,
     "Filename expression for a search plan."},
    {"refresh",
     "",
     "",
     {},
     false,
     false,
     "Rebuild a selected local index before querying; writes index data and "
     "waits for completion."},
    {"request",
     "FILE",
     "",
     {},
     true,
     false,
     "JSON request object containing schemaVersion:1 and argv:[...]; save "
     "plan.result.request, not the entire envelope."},
    {"set-default",
     "",
     "",
     {},
     false,
     false,
     "Also make the attached instance the default target in CLI "
     "configuration."},
    {"temp-dir",
     "DIR",
     "system temporary directory (TMPDIR)",
     {},
     false,
     false,
     "Existing directory for temporary scan/sort files; cleaned on "
     "completion or cancellation."},
    {"verify-exists",
     "",
     "",
     {},
     false,
     false,
     "Annotate cached candidates as exists/missing/changed/unavailable; does "
     "not discover new files or refresh the index."},
};

// The seven rows with choices, added after the declared ones.
const HelpData kChoiceHelp[] = {
    {"scope",
     "SCOPE",
     "",
     {"filesystem", "search"},
     false,
     false,
     "filesystem includes search-ignored files and persistent indices; "
     "search applies search exclusions."},
    {"metric",
     "METRIC",
     "",
     {"allocated", "logical"},
     false,
     false,
     "allocated ranks attributed filesystem blocks (Linux, hard links "
     "counted once); logical ranks file lengths (sparse files may look "
     "large)."},
    {"source",
     "SOURCE",
     "auto",
     {"auto", "scan", "index"},
     false,
     false,
     "auto chooses by intent; scan observes current files without creating "
     "an index; index reads a possibly outdated search cache."},
    {"mode",
     "MODE",
     "normal",
     {"normal", "contains", "prefix", "regex", "extension"},
     false,
     false,
     "Filename matching mode; normal parses QUERY extensions/wildcards."},
    {"category",
     "CATEGORY",
     "modtime",
     {"modtime"},
     false,
     false,
     "Timeline sort category."},
    {"action",
     "ACTION",
     "",
     {"rebuild", "gc", "cleanup-staging"},
     true,
     false,
     "Explicit local index maintenance action."},
    {"intent",
     "INTENT",
     "",
     {"search", "space", "cleanup"},
     true,
     false,
     "Goal of a non-executing plan."},
};

// The argv text begins with the command words and carries no program name. No shell handles it, so
// a pattern such as *.pdf reaches the list unexpanded and needs no quotes.
struct ExampleData {
  const char* description;
  const char* argv;  // split at blanks
};

// Documentation of one command, tied to its row by name alone. It has no member for the positional
// argument, as Build attaches that text to query itself.
struct DocData {
  const char* name;
  const char* summary;
  std::initializer_list<ExampleData> examples;
  std::initializer_list<const char*> notes;
};

// Describes the one positional word that query may take. An expression with blanks has to arrive
// as a single argument, because a second word is refused by Parse.
const char kQueryArgument[] =
    "QUERY: filename expression; optional only with --mode extension "
    "--extension EXT.";

// Nothing checks these names against the declared rows. A misspelled one would create an entry
// that no command finds, and DocumentationFor would return an empty record for the real command.
const DocData kDeclaredDocs[] = {
    {"help",
     "Show command or group help without reading configuration.",
     {{"Command help", "space top --help"},
      {"Structured command help", "help space top --json"}},
     {}},
    {"version", "Print CLI and output schema versions.", {}, {}},
    {"capabilities",
     "Describe commands, options and capabilities for the selected target.",
     {{"Machine-readable local capabilities",
       "capabilities --target local --json"}},
     {}},
    {"disks",
     "List disks, free space, usage and search-index coverage (Linux).",
     {{"Find a nearly full disk", "disks"},
      {"Discover stable disk IDs for an agent", "disks --json"}},
     {"Select with --disk ID, an unambiguous name, or a discovered mount "
      "root such as /mnt/wexa2-1. Use system (or the discovered display root "
      "/) for system storage. Discovery does not scan files or create an "
      "index. JSON nextActions preserve the selected target and store "
      "configuration. Unknown/ambiguous selections keep existing error codes "
      "and return error.details.reason, selection, candidates, nextActions, "
      "autoRetry and retryPolicy. Candidates offer read-only plan requests; "
      "fuzzy matches never select a disk automatically. Scope changes require "
      "rediscovery and intent verification. agent manifest --json documents "
      "the diskSelection recovery contract. Run planning argv directly, then "
      "use agent validate/execute for the resulting plan.request."}},
    {"config init",
     "Create CLI configuration; do not build a search index.",
     {{"Choose a persistent store",
       "config init --index-store /mnt/wexa2-1/vevezuza-indexes"}},
     {"An existing configuration is not overwritten. Build concurrency is "
      "fixed when an index store is first created."}},
    {"config show",
     "Show effective configuration and resolved index-store location.",
     {{"Find the configured store", "config show --effective --json"}},
     {}},
    {"library list",
     "List registered local or authorized Quillora search libraries.",
     {},
     {}},
    {"library show",
     "Show the selected library's root and index descriptor.",
     {{"Inspect a library", "library show --library docs"}},
     {}},
    {"index build",
     "Build a persistent search index for a directory or disk.",
     {{"Store an index inside its source directory",
       "index build --path /mnt/documents --name docs --index-store "
       "/mnt/documents/index"},
      {"Index system writable files",
       "index build --disk system --index-store "
       "/mnt/wexa2-1/vevezuza-indexes"}},
     {"Select --path or --disk, not both. The store is a dedicated directory "
      "and its subtree is automatically excluded from search.",
      "New libraries read only the source-root .vevezuzaignore, or an "
      "explicit --ignore-file; nested ignore files and .gitignore are not "
      "inherited.",
      "A search index is optional for live capacity analysis. Quillora-owned "
      "indices are read-only."}},
    {"index refresh",
     "Rebuild an existing local library or disk index from current files.",
     {{"Update after adding or deleting files", "index refresh --library docs"},
      {"Refresh a disk index in its chosen store",
       "index refresh --disk system --index-store "
       "/mnt/wexa2-1/vevezuza-indexes"}},
     {"Keeps the library's ignore configuration unless explicitly "
      "overridden. Failure or cancellation preserves the previous published "
      "generation."}},
    {"index status",
     "Show index readiness and current generation.",
     {{"Check a disk index",
       "index status --disk system --index-store "
       "/mnt/wexa2-1/vevezuza-indexes"}},
     {}},
    {"index inspect",
     "Inspect the selected index's metadata and statistics.",
     {},
     {}},
    {"index explain",
     "Explain whether a path is excluded from search and identify its rule.",
     {{"Explain using the published policy",
       "index explain --library docs --path cache/large.bin"},
      {"Explain using edited rules before refresh",
       "index explain --library docs --path cache/large.bin --current"}},
     {"An excluded subtree's size is unknown in search coverage; default "
      "filesystem capacity still includes it."}},
    {"query",
     "Search filenames using an existing index or a temporary scan.",
     {{"First-use directory search; no implicit index creation",
       "query *.pdf --path /mnt/documents"},
      {"Search system files with auto index/scan selection",
       "query *.log --disk system"},
      {"Observe files added or deleted since the index",
       "query report --library docs --source scan"},
      {"Export every indexed match",
       "query *.pdf --library docs --all --jsonl"}},
     {"auto uses a covering index when available, otherwise scans without "
      "creating one. scan uses current ignore rules; index uses the "
      "published rules and may be outdated.",
      "After file deletion, --verify-exists annotates cached candidates but "
      "cannot discover new files; index refresh rebuilds the cache."}},
    {"instance list",
     "Discover running Quillora instances without modifying them.",
     {},
     {}},
    {"instance attach",
     "Save a read-only Quillora instance reference in CLI configuration.",
     {{"Attach a local socket",
       "instance attach --endpoint unix:/var/run/quillora-runtime.sock "
       "--name home"}},
     {"Does not change the default target unless --set-default is provided; "
      "never grants permission to write Quillora indices."}},
    {"ls",
     "List indexed children of a relative directory.",
     {{"List a cached directory", "ls --library docs --dir contracts"}},
     {"Reads an existing index; may be outdated. No automatic refresh."}},
    {"timeline",
     "List indexed files by modification time.",
     {{"Export a cached timeline", "timeline --library docs --all --jsonl"}},
     {}},
    {"space summary",
     "Measure directory or disk totals, with no index required.",
     {{"Current system disk capacity", "space summary --disk system"},
      {"Current directory capacity", "space summary --path /mnt/documents"},
      {"Cached search coverage only",
       "space summary --library docs --source index"}},
     {}},
    {"space top",
     "Rank the largest files and directories in a directory or disk.",
     {{"Largest files and directories on system storage",
       "space top --disk system --limit 20"},
      {"First discover disk names and mount roots", "disks"},
      {"Analyze the disk mounted at a known path",
       "space top --disk /mnt/wexa2-1 --limit 20"},
      {"Largest files below system /usr",
       "space top --disk system --dir usr --limit 20"},
      {"Analyze a directory without creating an index",
       "space top --path /mnt/documents --limit 20"},
      {"Rank by logical file size instead of allocated blocks",
       "space top --disk system --metric logical"},
      {"Cached search view; does not represent whole-disk usage",
       "space top --library docs --source index --limit 20"}},
     {}},
    {"space dirs",
     "Rank immediate child directories by recursive size; drill into a disk "
     "or path.",
     {{"Find the biggest system folders", "space dirs --disk system"},
      {"Drill into /usr", "space dirs --disk system --dir usr"},
      {"Inspect child folders without an index",
       "space dirs --path /mnt/documents"}},
     {"This command requires a live scan; --source index does not provide "
      "child-directory capacity."}},
    {"space candidates",
     "Suggest large disk files for manual cleanup review; never delete "
     "files.",
     {{"Review candidates for a 1 GiB goal",
       "space candidates --disk system --goal 1GiB --limit 30"}},
     {"Candidates are selected by size, not by whether their role is safe to "
      "delete. The goal is not a promise of df space released."}},
    {"doctor",
     "Check the selected index without repairing or changing it.",
     {},
     {}},
    {"index repair",
     "Explicitly rebuild or maintain a local index.",
     {{"Rebuild index data", "index repair --library docs --action rebuild"}},
     {"gc removes unused generations; cleanup-staging removes abandoned "
      "staging data. Source files are never deleted."}},
    {"library remove",
     "Unregister a local library; optionally delete its index data.",
     {{"Unregister while retaining index data",
       "library remove --library docs"}},
     {"--delete-index deletes index data only, never source files."}},
    {"plan",
     "Plan a search, capacity analysis or cleanup review without executing "
     "it.",
     {{"Plan analysis of a full system disk",
       "plan --intent space --disk system --json"},
      {"Plan a filename search",
       "plan --intent search --path /mnt/documents --query *.pdf --json"}},
     {"The result.request argv can be saved for agent validate/execute. "
      "Identity, generation and search-policy expectations prevent silent "
      "use after changes."}},
    {"agent manifest",
     "Publish target-specific capabilities, documented argv examples and the "
     "agent request schema.",
     {{"Discover the AI interface", "agent manifest --json"}},
     {}},
    {"agent validate",
     "Validate an agent request and its expectations without executing it.",
     {{"Validate saved result.request",
       "agent validate --request request.json --json"}},
     {}},
    {"agent execute",
     "Revalidate and execute a versioned argv request.",
     {{"Execute a validated request",
       "agent execute --request request.json --json"}},
     {"Accepts an argv array, not shell text. Can perform the index/config "
      "writes declared by the selected command; never deletes source "
      "files."}},
    {"analyze",
     "Temporarily analyze directory sizes without a search index.",
     {{"Logical directory sizes to depth 2",
       "analyze --path /mnt/documents --depth 2 --limit 20"}},
     {"Defaults to filesystem scope and logical file size for compatibility; "
      "use space top for allocated disk-space ranking."}},
};

// The name is left empty here: the entry is stored under it as a key, and HelpFor fills it in on
// the way out.
OptionHelp ToHelp(const HelpData& d) {
  OptionHelp h;
  h.value = d.value;
  h.description = d.description;
  h.default_text = d.default_text;
  for (const char* c : d.choices) h.choices.emplace_back(c);
  h.required = d.required;
  h.repeatable = d.repeatable;
  return h;
}

// Makes one complete table set. With docs false the documentation and help loops add nothing,
// while rows, global options and booleans are the same as with docs true as far as this function
// fills them itself. The Add functions run last and extend what the loops have put in place.
Catalogue Build(bool docs) {
  Catalogue t;
  // Set before the Add functions are called, so that they receive a Catalogue which already tells
  // which variant is being built.
  t.docs = docs;
  for (const RowData& r : kDeclaredRows) {
    CommandSpec c;
    c.name = r.name;
    for (const char* o : r.options) c.options.emplace_back(o);
    c.positional = r.positional;
    c.writes_index = r.writes_index;
    c.writes_config = r.writes_config;
    c.stage = r.stage;
    // The table order carries meaning: Parse takes the front row as the help command and stops at
    // the first row that matches, so "help" must stay the first declared row.
    t.commands.push_back(std::move(c));
  }
  for (const char* g : kDeclaredGlobals) t.global_options.emplace_back(g);
  // Start-up order: booleans, documentation, option help, then the
  // additions of the later command groups.
  for (const char* b : kDeclaredBooleans) t.boolean_options.emplace(b);
  // The empty span makes the loop run zero times without docs. The conditional has the
  // dynamic-size span type, because the fixed-size span of the array converts to it implicitly and
  // not the other way round.
  for (const DocData& d :
       docs ? std::span(kDeclaredDocs) : std::span<const DocData>()) {
    CommandDocumentation doc;
    doc.summary = d.summary;
    // Wrapped in a string_view because comparing two character pointers with == would compare
    // addresses, not text.
    if (std::string_view(d.name) == "query") doc.argument = kQueryArgument;
    for (const ExampleData& e : d.examples) {
      // As an example, "space top --disk system --limit 20" is stored as six words.
      doc.examples.push_back({e.description, Words(e.argv)});
    }
    for (const char* n : d.notes) doc.notes.emplace_back(n);
    t.command_docs[d.name] = std::move(doc);
  }
  // Indexing replaces an entry of the same name, so a name put in both tables would end with the
  // text of the second. At present they share no name.
  if (docs) {
    for (const HelpData& h : kDeclaredHelp) t.option_help[h.name] = ToHelp(h);
    for (const HelpData& h : kChoiceHelp) t.option_help[h.name] = ToHelp(h);
  }
  // The capacity snapshot commands register here, before the storage plan
  // additions, so that those reach the snapshot rows too; the workspace
  // commands register after them.
  AddSnapshotCatalogue(t);
  AddStoragePlanCatalogue(t);
  AddWorkspaceCatalogue(t);
  return t;
}

}  // namespace

// Both live as long as the process and are never torn down: their
// destruction at exit would only cost time.
const Catalogue& Tables() {
  // Built on the first call; the language makes other threads that arrive meanwhile wait for that
  // one initialization. Nothing that Build calls may call Tables in turn, since re-entering the
  // initialization of the same static is undefined behavior.
  static const Catalogue& tables = *new Catalogue(Build(true));
  return tables;
}

const Catalogue& CommandTables() {
  // A separate set without help texts, so that parsing a command does not have to build them. The
  // ban on re-entry holds here too: code that registers rows must not use IsGlobal, IsBoolean or
  // FindCommand, which all come back to this function.
  static const Catalogue& tables = *new Catalogue(Build(false));
  return tables;
}

// The name must be complete, with its words joined by one blank. The pointer stays valid for the
// rest of the process, because the set is const and is never destroyed. It is null for an unknown
// name.
const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& c : CommandTables().commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Returns a copy, empty for an unknown name, so callers need no null check but cannot tell an
// unknown command from an undocumented one. The first call builds the documented tables.
CommandDocumentation DocumentationFor(std::string_view name) {
  const auto& docs = Tables().command_docs;
  auto it = docs.find(std::string(name));
  return it == docs.end() ? CommandDocumentation{} : it->second;
}

// Never fails: an option without an entry yields a record that has just its name, which an empty
// description gives away.
OptionHelp HelpFor(std::string_view option) {
  const auto& help = Tables().option_help;
  auto it = help.find(std::string(option));
  OptionHelp h = it == help.end() ? OptionHelp{} : it->second;
  // Needed even for options that were found, as ToHelp stores no name in the entry.
  h.name = std::string(option);
  return h;
}

// False for unknown names as well, so Parse asks KnownOption first.
bool IsBoolean(std::string_view option) {
  return CommandTables().boolean_options.contains(std::string(option));
}

// Compares the bare name, without leading dashes and without an attached "=value".
bool IsGlobal(std::string_view option) {
  for (const std::string& g : CommandTables().global_options) {
    if (g == option) return true;
  }
  return false;
}

// ---- request --------------------------------------------------------------

std::string Request::value(std::string_view name) const {
  // An absent option and one given an empty value, as in "--path=", both yield an empty string;
  // has() tells them apart. For a repeated --library this is the last value, and callers that need
  // each of them must read the list in values.
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return "";
  return it->second.back();
}

// Tells whether the option was written at all, whatever its value. After "--fresh=false",
// has("fresh") is true while flag("fresh") is false, so a check has to choose between the two
// deliberately.
bool Request::has(std::string_view name) const {
  return values.contains(std::string(name));
}

// Parse stores exactly "true" or "false" for booleans, so this plain comparison suffices. An
// absent option reads as false.
bool Request::flag(std::string_view name) const {
  return value(name) == "true";
}

// ---- parsing --------------------------------------------------------------

namespace {

// The code "usage" marks a malformed command line, as opposed to "unsupported" for a well-formed
// request that cannot be served.
base::Error Usage(std::string message) {
  return CommandError("usage", std::move(message));
}

// A usage error the framework's report reworks, told apart by `kind`.
base::Error Usage(std::string message, const base::Error& kind) {
  Error e;
  e.code = "usage";
  e.message = std::move(message);
  e.cause = kind;
  return AsError(std::move(e));
}

// substr cuts the length at the end of s, so an s shorter than p compares unequal and needs no
// check of its own.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Asks whether some command takes the option. Parse needs this while it reads options, since the
// command may come later in the list and is not known yet. Whether the matched command takes it is
// settled afterwards by Accepts: "ls --depth 2" passes here, because analyze has depth, and then
// fails as not supported by ls.
bool KnownOption(std::string_view name) {
  if (IsGlobal(name)) return true;
  for (const CommandSpec& c : CommandTables().commands) {
    for (const std::string& o : c.options) {
      if (o == name) return true;
    }
  }
  return false;
}

// Expects a row whose option list is final, including what the Add functions appended. Parse calls
// it with the copy held in the Request.
bool Accepts(const CommandSpec& c, std::string_view name) {
  if (IsGlobal(name)) return true;
  for (const std::string& o : c.options) {
    if (o == name) return true;
  }
  return false;
}

// The snapshot commands and the two browsing commands count as snapshot context even without
// --snapshot. The trailing blank in the prefix makes it match subcommands of "space snapshot" and
// no longer word that merely starts the same way.
bool SnapshotContext(const Request& r) {
  const std::string& n = r.command.name;
  return r.has("snapshot") || StartsWith(n, "space snapshot ") ||
         n == "space ls" || n == "space detail";
}

// A decimal integer in [1, max] ("+5" and "05" read as Go's Atoi reads them).
bool CountIn(std::string_view text, int64_t max) {
  base::Result<int64_t> v = base::Atoi(text);
  // Testing v first keeps a failed parse from being dereferenced. Both ends are included: with max
  // 1000, "1" and "1000" pass while "0" and "1001" do not.
  return v && *v >= 1 && *v <= max;
}

}  // namespace

// Checks the options of the saved capacity commands, and those of the live ones that overlap with
// them. It reads r.command, so the command must be matched before the call. It changes nothing in
// the request and returns the first conflict it finds.
base::Error ValidateSnapshotArguments(const Request& r) {
  const std::string& n = r.command.name;
  bool context = SnapshotContext(r);
  // Only validity matters at this point: the parsed figure is dropped, and the request keeps the
  // text as typed.
  if (r.has("scan-memory")) {
    base::Result<uint64_t> v = ParseScanMemory(r.value("scan-memory"));
    if (!v) return v.error();
  }
  if (r.has("min-free-space")) {
    base::Result<uint64_t> v =
        ParseSize(r.value("min-free-space"), "min-free-space");
    if (!v) return v.error();
  }
  if (context) {
    // These are global options that Accepts lets through for each command, so they have to be
    // refused here by name.
    for (const char* o : {"expected-policy", "expected-instance", "endpoint"}) {
      if (r.has(o)) {
        return Usage(std::string("capacity snapshots do not support --") + o);
      }
    }
    // List, status and gc are singled out; the other snapshot commands may still carry
    // --expected-generation and --expected-root.
    if ((n == "space snapshot list" || n == "space snapshot status" ||
         n == "space snapshot gc") &&
        (r.has("expected-generation") || r.has("expected-root"))) {
      return Usage(
          "expected guards apply to snapshot build, refresh and content "
          "reads");
    }
  }
  // Tests the option itself and not the wider context, so "space ls" cannot use --kind without
  // --snapshot either.
  if (r.has("kind") &&
      (!r.has("snapshot") ||
       (r.value("kind") != "files" && r.value("kind") != "directories"))) {
    return Usage("kind requires snapshot and files or directories");
  }
  // An unpaged top may leave out --kind; just continuing from a cursor demands it.
  if (n == "space top" && r.has("snapshot") && r.has("cursor") &&
      !r.has("kind")) {
    return Usage("top pagination requires --kind files or directories");
  }
  // The command row decides who may write a snapshot. The budget counts as soon as it is given,
  // but the switch only when it is on, so "--progress-json=false" is accepted when reading.
  if (context && !r.command.writes_snapshot &&
      (r.has("max-temp-bytes") || r.flag("progress-json"))) {
    return Usage("snapshot progress/budgets apply to build and refresh only");
  }
  // An absent scope reads as empty and passes, as does an explicit "filesystem".
  if (r.has("snapshot") && r.value("scope") == "search") {
    return Usage("capacity snapshots use filesystem scope");
  }
  // Candidates shares the "space " prefix and must therefore be excluded by name.
  if (r.has("snapshot") &&
      (!StartsWith(n, "space ") || n == "space candidates")) {
    return Usage("--snapshot is only supported by capacity commands");
  }
  if (r.has("max-snapshot-builds") &&
      !CountIn(r.value("max-snapshot-builds"), 64)) {
    return Usage("max-snapshot-builds must be 1..64");
  }
  if (r.has("node") && r.has("dir")) return Usage("node conflicts with dir");
  if (r.has("snapshot")) {
    // Presence alone is a conflict here: "--fresh=false" beside --snapshot is refused just like
    // "--fresh".
    for (const char* o : {"disk", "path", "library", "source", "fresh",
                          "refresh", "ignore-file", "no-ignore"}) {
      if (r.has(o)) {
        return Usage(std::string("snapshot conflicts with --") + o);
      }
    }
  }
  // Comparing the two presence tests with == is true for both or neither. With --disk alone it
  // compares true with false, so the command passes once --name is there as well; with both it
  // compares true with true and is refused.
  if (n == "space snapshot build" &&
      (!r.has("name") || r.has("disk") == r.has("path"))) {
    return Usage(
        "snapshot build requires --name and exactly one of --disk/--path");
  }
  // The presence test lets an absent option through. An empty value, as in "--view=", is refused
  // because it equals neither word.
  if (r.has("view") && r.value("view") != "storage" &&
      r.value("view") != "system") {
    return Usage("view must be storage or system");
  }
  if (r.has("sort")) {
    std::string s = r.value("sort");
    if (s != "size" && s != "name" && s != "count" && s != "time") {
      return Usage("sort must be size, name, count or time");
    }
  }
  // Tests the switch's value, so "--draft=false" may stand beside --expected-generation.
  if (r.flag("draft") && r.has("expected-generation")) {
    return Usage("draft conflicts with expected-generation");
  }
  // This condition is the negation of SnapshotContext written out in full; a command added to one
  // must be added to the other.
  if (!r.has("snapshot") && !StartsWith(n, "space snapshot ") &&
      n != "space ls" && n != "space detail") {
    // The cursor is looked at for these two commands only, because query and timeline have a
    // --cursor of their own that needs no snapshot.
    bool paged = (n == "space top" || n == "space dirs") && r.has("cursor");
    if (paged || r.has("view") || r.has("sort") || r.flag("draft")) {
      return Usage("saved capacity options require --snapshot");
    }
  }
  return {};
}

namespace {

// The reverse of Words for a command name: single blanks between words and none at the ends. An
// empty span gives an empty string.
std::string JoinWords(std::span<const std::string> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Moves global options that precede the command behind it, so that the command comes first.
// {"--json", "--target", "local", "disks"} becomes {"disks", "--json", "--target", "local"}: the
// boolean skips one word, --target skips two, and "disks" ends the scan. Whenever a leading option
// is not understood the arguments come back as they were, and reporting the error is left to
// Parse.
std::vector<std::string> ReorderLeadingGlobals(
    std::span<const std::string> args) {
  std::vector<std::string> unchanged(args.begin(), args.end());
  size_t i = 0;
  // The empty test comes before the first character is read. An empty argument ends the scan like
  // any other word without a dash.
  while (i < args.size() && !args[i].empty() && args[i][0] == '-') {
    const std::string& a = args[i];
    if (a == "-h") {
      ++i;
      continue;
    }
    if (!StartsWith(a, "--")) return unchanged;
    std::string_view rest = std::string_view(a).substr(2);
    size_t eq = rest.find('=');
    // Without "=" the position is npos, and substr then takes the whole rest as the name. A bare
    // "--" gives an empty name, which is not global, so the arguments come back unchanged.
    std::string_view name = rest.substr(0, eq);
    if (!IsGlobal(name)) return unchanged;
    // Both forms occupy a single word: a boolean never takes the next one, and "--name=value"
    // carries its value along.
    if (IsBoolean(name) || eq != std::string_view::npos) {
      ++i;
      continue;
    }
    // The value is absent at the end of the list. Stepping two words on would put i past the end.
    if (i + 1 >= args.size()) return unchanged;
    i += 2;
  }
  // True for an empty list and for one that already starts with a word.
  if (i == 0) return unchanged;
  std::vector<std::string> out;
  // Nothing but options was given, so help becomes the command: {"--json"} turns into {"help",
  // "--json"}.
  if (i == args.size()) {
    out.push_back("help");
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  out.insert(out.end(), args.begin() + i, args.end());
  out.insert(out.end(), args.begin(), args.begin() + i);
  return out;
}

// Fills *out from args and returns the first error. *out is cleared at the start and filled step
// by step, so after an error it holds a partial request that must not be used. For the same reason
// args must not view strings owned by *out. Options may stand before, between or after the words;
// the command is matched once the words have been collected.
base::Error Parse(std::span<const std::string> args, Request* out) {
  *out = Request{};
  Request& r = *out;
  // Used just to find "serve" behind leading global options. The loop below walks args in the
  // order given, since it accepts options in any position.
  std::vector<std::string> reordered = ReorderLeadingGlobals(args);
  // Comes before the options are read; otherwise an option that belongs to serve alone would end
  // in an unknown-option error and hide this hint.
  if ((!reordered.empty() && reordered[0] == "serve") ||
      (reordered.size() >= 2 && reordered[0] == "help" &&
       reordered[1] == "serve")) {
    return Usage(
        "serve moved to tessarine serve; use tessarine serve --help for "
        "backup/search/space tabs");
  }
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    // Rewriting the short form first lets the rest treat it as the long one. It follows that "-h
    // --help" counts as a duplicate option.
    std::string a = args[i] == "-h" ? "--help" : args[i];
    // What follows is taken as words without inspection, so an expression with a leading dash can
    // be given: "query -- -x" yields the words "query" and "-x".
    if (a == "--") {
      words.insert(words.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (StartsWith(a, "--")) {
      std::string_view rest = std::string_view(a).substr(2);
      size_t eq = rest.find('=');
      std::string name(rest.substr(0, eq));
      // Has to precede the boolean test, which answers false for an unknown name and would make
      // the parser look for a value.
      if (!KnownOption(name)) {
        return Usage("unknown option --" + name,
                     ::internal::command::kErrUnknownOption);
      }
      std::string value;
      if (IsBoolean(name)) {
        // A boolean never takes the next word: "--progress-json false"
        // leaves "false" as a positional word.
        value = eq == std::string_view::npos ? "true"
                                             : std::string(rest.substr(eq + 1));
        // Exact lower-case words are required, so "--json=1" and "--json=" are both refused.
        if (value != "true" && value != "false") {
          return Usage("boolean required for --" + name);
        }
      } else if (eq != std::string_view::npos) {
        value = std::string(rest.substr(eq + 1));
      } else {
        // A following word that starts with "--" is taken for the next option, not for the value.
        // One dash is let through: "--dir -x" stores "-x". A value that really begins with two
        // dashes has to be attached, as in "--name=--x".
        if (i + 1 >= args.size() || StartsWith(args[i + 1], "--")) {
          return Usage("value required for --" + name);
        }
        // Advances the loop index as well, so the value is not read again as a word.
        value = args[++i];
      }
      auto& list = r.values[name];
      // Library is the one option that may repeat, and its values keep their order. Giving another
      // option twice is an error even when both values are equal.
      if (name != "library" && !list.empty()) {
        return Usage("duplicate option --" + name);
      }
      list.push_back(std::move(value));
      continue;
    }
    // An empty argument is kept as a word. A lone "-" is not: it falls through to the
    // unknown-option error.
    if (a.empty() || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    return Usage("unknown option " + a, ::internal::command::kErrUnknownOption);
  }
  // A call with no words, such as no arguments at all or just "--json", becomes a help request.
  if (words.empty()) words.push_back("help");

  const CommandSpec* matched = nullptr;
  size_t used = 0;
  // The first row whose words match wins, not the longest. A row named "space" placed before
  // "space top" would match "space top" and leave "top" as a positional word, so a name that
  // begins another name must be registered after it.
  for (const CommandSpec& c : CommandTables().commands) {
    std::vector<std::string> name_words = Words(c.name);
    // Guards first() below, which must not be asked for more words than there are.
    if (name_words.size() > words.size()) continue;
    if (JoinWords(std::span(words).first(name_words.size())) == c.name) {
      matched = &c;
      used = name_words.size();
      break;
    }
  }
  // Answered before the command's own checks, so help is available even when required options are
  // absent or the combination would be refused. Unknown and duplicate options have already failed
  // by now. The words name the topic: "query x --help" and "help query --help" both give args
  // {"query"}, while words that match no row are passed on as typed.
  if (r.flag("help")) {
    const CommandSpec& help = CommandTables().commands.front();
    std::vector<std::string> help_words;
    if (matched == nullptr) {
      help_words = words;
    } else if (matched->name == help.name) {
      help_words.assign(words.begin() + used, words.end());
    } else {
      help_words = Words(matched->name);
    }
    // Only command and args are replaced. The values stay, so "--json" still applies to the help
    // output.
    r.command = help;
    r.args = std::move(help_words);
    return {};
  }
  if (matched == nullptr) {
    return Usage("unknown command " + JoinWords(words),
                 ::internal::command::kErrUnknownCommand);
  }
  // The row is copied, so the request owns its command and later code can read the flags without
  // going back to the tables.
  r.command = *matched;
  r.args.assign(words.begin() + used, words.end());
  const std::string& n = r.command.name;

  // Runs ahead of the acceptance check, so a bad storage-mode value is reported as such even for a
  // command that does not take the option.
  if (base::Error err = StorageModeValid(r); err) return err;
  for (const auto& [name, list] : r.values) {
    if (!Accepts(r.command, name)) {
      return Usage("--" + name + " is not supported by " + n);
    }
  }
  // For help the limit is no real limit, since there cannot be more words than arguments. It takes
  // a multi-word topic such as "space top".
  size_t allowed = n == "help" ? args.size() : (r.command.positional ? 1 : 0);
  if (r.args.size() > allowed) {
    return Usage("unexpected positional arguments",
                 ::internal::command::kErrUnexpectedArguments);
  }
  // Each flag adds 0 or 1. Reading the values rather than presence lets "--json=false --jsonl"
  // pass as a single mode.
  int modes = r.flag("json") + r.flag("jsonl") + r.flag("print0");
  if (modes > 1) return Usage("output modes are mutually exclusive");
  // Checks the syntax only; the byte count is not kept.
  if (r.has("max-temp-bytes")) {
    base::Result<uint64_t> v =
        ParseSize(r.value("max-temp-bytes"), "max-temp-bytes");
    if (!v) return v.error();
  }
  bool controls = r.has("max-temp-bytes") || r.flag("progress-json");
  // Neither an index lookup nor a search plan runs a live capacity scan, so there would be nothing
  // for these controls to act on. An unset source reads as empty and passes.
  if (controls && (r.value("source") == "index" ||
                   (n == "plan" && r.value("intent") == "search"))) {
    return Usage(
        "capacity progress/budget controls require a live capacity scan");
  }
  if (r.flag("progress-json") && (r.flag("quiet") || r.flag("no-progress"))) {
    return Usage("progress-json conflicts with quiet/no-progress");
  }
  if ((r.flag("jsonl") || r.flag("print0")) && n != "query" &&
      n != "timeline") {
    return Usage("streaming output is supported by query/timeline only");
  }
  for (const char* o : {"timeout", "lock-timeout"}) {
    if (!r.has(o)) continue;
    base::Result<base::Duration> d = base::ParseDuration(r.value(o));
    // The count test also refuses durations that parse but are zero or negative, such as "0s".
    if (!d || d->count() <= 0) {
      return Usage(std::string("positive duration required for --") + o);
    }
  }
  // The element type is deduced from the first entry, which is why only that one spells out its
  // pair type and the others can be bare braces.
  for (auto [o, max] : {std::pair<const char*, int64_t>{"limit", 1000},
                        {"max-concurrent-builds", 64},
                        {"depth", 1000}}) {
    if (r.has(o) && !CountIn(r.value(o), max)) {
      return Usage(std::string("--") + o + " must be 1.." + base::Itoa(max));
    }
  }
  // Candidates needs both options, and --disk is reported first. The rule after this block covers
  // other commands that take --goal, such as plan.
  if (n == "space candidates") {
    if (!r.has("disk")) return Usage("this command requires --disk");
    if (!r.has("goal")) return Usage("candidates requires --goal");
  }
  if (r.has("goal") && !r.has("disk")) return Usage("goal requires --disk");
  if (r.has("metric") && r.value("metric") != "logical" &&
      r.value("metric") != "allocated") {
    return Usage("metric must be logical or allocated");
  }
  if (r.has("scope") && r.value("scope") != "filesystem" &&
      r.value("scope") != "search") {
    return Usage("scope must be filesystem or search");
  }
  // This check and the next two compare the values as typed, so they catch explicit contradictions
  // only. When one side is not given it reads as empty and nothing is refused here, whatever
  // default is chosen later.
  if (r.value("scope") == "filesystem" && r.value("source") == "index") {
    return CommandError("unsupported",
                        "search indices do not cover filesystem scope; use "
                        "scan");
  }
  if (r.value("source") == "index" && r.value("metric") == "allocated") {
    return CommandError(
        "unsupported",
        "index stores logical sizes; allocated requires filesystem scan");
  }
  if (r.value("scope") == "search" && r.value("metric") == "allocated") {
    return CommandError("unsupported", "allocated requires filesystem scope");
  }
  if (r.has("ignore-file") && r.flag("no-ignore")) {
    return Usage("ignore-file conflicts with no-ignore");
  }
  if (r.has("disk")) {
    // Tested by presence, so "--all-libraries=false" also conflicts with --disk.
    for (const char* o : {"path", "library", "all-libraries"}) {
      if (r.has(o)) return Usage(std::string("--disk conflicts with --") + o);
    }
  }
  for (const char* o : {"expected-scope", "expected-index-scope"}) {
    if (r.has(o) && !r.has("disk")) {
      return Usage(std::string(o) + " requires --disk");
    }
  }
  // Comes last because it relies on the matched command and on booleans that are already known to
  // be "true" or "false".
  return ValidateSnapshotArguments(r);
}

// Converts text such as "1GiB" to bytes and fails on empty, malformed, non-positive or too large
// input. Units are case-sensitive, and a bare number counts as bytes. Fractions are allowed:
// "1.5KiB" is 1.5 times 1024, which gives 1536. The option name is used for the messages only.
base::Result<uint64_t> ParseSize(std::string_view text,
                                 std::string_view option) {
  if (text.empty()) {
    return base::Fail(Usage("--" + std::string(option) +
                            " requires a positive size, for example 1GiB"));
  }
  // "B" must stay last. Each of the other units ends in it, so testing it first would turn "1GiB"
  // into "1Gi", which is no number.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"TiB", 1099511627776.0},
      {"GiB", 1073741824.0},
      {"MiB", 1048576.0},
      {"KiB", 1024.0},
      {"TB", 1e12},
      {"GB", 1e9},
      {"MB", 1e6},
      {"KB", 1e3},
      {"B", 1.0},
  };
  double factor = 1;
  std::string_view number = text;
  for (const auto& [suffix, f] : kUnits) {
    if (number.size() >= suffix.size() &&
        number.substr(number.size() - suffix.size()) == suffix) {
      number.remove_suffix(suffix.size());
      factor = f;
      // At most one suffix is removed; without the break, the loop would go on to strip further
      // units from what is left.
      break;
    }
  }
  base::Error invalid =
      Usage("invalid positive --" + std::string(option) + " size");
  base::Result<double> v = base::ParseFloat(number, 64);
  if (!v) return base::Fail(invalid);
  // Computed as a double, which holds whole numbers exactly up to 2^53, so larger byte counts may
  // be rounded. The finite test that follows is needed for NaN, for which both range comparisons
  // are false.
  double product = *v * factor;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (!std::isfinite(product) || product < 1 ||
      product >= 18446744073709551616.0) {
    return base::Fail(invalid);
  }
  // Fractions of a byte round up: "1.2" becomes 2. The cast cannot overflow, because doubles of
  // 2^53 and above have no fraction, so rounding up never lifts a value that passed the check to
  // 2^64.
  return static_cast<uint64_t>(std::ceil(product));
}

// Adds a lower bound to ParseSize; syntax errors are returned unchanged and name --scan-memory.
base::Result<uint64_t> ParseScanMemory(std::string_view text) {
  base::Result<uint64_t> v = ParseSize(text, "scan-memory");
  if (!v) return v;
  // The bound is 16 times 2^20, or 16777216 bytes. "16MiB" just meets it, whereas "16MB" is
  // 16000000 bytes and is refused.
  if (*v < (16ull << 20)) {
    return base::Fail(Usage("--scan-memory requires at least 16MiB"));
  }
  return v;
}

// An absent option is valid. One given with an empty value is not, since it matches neither word.
// It reads nothing but the option values, so it does not depend on the command being matched.
base::Error StorageModeValid(const Request& r) {
  if (!r.has("storage-mode")) return {};
  std::string m = r.value("storage-mode");
  if (m == "persistent" || m == "temporary") return {};
  return Usage("storage-mode must be persistent or temporary");
}

}  // namespace zodoriduvi::cli
