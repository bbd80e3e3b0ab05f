// The capacity snapshot commands' rows, options, help and documentation,
// added to the command table once at start-up.
#include <string>
#include <utility>
#include <vector>

#include "zodoriduvi/cli/snapshot.h"

namespace zodoriduvi::cli {

namespace {

// Splits an example into arguments at spaces. Runs of spaces give no empty words, so "a  b" yields
// two. There is no quoting, so an argument that itself contains a space cannot be written in the
// examples below.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Replaces the option's whole entry, including one set earlier under the same name. Describe is
// the gentler form, which changes the text alone.
void Help(Catalogue& t, const char* name, const char* value,
          const char* default_text, std::vector<std::string> choices,
          const char* description) {
  OptionHelp h;
  h.value = value;
  h.default_text = default_text;
  h.choices = std::move(choices);
  h.description = description;
  t.option_help[name] = std::move(h);
}

// Rewrites the description and keeps the value name, default and choices. An option without an
// entry is passed over silently, so the new text takes effect only if the option's help was added
// to the table before this call.
void Describe(Catalogue& t, const char* option, const char* description) {
  auto it = t.option_help.find(option);
  if (it != t.option_help.end()) it->second.description = description;
}

constexpr const char* kReuseNote =
    "With --snapshot, reads a pinned capacity generation. --source, --fresh "
    "and --refresh do not implicitly select saved capacity data.";

}  // namespace

// Works in two parts: the options and rows the command line needs are added every time, the help
// and documentation only when the table asks for them. Rows are appended without looking for an
// earlier copy, so a second call on the same table would list each command twice.
void AddSnapshotCatalogue(Catalogue& t) {
  t.global_options.emplace_back("snapshot");
  t.global_options.emplace_back("snapshot-store");
  // Listed as boolean because the commands read it as a flag; it carries no value.
  t.boolean_options.emplace("draft");
  // This option makes ReadSaved return a single page for `space top`. Without it the answer holds
  // both files and directories, each with its own cursor.
  t.AppendOptions("space top", {"kind"});
  t.AppendOptions("config init", {"max-snapshot-builds"});
  // These three commands also scan live directories, so their rows are extended here instead of
  // being added anew in the table below.
  for (const char* row : {"space summary", "space top", "space dirs"}) {
    t.AppendOptions(row, {"view", "sort", "cursor", "draft"});
  }
  struct Row {
    const char* name;
    std::vector<std::string> options;
    // Set for the commands that change the store. That includes gc: it leaves source files alone
    // but removes artifacts from the snapshot store.
    bool writes_snapshot;
  };
  // The snapshot name and the store path are missing from these lists because both were registered
  // above as global options. The names must match the strings compared in SnapshotCommand and its
  // helpers, which pick their branch by exact command name.
  const Row rows[] = {
      {"space snapshot build",
       {"disk", "path", "name", "expected-scope", "max-temp-bytes",
        "min-free-space", "scan-memory", "progress-json"},
       true},
      {"space snapshot refresh",
       {"dir", "node", "max-temp-bytes", "min-free-space", "scan-memory",
        "progress-json"},
       true},
      {"space snapshot list", {}, false},
      {"space snapshot status", {}, false},
      {"space snapshot gc", {}, true},
      {"space ls",
       {"dir", "node", "view", "sort", "metric", "limit", "cursor", "draft"},
       false},
      {"space detail", {"dir", "node", "view", "draft"}, false},
  };
  for (const Row& r : rows) {
    CommandSpec c;
    c.name = r.name;
    c.options = r.options;
    c.writes_snapshot = r.writes_snapshot;
    c.stage = 6;
    t.commands.push_back(std::move(c));
  }
  // Only descriptive text follows. Anything the commands need in order to run has to be added
  // above this return, or it would be missing from a table built without documentation.
  if (!t.docs) return;

  Help(t, "kind", "KIND", "", {"files", "directories"},
       "Snapshot top files or directories; required with a top cursor.");
  Help(t, "snapshot", "NAME", "", {},
       "Read a saved capacity snapshot; never selects or creates a search "
       "index. Existing space commands scan unless this is explicit.");
  Help(t, "snapshot-store", "DIR", "", {},
       "Dedicated capacity store; flag > VEVEZUZA_SNAPSHOT_STORE > config > "
       "user-data snapshots. May be inside its scanned source; separate from "
       "index-store.");
  // The default shown has to agree with OpenSnapshotStore, which uses 2 when the configured number
  // is not positive.
  Help(t, "max-snapshot-builds", "N", "2", {},
       "Capacity-store build concurrency, fixed when a store is initialized "
       "(1..64).");
  Help(t, "min-free-space", "SIZE", "auto", {},
       "Reserve available space on the snapshot storage filesystem (normally "
       "2GiB; small system disks and temporary mode use 128–256MiB). Checked "
       "before scanning and at write batches; low space stops the task, "
       "removes its staging data and preserves the previous generation. "
       "Positive size, e.g. 2GiB; not a snapshot size limit.");
  Help(t, "scan-memory", "SIZE", "128MiB", {},
       "Process-wide capacity working-buffer budget, at least 16MiB. Shared "
       "across jobs; spill or queue at the limit. Effective budget may be "
       "reduced by available/cgroup memory. Not an RSS hard limit.");
  // Storage is also the view SnapshotQuery sets when a node is given, since a decoded path ID is
  // then used as the directory.
  Help(t, "view", "VIEW", "storage", {"storage", "system"},
       "storage shows the complete accounting tree; system shows verified "
       "system writable files on overlay.");
  Help(t, "sort", "SORT", "size", {"size", "name", "count", "time"},
       "Snapshot child ordering, using saved metadata.");
  Help(t, "node", "PATH_ID", "", {},
       "Exact reversible pathID from snapshot results, including non-UTF8 "
       "filenames. Conflicts with --dir.");
  Help(t, "draft", "", "", {},
       "Explicitly inspect the last stopped/failed draft; incomplete sizes "
       "and coverage remain unknown. Does not replace a complete generation.");
  // The next three options serve other commands as well, so only their wording is changed, to
  // cover both uses; their values and defaults stay as registered.
  Describe(t, "name",
           "Name for the new library, attached instance or capacity snapshot.");
  Describe(t, "expected-generation",
           "AI guard: same index generation (or supported per-library JSON "
           "map); capacity snapshots accept a positive integer and pin that "
           "generation.");
  Describe(t, "token-file",
           "Quillora JSON credentials. Config stores the reference; tessarine "
           "web sessions use a separate token.");

  // Writes one command's documentation as a whole, replacing an entry of the same name. Each
  // example pairs a description with a command line, which Words splits, so the line must not rely
  // on quotes.
  auto doc = [&](const char* name, const char* summary,
                 std::vector<std::pair<const char*, const char*>> examples,
                 std::vector<const char*> notes) {
    CommandDocumentation d;
    d.summary = summary;
    for (const auto& [description, argv] : examples) {
      d.examples.push_back({description, Words(argv)});
    }
    for (const char* n : notes) d.notes.emplace_back(n);
    t.command_docs[name] = std::move(d);
  };
  doc("space snapshot build",
      "Scan once and persist readable capacity entries, independent of "
      "search indices.",
      {{"Save system storage metadata on a data disk",
        "space snapshot build --disk system --name system-capacity "
        "--snapshot-store /mnt/wexa2-1/vevezuza/snapshots"},
       {"Keep capacity metadata inside its source",
        "space snapshot build --path /mnt/documents --name docs-capacity "
        "--snapshot-store /mnt/documents/.capacity"}},
      {"Select --disk or --path and --name. Uses ordered DFS; ignores search "
       "rules and excludes only its owned snapshot store. No source-file "
       "writes.",
       "Source read errors are skipped: publish readable entries with partial "
       "coverage, total error count and the first 10 path/reason "
       "diagnostics. Storage failures/cancellation preserve the previous "
       "generation and planned writes remove their unpublished staging. "
       "Snapshot timestamps describe traversal, not an atomic filesystem "
       "state.",
       "Full builds use the current capacity storage format. Old snapshot "
       "trees require a full rebuild; their files remain until explicit gc."});
  doc("space snapshot refresh",
      "Rescan a saved subtree, verify affected links and publish a new "
      "capacity generation.",
      {{"Refresh after manual cleanup",
        "space snapshot refresh --snapshot system-capacity --dir "
        "upper/var/log"}},
      {"--dir is relative to the snapshot accounting root (storage view). "
       "Omit to rescan the full scope. Unaffected source subtrees are not "
       "walked; stored metadata may be merged.",
       "Partial refresh preserves the full-scan timestamp and reports mixed "
       "observation times; it does not refresh a search index.",
       "Local refresh requires the current storage format. Omit --dir/--node "
       "to fully rebuild an old-format snapshot."});
  // An empty list stands for no examples or no notes; the summary is then the entire text.
  doc("space snapshot list",
      "List saved capacity snapshots without scanning source directories.", {},
      {});
  doc("space snapshot status",
      "Show published generation, last build/refresh progress and phase "
      "timings.",
      {{"Check capacity readiness",
        "space snapshot status --snapshot system-capacity --json"}},
      {});
  doc("space snapshot gc",
      "Remove obsolete capacity generations and abandoned staging when no "
      "readers are pinned; retain the latest inspectable failed draft. Never "
      "delete source files.",
      {}, {});
  doc("space ls",
      "Page through all saved direct children with recursive directory sizes.",
      {{"Browse saved system folders",
        "space ls --snapshot system-capacity --view system --dir var --sort "
        "size"}},
      {"No source-directory reads. Use nextCursor with identical query and "
       "generation; default size metric is deduplicated attributed blocks."});
  doc("space detail",
      "Read saved file/directory details, identity and observation time.",
      {{"Read a saved directory detail",
        "space detail --snapshot system-capacity --dir upper/var"}},
      {});
  for (const char* row : {"space summary", "space top", "space dirs"}) {
    // Taken by reference and extended, so a summary, examples or notes already stored for these
    // commands are kept. Calling `doc` here would replace them. Where no entry exists yet, the
    // lookup creates an empty one.
    CommandDocumentation& d = t.command_docs[row];
    // Built from the row name, so "space top" becomes the arguments space, top, --snapshot and
    // system-capacity.
    std::vector<std::string> argv = Words(row);
    argv.emplace_back("--snapshot");
    argv.emplace_back("system-capacity");
    d.examples.push_back(
        {"Reuse a capacity snapshot without rescanning", std::move(argv)});
    // Added to all three because their options for choosing between index and scan do not turn to
    // saved data; a snapshot is read only when it is named.
    d.notes.emplace_back(kReuseNote);
  }
}

}  // namespace zodoriduvi::cli
