// Shell completion for the backup tree: one flat word list drawn from the
// whole tree, offered everywhere on the command line.
#ifndef TESSARINE_REDUVODUVI_CLI_COMPLETION_H_
#define TESSARINE_REDUVODUVI_CLI_COMPLETION_H_

#include <span>
#include <string>
#include <vector>

namespace reduvoduvi::cli {

// Every node name but the root's, "--" and every declared option name,
// "--help" and "-h"; distinct, in byte order.
std::vector<std::string> CatalogCompletionWords();

// The words each in %q form, joined by single blanks.
std::string ShellQuotedWords(std::span<const std::string> words);

// The script for "bash", "zsh" or "fish" under `command_name` (its first
// word is the program name); empty for another shell.
std::string CompletionScript(std::string_view shell,
                             std::string_view command_name);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_COMPLETION_H_
