#include "zodoriduvi/cli/invocation.h"

#include <sstream>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

int RunWithOptions(const base::Context& ctx, std::span<const std::string> args,
                   std::ostream& out, std::ostream& err,
                   std::string_view command_name, std::string_view version) {
  base::Context with = WithOptions(
      ctx, Options{std::string(command_name), std::string(version)});
  return Run(with, args, out, err);
}

int Run(const base::Context& ctx, std::span<const std::string> args,
        std::ostream& out, std::ostream& err) {
  Request r;
  base::Error parse_err = Parse(args, &r);
  return RunParsed(ctx, args, parse_err, out, r, err);
}

namespace {

bool IsAgentCommand(const Request& r) {
  return r.command.name == "agent validate" ||
         r.command.name == "agent execute";
}

}  // namespace

base::Result<AgentCall> AgentInvocation(std::span<const std::string> args) {
  Request r;
  if (base::Error err = Parse(args, &r); err) return base::Fail(err);
  if (!IsAgentCommand(r)) {
    return base::Fail(
        CommandError("usage", "expected agent validate or execute"));
  }
  return AgentCall{r.command.name, r.value("request"), r.value("timeout")};
}

int RunAgentRequest(const base::Context& ctx, std::span<const std::string> args,
                    std::ostream& out, std::ostream& err,
                    const cmd::AgentRequest& request,
                    std::string_view command_name, std::string_view version) {
  base::Context with = WithOptions(
      ctx, Options{std::string(command_name), std::string(version)});
  Request r;
  base::Error parse_err = Parse(args, &r);
  if (!parse_err && !IsAgentCommand(r)) {
    parse_err = CommandError("usage", "expected agent validate or execute");
  }
  r.agent_input = std::make_shared<const cmd::AgentRequest>(request);
  return RunParsed(with, args, parse_err, out, r, err);
}

base::Result<CommandResult> Capabilities(const base::Context& ctx,
                                         std::span<const std::string> args,
                                         std::string_view command_name,
                                         std::string_view version) {
  base::Context with = WithOptions(
      ctx, Options{std::string(command_name), std::string(version)});
  std::vector<std::string> words = {"capabilities"};
  words.insert(words.end(), args.begin(), args.end());
  Request r;
  if (base::Error err = Parse(words, &r); err) return base::Fail(err);
  std::ostringstream discard_out;
  std::ostringstream discard_err;
  return Execute(with, discard_out, discard_err, r);
}

base::Result<cmd::Catalog> CapabilityCatalog(const base::Context& ctx,
                                             std::span<const std::string> args,
                                             std::string_view command_name,
                                             std::string_view version) {
  base::Result<CommandResult> result =
      Capabilities(ctx, args, command_name, version);
  if (!result) return base::Fail(result.error());
  base::Result<base::JsonValue> manifest = base::ParseJson(result->json);
  if (result->kind != CommandResult::Kind::kJson || !manifest ||
      manifest->kind() != base::JsonValue::Kind::kObject) {
    return base::Fail(base::NewError("invalid search capability result"));
  }
  const base::JsonValue* commands = manifest->Find("commands");
  if (commands == nullptr ||
      commands->kind() != base::JsonValue::Kind::kArray) {
    return base::Fail(base::NewError("invalid search command catalog"));
  }
  cmd::Catalog catalog;
  for (const base::JsonMember& m : manifest->members()) {
    if (m.name == "commands") continue;
    base::Result<std::string> raw = base::MarshalJson(m.value);
    if (raw) catalog.metadata[m.name] = *raw;
  }
  // The manifest lists described rows by name; the descriptors come from
  // the same tables.
  for (const base::JsonValue& row : commands->elements()) {
    const base::JsonValue* name = row.kind() == base::JsonValue::Kind::kObject
                                      ? row.Find("name")
                                      : nullptr;
    const CommandSpec* spec =
        name != nullptr && name->kind() == base::JsonValue::Kind::kString
            ? FindCommand(name->text())
            : nullptr;
    if (spec == nullptr) {
      return base::Fail(base::NewError("invalid search command catalog"));
    }
    CommandSpec described = DescribeCommand(*spec);
    const base::JsonValue* usage = row.Find("usage");
    if (usage != nullptr && usage->kind() == base::JsonValue::Kind::kString) {
      described.doc.usage = usage->text();
    }
    if (!catalog.commands) catalog.commands.emplace();
    catalog.commands->push_back(DescribeForCatalog(command_name, described));
  }
  cmd::Validation v;
  v.level = "target-preflight";
  v.checks = {"syntax", "configuration",
              "command-specific target/policy/scope/generation preflight"};
  v.execution_rechecks = true;
  v.guarantees_execution = false;
  base::Result<std::string> raw = base::MarshalJson(v);
  if (raw) catalog.metadata["validation"] = *raw;
  catalog.unified = false;
  return catalog;
}

}  // namespace zodoriduvi::cli
