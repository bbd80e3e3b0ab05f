// Help for people: a command list under a prefix, the full help of one
// command, or a markdown reference of many commands.
#ifndef TESSARINE_INTERNAL_COMMAND_HELP_H_
#define TESSARINE_INTERNAL_COMMAND_HELP_H_

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/command/descriptor.h"

namespace internal::command {

// The help text, composed in memory. `path` is the requested prefix or
// command name ("" for the top level); `descriptors` are shown in the given
// order. One descriptor whose Name equals `path` gets its full help; in
// markdown every descriptor does.
std::string HelpText(std::string_view path,
                     std::span<const Descriptor> descriptors, bool markdown);

// Writes HelpText to `out` in one write; returns the write error, if any.
base::Error RenderHelp(std::ostream& out, std::string_view path,
                       std::span<const Descriptor> descriptors, bool markdown);

}  // namespace internal::command

#endif  // TESSARINE_INTERNAL_COMMAND_HELP_H_
