/*
 * Builds shell completion scripts from the command descriptors. Completion checks the arguments,
 * gathers the candidates with CompletionWords and has CompletionScript quote them into a script,
 * which is printed as it is or wrapped as a JSON string. Quoting depends on the shell: bash and
 * zsh share one quoted list, while fish gets a line per word and escapes of its own.
 */
#include "tessarine/cli/completion.h"

#include <algorithm>
#include <set>

#include "base/json_writer.h"
#include "internal/command/exitcodes.h"
#include "internal/command/output.h"
#include "tessarine/cli/help.h"
#include "zodoriduvi/cli/help.h"

namespace tessarine::cli {

namespace cmd = internal::command;

namespace {

// POSIX single quotes: nothing inside is expanded; a quote is written as
// '\'' (close, escaped quote, reopen).
std::string ShellQuote(std::string_view w) {
  // For example, it's becomes 'it'\''s', which the shell reads as three adjoining pieces of one
  // word.
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// fish single quotes: only \' and \\ are escapes inside them.
std::string FishQuote(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    // A backslash has to be doubled here, unlike in the POSIX form, where it stands for itself
    // between single quotes.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::vector<std::string> CompletionWords(
    std::span<const cmd::Descriptor> commands) {
  // The set sorts the words and drops repeats, so the script does not depend on the order of the
  // descriptors.
  std::set<std::string> words = {"--help", "-h", "completion", "run"};
  for (const cmd::Descriptor& d : commands) {
    for (const std::string& w : cmd::NameWords(d.name)) words.insert(w);
    // An option may be listed both by bare name and with details; both are added and the set
    // merges them.
    if (d.option_names) {
      for (const std::string& n : *d.option_names) words.insert("--" + n);
    }
    for (const cmd::Option& o : cmd::OptionsOf(d)) words.insert("--" + o.name);
  }
  for (const cmd::Option& o : zodoriduvi::cli::GlobalOptionDetails()) {
    words.insert("--" + o.name);
  }
  return {words.begin(), words.end()};
}

std::string CompletionScript(std::string_view shell,
                             std::span<const std::string> words) {
  std::string list;
  for (const std::string& w : words) {
    if (!list.empty()) list += ' ';
    list += ShellQuote(w);
  }
  if (shell == "bash") {
    // The candidates are matched by prefix in the function itself:
    // `compgen -W` would expand every word of its list once more.
    return "_tessarine() {\n"
           "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
           "  local words=(" +
           list +
           ")\n"
           "  local w\n"
           "  COMPREPLY=()\n"
           "  for w in \"${words[@]}\"; do\n"
           "    [[ \"$w\" == \"$cur\"* ]] && COMPREPLY+=(\"$w\")\n"
           "  done\n"
           "}\n"
           "complete -F _tessarine tessarine\n";
  }
  if (shell == "zsh") {
    return "#compdef tessarine\n"
           "_tessarine() {\n"
           "  local -a words\n"
           "  words=(" +
           list +
           ")\n"
           "  _describe 'tessarine command or option' words\n"
           "}\n"
           "compdef _tessarine tessarine\n";
  }
  // Anything other than bash and zsh ends up here, so the caller has to check the shell name
  // first. The word --help gives the line: complete -c tessarine -a '--help'.
  std::string script;
  for (const std::string& w : words) {
    script += "complete -c tessarine -a " + FishQuote(w) + "\n";
  }
  return script;
}

int Completion(const base::Context& ctx, std::span<const std::string> args,
               std::ostream& out, std::ostream& err,
               const Invocation& invocation) {
  (void)err;
  // Once seen, --json stays on: a later "--json=false" is dropped without switching it off.
  bool json = false;
  std::vector<std::string> shells;
  for (const std::string& a : args) {
    if (a == "--json" || a == "--json=true") {
      json = true;
    } else if (a != "--json=false") {
      shells.push_back(a);
    }
  }
  // Unknown options were collected as shells too, so "bash --foo" makes two entries and is refused
  // here.
  if (shells.size() != 1 ||
      (shells[0] != "bash" && shells[0] != "zsh" && shells[0] != "fish")) {
    return Failure(ctx, "tessarine completion", "usage",
                   "completion requires bash, zsh, or fish; use tessarine "
                   "completion bash",
                   cmd::kExitUsage, json);
  }
  const std::vector<cmd::Descriptor> commands = OfflineCommands(invocation);
  const std::string script =
      CompletionScript(shells[0], CompletionWords(commands));
  if (json) {
    base::Result<std::string> text = base::MarshalJson(script);
    if (!text) return cmd::kExitIOError;
    return cmd::WriteSuccess(out, "tessarine completion " + shells[0], *text);
  }
  out << script;
  out.flush();
  // The flush comes before the test so that a failed write, such as to a full disk, reaches the
  // exit code.
  return out ? 0 : cmd::kExitIOError;
}

}  // namespace tessarine::cli
