// `tessarine completion bash|zsh|fish`: a completion script that offers
// every command word and option name of the whole program at every position.
#ifndef TESSARINE_TESSARINE_CLI_COMPLETION_H_
#define TESSARINE_TESSARINE_CLI_COMPLETION_H_

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "internal/command/descriptor.h"
#include "tessarine/cli/routes.h"

namespace tessarine::cli {

// The candidate words: fixed words, every word of every command name,
// every option name with its dashes; sorted, without duplicates.
std::vector<std::string> CompletionWords(
    std::span<const internal::command::Descriptor> commands);

// The script for "bash", "zsh" or "fish". Every word is quoted so that the
// shell expands nothing inside it.
std::string CompletionScript(std::string_view shell,
                             std::span<const std::string> words);

// Runs `completion` over the words after "completion"; returns the exit
// code.
int Completion(const base::Context& ctx, std::span<const std::string> args,
               std::ostream& out, std::ostream& err,
               const Invocation& invocation);

}  // namespace tessarine::cli

#endif  // TESSARINE_TESSARINE_CLI_COMPLETION_H_
