/*
 * Keeps the invocation names and the preflight flag in a base::Context and rewrites the tree's raw
 * command names to match the user's own command. WithInvocation and WithPreflight return child
 * contexts, and the readers fall back to defaults when a value is absent. The context versions
 * look up the command name and hand it to DisplayCommandAs or CommandTextAs, which hold the rules.
 * Under the root name texts pass through unchanged, and DisplayArgs only puts the root word in
 * front.
 */
#include "reduvoduvi/cli/invocation.h"

#include <memory>
#include <utility>

#include "base/strings.h"
#include "reduvoduvi/cli/tree.h"

namespace reduvoduvi::cli {

namespace {

const base::ContextKey<Options> kInvocationKey;
const base::ContextKey<bool> kPreflightKey;

std::string_view NameOrRoot(std::string_view name) {
  return name.empty() ? kRootName : name;
}

}  // namespace

base::Context WithInvocation(const base::Context& ctx, Options o) {
  if (o.command_name.empty()) o.command_name = std::string(kRootName);
  return ctx.WithValue(kInvocationKey,
                       std::make_shared<const Options>(std::move(o)));
}

Options Invocation(const base::Context& ctx) {
  // The stored Options is const, so the caller gets a copy and cannot alter the names of the
  // scope.
  if (auto o = ctx.Value(kInvocationKey)) return *o;
  Options o;
  o.command_name = std::string(kRootName);
  return o;
}

base::Context WithPreflight(const base::Context& ctx) {
  return ctx.WithValue(kPreflightKey, std::make_shared<const bool>(true));
}

bool PreflightOnly(const base::Context& ctx) {
  auto v = ctx.Value(kPreflightKey);
  return v && *v;
}

std::string DisplayCommandAs(std::string_view command_name,
                             std::string_view raw) {
  command_name = NameOrRoot(command_name);
  if (command_name == kRootName) return std::string(raw);
  if (raw == kRootName) return std::string(command_name);
  std::string_view rest = raw;
  // The prefix is 11 characters, the root word and its space. "reduvoduvi backup run" is then left
  // as "backup run" and must lose "backup" too, or "tessarine backup" would show that word twice.
  if (rest.starts_with("reduvoduvi ")) rest.remove_prefix(11);
  if (rest == "backup run") rest = "run";
  return std::string(command_name) + " " + std::string(rest);
}

std::string CommandTextAs(std::string_view command_name,
                          std::string_view text) {
  command_name = NameOrRoot(command_name);
  if (command_name == kRootName) return std::string(text);
  static constexpr std::string_view kRun = "reduvoduvi backup run";
  static constexpr std::string_view kRoot = "reduvoduvi ";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    // The longer phrase has to be tried first: kRoot matches its start as well and would give
    // "tessarine backup backup run".
    if (rest.starts_with(kRun)) {
      out += command_name;
      out += " run";
      i += kRun.size();
    } else if (rest.starts_with(kRoot)) {
      out += command_name;
      out += ' ';
      i += kRoot.size();
    } else {
      // A "reduvoduvi" with no space after it matches neither phrase and is copied byte by byte.
      out += text[i++];
    }
  }
  return out;
}

std::string DisplayCommand(const base::Context& ctx, std::string_view raw) {
  return DisplayCommandAs(Invocation(ctx).command_name, raw);
}

std::string CommandText(const base::Context& ctx, std::string_view text) {
  return CommandTextAs(Invocation(ctx).command_name, text);
}

std::vector<std::string> DisplayPaths(const base::Context& ctx) {
  std::vector<std::string> out;
  for (const std::string& p : CatalogLeafPaths()) {
    out.push_back(DisplayCommand(ctx, p));
  }
  return out;
}

std::vector<std::string> DisplayArgs(const base::Context& ctx,
                                     std::span<const std::string> args) {
  const std::string name = Invocation(ctx).command_name;
  std::vector<std::string> out;
  if (name == kRootName) {
    out.emplace_back(kRootName);
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  for (std::string_view w : base::Fields(name)) out.emplace_back(w);
  // Under "tessarine backup", {"backup", "run", "x"} becomes {"tessarine", "backup", "run", "x"};
  // without the skip "backup" would stand there twice.
  size_t skip =
      args.size() >= 2 && args[0] == "backup" && args[1] == "run" ? 1 : 0;
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(skip),
             args.end());
  return out;
}

}  // namespace reduvoduvi::cli
