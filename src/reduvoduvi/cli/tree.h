// The backup command tree: every command path with its summary, notes and
// examples, the option groups, and the option list of each leaf. Help, the
// catalogue, completion and agent validation publish exactly these
// declarations, so this is the one list of backup commands.
//
// Internally every command is named by the root word "reduvoduvi" and its
// words ("reduvoduvi repo add"); the display functions (invocation.h) turn
// those raw names into what the user typed.
#ifndef TESSARINE_REDUVODUVI_CLI_TREE_H_
#define TESSARINE_REDUVODUVI_CLI_TREE_H_

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reduvoduvi::cli {

inline constexpr std::string_view kRootName = "reduvoduvi";

// One declared option.
struct CommandFlagSpec {
  std::string kind;  // "string", "boolean", "integer", "uint64", "duration"
  std::string default_text;
  std::string name;   // without dashes
  std::string value;  // placeholder ("ID", "DIR"); empty for booleans
  std::string description;
};

// One node of the tree. Leaves are commands; inner nodes only group.
struct CommandNode {
  std::string name;
  std::string summary;
  std::string argument;                  // empty for every node of this tree
  std::vector<CommandFlagSpec> options;  // leaves only
  std::vector<std::string> notes;
  std::vector<std::string> examples;  // written with the raw root word
  std::vector<CommandNode> children;

  bool leaf() const { return children.empty(); }
  const CommandNode* Child(std::string_view word) const;
};

// The tree, built once on first use and never changed.
const CommandNode& Tree();

// The option groups by name (13 groups), in declaration order.
const std::map<std::string, std::vector<CommandFlagSpec>, std::less<>>&
OptionGroups();

// Where a word list leads in the tree.
struct Resolution {
  const CommandNode* node = nullptr;
  std::vector<std::string> path;  // root name first
  // Every word up to the first word beginning with "-" named a child.
  bool ok = false;
};
Resolution ResolveCommand(std::span<const std::string> words);

// The raw paths of all leaves in tree order.
std::vector<std::string> CatalogLeafPaths();

// The node of a raw path ("reduvoduvi repo add"), or nullptr.
const CommandNode* FindPath(std::string_view raw_path);

// Credential names that a repository may store as credential files.
const std::vector<std::string>& StoredCredentialNames();

// The safety class of a raw leaf path: "read", "write" or "destructive".
std::string SafetyFor(std::string_view raw_path);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_TREE_H_
