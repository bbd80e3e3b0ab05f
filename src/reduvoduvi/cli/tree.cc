/*
 * Holds the client's command catalogue as a tree of named nodes and answers lookups in it. Option
 * lists are built first, keyed by the first word of a command; the tree is then written out as
 * nested nodes, and a last pass copies the matching options onto its leaves. Both structures are
 * built once, on first use, and shared read-only until the process ends. Resolving typed words,
 * finding a path and listing leaf paths walk this tree. Safety classes come from separate sets of
 * path strings, which have to be kept in step with the tree by hand.
 */
#include "reduvoduvi/cli/tree.h"

#include <algorithm>
#include <set>
#include <utility>

namespace reduvoduvi::cli {

namespace {

using Group = std::vector<CommandFlagSpec>;

// Builds a text option. The braces fill the fields in the order type, default, name, value
// placeholder, description, which differs from the parameter order. The fields here are all given
// as strings, so swapping two would still compile.
CommandFlagSpec S(std::string name, std::string value, std::string def,
                  std::string desc) {
  return {"string", std::move(def), std::move(name), std::move(value),
          std::move(desc)};
}
// A switch defaults to false and has an empty value placeholder, since it is given without an
// argument.
CommandFlagSpec B(std::string name, std::string desc) {
  return {"boolean", "false", std::move(name), "", std::move(desc)};
}
// The default is kept as text, such as "24h0m0s", and is not parsed or checked here.
CommandFlagSpec D(std::string name, std::string def, std::string desc) {
  return {"duration", std::move(def), std::move(name), "DURATION",
          std::move(desc)};
}

// Returns the option lists keyed by the first command word, plus "common" for the shared options.
// A list belongs to the whole first word, so a new option in "revision" appears on list, show, ls,
// cat and delete alike. The std::less<> comparator allows lookups by string_view without building
// a string.
std::map<std::string, Group, std::less<>> BuildGroups() {
  std::map<std::string, Group, std::less<>> g;
  // These four are named once because "common" and the groups that do not receive "common" both
  // list them; sharing the values keeps their descriptions the same.
  const CommandFlagSpec json = B("json", "write stable JSON output");
  const CommandFlagSpec non_interactive =
      B("non-interactive", "never prompt for input");
  const CommandFlagSpec no_progress =
      B("no-progress", "disable progress output");
  const CommandFlagSpec quiet = B("quiet", "disable progress output");
  // Compose appends this list after a command's own options. A group whose first word is in
  // TakesCommon must therefore not repeat a name from here, or its leaves would declare that
  // option twice.
  g["common"] = {
      S("target", "TARGET", "",
        "repository directory path (relative to working directory) or URI "
        "(local://, webdav+https://, sftp://)"),
      S("repository", "NAME", "", "named repository from user configuration"),
      S("state-dir", "DIR", "", "optional CLI state directory"),
      S("config-dir", "DIR", "", "user configuration directory"),
      json,
      no_progress,
      quiet,
      non_interactive,
      D("timeout", "0", "cancel the command after this duration"),
  };
  // Shared by the repo commands, including "repo layout inspect", though an option such as
  // --repo-id describes itself as being for init.
  g["repo"] = {
      S("cursor", "CURSOR", "", "source pagination cursor"),
      S("repo-id", "ID", "", "repository id for init"),
      S("name", "NAME", "", "repository profile name"),
      B("encrypted",
        "create an encrypted repository using REDUVODUVI_REPOSITORY_PASSWORD"),
      S("path-encryption", "MODE", "none", "path encryption mode"),
  };
  // --source is a directory here, while in "plan" and "doctor" the same option is the name of a
  // configured source.
  g["backup"] = {
      S("source", "DIR", "", "source directory"),
      S("source-id", "ID", "", "stable source id"),
      S("writer-id", "ID", "", "writer client id"),
      S("name", "NAME", "", "named source from user configuration"),
  };
  // The writer id has a default here and in "gc", but is empty in "backup" and "source". The two
  // byte counts are written out in full because the helpers cover only string, boolean and
  // duration.
  g["revision"] = {
      S("revision", "ID", "", "revision id"),
      S("path", "PATH", "", "path inside revision"),
      S("source-id", "ID", "", "filter by source id"),
      S("writer-id", "ID", "reduvoduvi-cli", "writer client id"),
      S("reason", "TEXT", "manual", "revision deletion reason"),
      S("confirm", "TOKEN", "", "confirmation token from dry-run"),
      B("include-deleted", "include deleted revisions"),
      B("dry-run", "plan without mutation"),
      {"uint64", "0", "offset", "BYTES", "file byte offset"},
      {"uint64", "0", "length", "BYTES",
       "file byte length; zero reads the complete file"},
  };
  g["scrub"] = {
      S("mode", "MODE", "metadata-and-data", "metadata-and-data or repair"),
  };
  // The limits have defaults, a day of grace, thirty minutes and 100 objects, so a run without
  // options is still bounded. A zero --max-bytes is different: it means no limit.
  g["gc"] = {
      S("writer-id", "ID", "reduvoduvi-cli", "writer client id"),
      S("revision", "ID", "", "deleted revision id to mark"),
      S("confirm", "TOKEN", "", "confirmation token from plan or dry-run"),
      D("grace", "24h0m0s", "minimum tombstone age"),
      D("max-duration", "30m0s", "maintenance duration budget"),
      {"integer", "100", "max-objects", "COUNT", "object deletion/mark budget"},
      {"uint64", "0", "max-bytes", "BYTES", "byte budget; zero is unlimited"},
      B("dry-run", "plan without mutation"),
      B("include-orphans", "include orphan chunks while marking"),
      B("allow-unsafe-backend-finalize",
        "explicitly allow finalize on a probed unsafe backend"),
  };
  // Named --target-dir because --target already comes from the common list and means the
  // repository.
  g["restore"] = {
      S("revision", "ID", "", "revision id"),
      S("path", "PATH", "", "file or directory path inside revision"),
      S("target-dir", "DIR", "", "restore destination directory"),
      B("directory",
        "restore a directory; an empty path restores the revision root"),
  };
  g["source"] = {
      S("source-id", "ID", "", "source id"),
      S("path", "PATH", "", "source path"),
      S("writer-id", "ID", "", "writer client id"),
      S("name", "NAME", "", "source profile name"),
  };
  // "config" is not in TakesCommon, so the general switches it needs are listed here, without
  // --target, --repository, --state-dir or --timeout.
  g["config"] = {
      S("config-dir", "DIR", "", "configuration directory"),
      S("from-state-dir", "DIR", "", "legacy CLI state directory to import"),
      json,
      non_interactive,
      no_progress,
      quiet,
  };
  // Another list that stands alone: besides the general switches it repeats --config-dir and
  // --state-dir, because "common" is not added to plan commands.
  g["plan"] = {
      S("name", "NAME", "", "plan name"),
      S("source", "NAME", "", "named source"),
      S("schedule", "CRON", "", "five-field cron schedule"),
      S("format", "FORMAT", "cron", "scheduler format: cron or systemd"),
      S("binary", "PATH", "",
        "single executable path; defaults to the current program"),
      S("config-dir", "DIR", "", "configuration directory"),
      S("state-dir", "DIR", "", "state directory"),
      json,
      non_interactive,
      no_progress,
      quiet,
  };
  // Stands alone as well. --name is the profile the pairing is saved under, not an existing one to
  // select, and there is no --repository.
  g["pair"] = {
      S("url", "URL", "", "NAS backupserver URL"),
      S("code", "CODE", "", "short-lived single-use pairing code"),
      S("server-id", "ID", "", "expected NAS identity"),
      S("tls-fingerprint", "SHA256", "",
        "expected SHA-256 TLS certificate fingerprint"),
      S("name", "NAME", "", "local repository profile name"),
      S("config-dir", "DIR", "", "configuration directory"),
      B("allow-insecure-http",
        "allow unencrypted HTTP for a trusted local network"),
      json,
      non_interactive,
      no_progress,
      quiet,
  };
  // Only what doctor adds; the repository and configuration options reach it through "common".
  g["doctor"] = {
      S("source", "NAME", "", "named source to inspect"),
      B("deep", "run a complete repository integrity check"),
  };
  // Agent commands take neither "common" nor a target option of their own.
  g["agent"] = {
      S("request", "FILE", "", "structured request file, or - for stdin"),
      json,
      non_interactive,
      no_progress,
      quiet,
  };
  return g;
}

// Makes a command that can be run. Its options stay empty until Compose fills them, because they
// depend on the first word of the path, which is not known here.
CommandNode Leaf(std::string name, std::string summary,
                 std::vector<std::string> notes = {},
                 std::vector<std::string> examples = {}) {
  CommandNode n;
  n.name = std::move(name);
  n.summary = std::move(summary);
  n.notes = std::move(notes);
  n.examples = std::move(examples);
  return n;
}

// Makes a node that only holds others. The trailing underscore keeps it apart from Group, which in
// this namespace is the type of an option list.
CommandNode Group_(std::string name, std::string summary,
                   std::vector<CommandNode> children) {
  CommandNode n;
  n.name = std::move(name);
  n.summary = std::move(summary);
  n.children = std::move(children);
  return n;
}

// The first words whose commands also declare the common options.
bool TakesCommon(std::string_view first) {
  // Left out are config, plan, pair and agent, which list the shared switches in their own groups,
  // and completion, whose commands get no options at all. A new top-level command gets the common
  // options only if its word is added here.
  static const std::set<std::string, std::less<>> kWords = {
      "version", "capabilities", "help",    "doctor", "repo",  "source",
      "backup",  "revision",     "restore", "check",  "scrub", "gc"};
  return kWords.contains(first);
}

// Walks down the tree and gives options to leaves only. The argument first is the top-level word
// above the node and is empty at the root alone.
void Compose(CommandNode& n, const std::string& first) {
  if (n.leaf()) {
    const auto& groups = OptionGroups();
    // A word without a group is normal: "version", "capabilities", "help" and "check" have no
    // options beyond the common ones, and "completion" has none.
    if (auto it = groups.find(first); it != groups.end()) {
      // The list is copied, so adding the common options below changes this leaf and not the
      // shared group.
      n.options = it->second;
    }
    if (TakesCommon(first)) {
      const auto& common = groups.at("common");
      // The command's own options come first and the common ones after them; this is the order
      // seen by readers of the node.
      n.options.insert(n.options.end(), common.begin(), common.end());
    }
    return;
  }
  // At the root first is empty, so each child passes its own name; further down the word is handed
  // on unchanged. For "repo layout inspect" it becomes "repo" below the root and stays so through
  // "layout", which gives "inspect" the repo options.
  for (CommandNode& c : n.children) Compose(c, first.empty() ? c.name : first);
}

// Writes out the whole tree and then adds the options. The order of the nodes matters, because
// CatalogLeafPaths returns commands in this order. Renaming a command also means changing the path
// sets in SafetyFor, and for a top-level word the option group key and the TakesCommon entry.
CommandNode BuildTree() {
  CommandNode root = Group_(
      std::string(kRootName), "one-shot, interoperable Reduvoduvi client",
      {
          Leaf("version", "show CLI and machine-contract versions"),
          Leaf("capabilities",
               "describe supported commands, targets, and features"),
          Leaf("help", "show help for a command path"),
          Group_("completion", "generate shell completion scripts",
                 {Leaf("bash", "generate Bash completion"),
                  Leaf("zsh", "generate Zsh completion"),
                  Leaf("fish", "generate Fish completion")}),
          Group_("config", "initialize and validate user configuration",
                 {Leaf("init", "initialize secure user configuration"),
                  Leaf("show", "show non-secret user configuration"),
                  Leaf("validate", "validate user configuration"),
                  Leaf("migrate",
                       "import a legacy CLI state profile without modifying "
                       "it")}),
          Group_("pair",
                 "securely connect this client to an exported NAS repository",
                 {Leaf("connect",
                       "exchange a short-lived pairing code and save a named "
                       "repository",
                       {"--url, --code, --server-id and a portable --name are "
                        "required. Use HTTPS; trusted local HTTP requires "
                        "--allow-insecure-http. Validation does not consume "
                        "the one-time code or save credentials."})}),
          Group_(
              "plan",
              "declare backups for one-shot execution by external schedulers",
              {Leaf("add", "add a plan referencing a named source",
                    {"--name, an existing --source and a five-field --schedule "
                     "are required. Schedules are rendered for an external "
                     "scheduler; the CLI does not start a daemon."}),
               Leaf("list", "list configured plans"),
               Leaf("show", "show a configured plan"),
               Leaf("remove", "remove a configured plan"),
               Leaf("run", "run one plan once and record its result"),
               Leaf("history", "show recent plan run records"),
               Leaf("schedule", "render cron or systemd configuration")}),
          Group_("agent",
                 "machine-native manifest and structured execution adapter",
                 {Leaf("manifest",
                       "describe the complete AI-facing command and error "
                       "contract"),
                  Leaf("validate",
                       "validate and normalize a structured request without "
                       "executing it"),
                  Leaf("execute",
                       "execute a validated structured request through the "
                       "normal command surface")}),
          Leaf("doctor",
               "diagnose configuration, source, credential, and repository "
               "readiness"),
          Group_(
              "repo", "inspect, create, and attach repositories",
              {Leaf("add", "add an existing repository to user configuration"),
               Leaf("list", "list configured repositories"),
               Leaf("test",
                    "verify a configured repository is reachable and has the "
                    "expected identity"),
               Leaf("remove",
                    "remove a repository profile without changing repository "
                    "data"),
               Leaf("probe", "inspect a target without adopting it"),
               Leaf("init", "initialize an empty repository",
                    {"--repo-id is required. Select --target or --repository; "
                     "ordinary nonempty directories cannot be adopted.",
                     "--encrypted requires REDUVODUVI_REPOSITORY_PASSWORD from "
                     "an existing credential provider; validation checks "
                     "configuration but creates no markers."},
                    {"reduvoduvi repo init --target local:///srv/backups/main "
                     "--repo-id main"}),
               Leaf("attach", "attach an existing repository"),
               Leaf("show", "show repository identity and encryption state"),
               Leaf("sources",
                    "discover persisted backup sources, not local profiles"),
               Group_("layout", "inspect repository layout safety",
                      {Leaf("inspect",
                            "classify repository nesting and write safety")})}),
          Group_("source", "manage local source profiles",
                 {Leaf("add", "add a named source to a state directory",
                       {"Configured profiles use --name, --source-id, --path "
                        "and --repository. Legacy state profiles use "
                        "--state-dir, --source-id and --path. Select one "
                        "profile model explicitly."}),
                  Leaf("show", "show a source profile"),
                  Leaf("list", "list source profiles"),
                  Leaf("remove", "remove a named source profile")}),
          Group_(
              "backup", "create repository revisions",
              {Leaf("run", "capture and publish one backup revision",
                    {"Use --name for a configured source, or --source, "
                     "--source-id and --writer-id with an explicit "
                     "--target/--repository. --name conflicts with explicit "
                     "source/target/repository flags.",
                     "Source and repository cannot contain one another. "
                     "Workspace state, repository identity and encrypted "
                     "credentials are checked before publishing. Validation "
                     "does not scan or publish."},
                    {"reduvoduvi backup run --target local:///srv/backups/main "
                     "--source /home/me/photos --source-id photos --writer-id "
                     "laptop"})}),
          Group_("revision", "list, browse, read, and delete revisions",
                 {Leaf("list", "list published revisions", {},
                       {"reduvoduvi revision list --target "
                        "local:///srv/backups/main --source-id photos"}),
                  Leaf("show", "show one revision"),
                  Leaf("ls", "list a directory in a revision"),
                  Leaf("cat", "read file content from a revision"),
                  Leaf("delete", "mark a revision deleted using plan/confirm",
                       {"--revision is required. First execute --dry-run and "
                        "review the returned plan/confirmationToken. Mutation "
                        "requires the matching --confirm token; validation "
                        "never deletes."})}),
          Leaf("restore", "restore a file or directory",
               {"--revision and --target-dir are required; --path is required "
                "unless --directory is selected. Validation opens revision "
                "metadata but creates no restore directory or restore pin."},
               {"reduvoduvi restore --target local:///srv/backups/main "
                "--revision REVISION --directory --target-dir /tmp/restore"}),
          Leaf("check", "verify repository integrity", {},
               {"reduvoduvi check --target local:///srv/backups/main"}),
          Group_("scrub", "plan or run repository scrubbing",
                 {Leaf("plan", "inspect scrub health without repair"),
                  Leaf("run", "run scrub inspection")}),
          Group_("gc", "plan, mark, and finalize garbage collection",
                 {Leaf("plan", "calculate a garbage-collection plan"),
                  Leaf("mark", "mark deleted or orphaned objects"),
                  Leaf("finalize", "delete eligible marked objects")}),
      });
  // Runs last, since it visits the nodes that exist at this point; a leaf added afterwards would
  // have no options.
  Compose(root, "");
  return root;
}

// Appends the full paths of the leaves below a node, depth first and in declaration order. Groups
// add their name to the path but no entry of their own, so "repo layout" appears only as part of
// "repo layout inspect".
void CollectLeaves(const CommandNode& n, const std::string& path,
                   std::vector<std::string>* out) {
  if (n.leaf()) {
    out->push_back(path);
    return;
  }
  for (const CommandNode& c : n.children) {
    CollectLeaves(c, path + " " + c.name, out);
  }
}

}  // namespace

// Looks at direct children only and needs an exact match, with no prefixes and no change of case.
// The pointer refers into this node's own vector, so it stays valid only while that vector is
// unchanged; nodes from Tree() are const and meet this.
const CommandNode* CommandNode::Child(std::string_view word) const {
  for (const CommandNode& c : children) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

const std::map<std::string, std::vector<CommandFlagSpec>, std::less<>>&
OptionGroups() {
  // Initialising a local static is thread-safe, and the map is never deleted, so references to it
  // stay good even while other statics are destroyed at exit.
  static const auto* groups =
      new std::map<std::string, Group, std::less<>>(BuildGroups());
  return *groups;
}

const CommandNode& Tree() {
  // Built on the first call and never freed, so node pointers handed out by the lookups stay valid
  // until the process ends. Building it calls OptionGroups, which must therefore not call Tree in
  // turn.
  static const CommandNode* tree = new CommandNode(BuildTree());
  return *tree;
}

// Follows the words down from the root for as long as they name commands. With no words the result
// is the root and ok is true. A group on its own, such as "repo", also resolves, so a caller that
// needs a command to run must check that the node is a leaf.
Resolution ResolveCommand(std::span<const std::string> words) {
  Resolution r;
  r.node = &Tree();
  r.path.emplace_back(kRootName);
  for (const std::string& w : words) {
    // Options end the command path, and what follows is not looked at: "gc plan --grace 1h"
    // resolves to "gc plan". A lone "-" ends it as well.
    if (w.starts_with("-")) break;
    const CommandNode* c = r.node->Child(w);
    // Returns before ok is set, with node and path still at the last word that matched. "repo
    // bogus" leaves them at "repo", which tells the caller where the input went wrong. An extra
    // word after a leaf ends here too, as a leaf has no child to match.
    if (c == nullptr) return r;
    r.path.push_back(w);
    r.node = c;
  }
  r.ok = true;
  return r;
}

std::vector<std::string> CatalogLeafPaths() {
  std::vector<std::string> out;
  // Starts from the root's children and adds the root name itself, since CollectLeaves appends a
  // child's name only when it goes down a level.
  for (const CommandNode& c : Tree().children) {
    CollectLeaves(c, std::string(kRootName) + " " + c.name, &out);
  }
  return out;
}

// Finds a node by its full path, root name included, and returns null if one word does not match.
// Unlike ResolveCommand it gives no partial result and does not stop at options; a word with a
// leading dash is looked up like the others.
const CommandNode* FindPath(std::string_view raw_path) {
  std::vector<std::string> words;
  size_t start = 0;
  // The comparison includes the end, so a trailing space yields a last empty word. Double spaces
  // yield one in the middle. No node has an empty name, so such paths are not found rather than
  // quietly tidied. An empty path gives one empty word, which fails the root check.
  while (start <= raw_path.size()) {
    size_t sp = raw_path.find(' ', start);
    // The last word has no space after it, so it runs to the end; start then becomes size + 1,
    // which ends the loop.
    if (sp == std::string_view::npos) sp = raw_path.size();
    words.emplace_back(raw_path.substr(start, sp - start));
    start = sp + 1;
  }
  // Without the root name in front nothing is found, so callers cannot pass "repo init" alone
  // here, although SafetyFor accepts it.
  if (words.empty() || words[0] != kRootName) return nullptr;
  const CommandNode* n = &Tree();
  for (size_t i = 1; i < words.size(); ++i) {
    n = n->Child(words[i]);
    if (n == nullptr) return nullptr;
  }
  return n;
}

const std::vector<std::string>& StoredCredentialNames() {
  // Includes the WebDAV username beside the three passwords, but not the SFTP key file or
  // known-hosts settings.
  static const std::vector<std::string> kNames = {
      "REDUVODUVI_REPOSITORY_PASSWORD", "REDUVODUVI_WEBDAV_USERNAME",
      "REDUVODUVI_WEBDAV_PASSWORD", "REDUVODUVI_SFTP_PASSWORD"};
  return kNames;
}

// Sorts a command path into "destructive", "write" or "read", with or without the program name in
// front. The path is not checked against the tree, so groups and unknown words also come out as
// "read". A new command that changes something has to be added to one of the sets, or it will be
// reported as "read".
std::string SafetyFor(std::string_view raw_path) {
  std::string_view p = raw_path;
  // Removes ten letters and the space, 11 characters, so "reduvoduvi gc mark" is looked up as "gc
  // mark". The program name alone has no space after it and is left as it is.
  if (p.starts_with("reduvoduvi ")) p.remove_prefix(11);
  // Entries are whole paths and must match exactly: "scrub run" is destructive, while "scrub plan"
  // and "scrub" alone are not.
  static const std::set<std::string, std::less<>> kDestructive = {
      "revision delete", "gc mark", "gc finalize", "scrub run"};
  static const std::set<std::string, std::less<>> kWrite = {
      "config init",   "config migrate", "pair connect", "repo add",
      "repo init",     "repo attach",    "repo remove",  "source add",
      "source remove", "backup run",     "plan add",     "plan remove",
      "plan run",      "restore"};
  // The stricter set is tried first, so a path that ended up in both would get the stronger class.
  if (kDestructive.contains(p)) return "destructive";
  if (kWrite.contains(p)) return "write";
  return "read";
}

}  // namespace reduvoduvi::cli
