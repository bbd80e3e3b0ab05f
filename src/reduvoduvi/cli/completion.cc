/*
 * Walks the command tree into one sorted word list and wraps it in a script for zsh, bash or fish.
 * The zsh and bash scripts are written for "reduvoduvi" and renamed at the end, while fish lines
 * are built with the real program name. The completion command takes the invocation name from its
 * context and returns the script as plain text.
 */
#include "reduvoduvi/cli/completion.h"

#include <set>

#include "base/gofmt.h"
#include "base/strings.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/handlers.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/tree.h"

namespace reduvoduvi::cli {

namespace {

// Goes through the tree depth first. The set folds an option declared on many commands, such as
// --json, into one word and supplies the byte order.
void Collect(const CommandNode& n, bool root, std::set<std::string>* words) {
  if (!root) words->insert(n.name);
  for (const CommandFlagSpec& s : n.options) words->insert("--" + s.name);
  for (const CommandNode& c : n.children) Collect(c, false, words);
}

// Searching resumes behind each match in the input, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never advance.
std::string ReplaceAll(std::string s, std::string_view from,
                       std::string_view to) {
  std::string out;
  size_t i = 0;
  for (size_t pos; (pos = s.find(from, i)) != std::string::npos;
       i = pos + from.size()) {
    out.append(s, i, pos - i);
    out += to;
  }
  out.append(s, i);
  return out;
}

}  // namespace

std::vector<std::string> CatalogCompletionWords() {
  // Seeded here so that both help spellings are offered whether or not a node declares them.
  std::set<std::string> words = {"--help", "-h"};
  Collect(Tree(), true, &words);
  return {words.begin(), words.end()};
}

std::string ShellQuotedWords(std::span<const std::string> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::Quote(words[i]);
  }
  return out;
}

std::string CompletionScript(std::string_view shell,
                             std::string_view command_name) {
  std::string program(kRootName);
  // Only the first word can be completed by a shell: "tessarine backup" gives "tessarine". A blank
  // name keeps the root name.
  if (auto f = base::Fields(command_name); !f.empty()) program = f[0];
  std::vector<std::string> words = CatalogCompletionWords();
  // Under another program the tree hangs below a "backup" command, so its words are offered too.
  // They go on the end, so the list is no longer sorted and may repeat a word.
  if (program != kRootName) {
    words.emplace_back("backup");
    words.emplace_back("run");
  }
  std::string script;
  if (shell == "zsh") {
    script =
        "#compdef reduvoduvi\n_reduvoduvi() {\n  local -a words\n  words=(" +
        ShellQuotedWords(words) +
        ")\n  _describe 'reduvoduvi command or option' words\n}\ncompdef "
        "_reduvoduvi reduvoduvi\n";
  } else if (shell == "bash") {
    script =
        "_reduvoduvi() {\n  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n  "
        "COMPREPLY=( $(compgen -W " +
        base::Quote(base::Join(words, " ")) +
        " -- \"$cur\") )\n}\ncomplete -F _reduvoduvi reduvoduvi\n";
  } else if (shell == "fish") {
    for (const std::string& w : words) {
      script += "complete -c " + program + " -a " + base::Quote(w) + "\n";
    }
    // The lines already carry the program name, so the renaming below is not needed.
    return script;
  } else {
    return "";
  }
  // Renames the function as well as the command, and would also change a catalog word that
  // contained the root name.
  return ReplaceAll(std::move(script), kRootName, program);
}

base::Result<CommandResult> ExecuteCompletion(
    const base::Context& ctx, std::span<const std::string> words,
    std::ostream&) {
  if (words.size() != 1) {
    return base::Fail(UsageError(
        "completion requires exactly one shell: bash, zsh, or fish"));
  }
  std::string script = CompletionScript(words[0], Invocation(ctx).command_name);
  // A known shell yields at least the lines around the words, so an empty script can only mean an
  // unknown shell.
  if (script.empty()) {
    return base::Fail(UsageError(
        "completion requires exactly one shell: bash, zsh, or fish"));
  }
  return CommandResult::Text(std::move(script));
}

}  // namespace reduvoduvi::cli
