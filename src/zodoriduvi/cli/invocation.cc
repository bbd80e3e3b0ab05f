/*
 * Turns the words of a command line into a parsed request and hands it to the run loop, or returns
 * its result as a value. The functions that return an exit code pass even a parse failure on to
 * RunParsed, which writes the outcome; those that return a Result give the failure back to the
 * caller and write nothing. A caller's command name and version travel in the context, so they are
 * attached before the request runs. The catalogue is built from the text of the capabilities
 * manifest: its rows are laid over the built-in command table.
 */
#include "zodoriduvi/cli/invocation.h"

#include <sstream>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

// The name and version are copied into strings, so the context does not depend on the caller's
// views.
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
  // The error is not returned here. RunParsed receives it together with whatever part of the
  // request was filled in, so a bad line is reported through the same path as a good one.
  base::Error parse_err = Parse(args, &r);
  return RunParsed(ctx, args, parse_err, out, r, err);
}

namespace {

// A missing member and one of another kind both give "", so callers cannot tell them apart from an
// empty string.
std::string TextOf(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.Find(key);
  return m != nullptr && m->kind() == base::JsonValue::Kind::kString
             ? m->text()
             : std::string();
}

// Only a literal true counts; a missing member or a string such as "true" gives false.
bool BoolOf(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.Find(key);
  return m != nullptr && m->kind() == base::JsonValue::Kind::kBool &&
         m->boolean();
}

// Elements that are not strings are dropped, so the result can be shorter than the array; the
// order is kept.
std::vector<std::string> TextsOf(const base::JsonValue& v,
                                 std::string_view key) {
  std::vector<std::string> out;
  const base::JsonValue* m = v.Find(key);
  if (m == nullptr || m->kind() != base::JsonValue::Kind::kArray) return out;
  for (const base::JsonValue& e : m->elements()) {
    if (e.kind() == base::JsonValue::Kind::kString) out.push_back(e.text());
  }
  return out;
}

// A described row of a manifest as the manifest wrote it: an owner
// manifest shortens options, examples and notes, and the catalogue must
// show the same.
CommandSpec RowFromManifest(const CommandSpec& table_row,
                            const base::JsonValue& row) {
  // Starting from the table row keeps the fields that are not assigned below. Those that are
  // assigned take the manifest's value even if it is missing there: a row without "summary" ends
  // up with an empty summary, not the table's.
  CommandSpec c = table_row;
  c.doc.summary = TextOf(row, "summary");
  c.doc.usage = TextOf(row, "usage");
  c.doc.argument = TextOf(row, "argument");
  c.doc.notes = TextsOf(row, "notes");
  c.options = TextsOf(row, "options");
  c.positional = BoolOf(row, "positional");
  c.writes_index = BoolOf(row, "writesIndex");
  c.writes_config = BoolOf(row, "writesConfig");
  c.writes_snapshot = BoolOf(row, "writesSnapshot");
  // Cleared even when the manifest has no examples, so that the table's own do not show through.
  // The option details below follow the same rule.
  c.doc.examples.clear();
  if (const base::JsonValue* ex = row.Find("examples");
      ex != nullptr && ex->kind() == base::JsonValue::Kind::kArray) {
    for (const base::JsonValue& e : ex->elements()) {
      c.doc.examples.push_back({TextOf(e, "description"), TextsOf(e, "argv")});
    }
  }
  c.doc.option_details.clear();
  if (const base::JsonValue* od = row.Find("optionDetails");
      od != nullptr && od->kind() == base::JsonValue::Kind::kArray) {
    for (const base::JsonValue& d : od->elements()) {
      OptionHelp h;
      h.name = TextOf(d, "name");
      h.value = TextOf(d, "value");
      h.description = TextOf(d, "description");
      h.default_text = TextOf(d, "default");
      h.choices = TextsOf(d, "choices");
      h.required = BoolOf(d, "required");
      h.repeatable = BoolOf(d, "repeatable");
      c.doc.option_details.push_back(std::move(h));
    }
  }
  return c;
}

bool IsAgentCommand(const Request& r) {
  return r.command.name == "agent validate" ||
         r.command.name == "agent execute";
}

}  // namespace

// Parses without running anything. The request and timeout are returned as typed, so checking them
// is left to the caller.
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
  // The command is checked only after a clean parse, so a parse error is reported in preference to
  // this one. A wrong command is then treated like a parse error, which lets RunParsed write it.
  if (!parse_err && !IsAgentCommand(r)) {
    parse_err = CommandError("usage", "expected agent validate or execute");
  }
  // The request is copied into shared, constant storage, so it does not depend on the lifetime of
  // the caller's object.
  r.agent_input = std::make_shared<const cmd::AgentRequest>(request);
  return RunParsed(with, args, parse_err, out, r, err);
}

base::Result<CommandResult> Capabilities(const base::Context& ctx,
                                         std::span<const std::string> args,
                                         std::string_view command_name,
                                         std::string_view version) {
  base::Context with = WithOptions(
      ctx, Options{std::string(command_name), std::string(version)});
  // The caller passes only the words after the command, so the command word is put in front before
  // parsing.
  std::vector<std::string> words = {"capabilities"};
  words.insert(words.end(), args.begin(), args.end());
  Request r;
  if (base::Error err = Parse(words, &r); err) return base::Fail(err);
  // Execute needs two streams, but the answer comes back as its return value; whatever is written
  // to them is thrown away.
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
  // A result of another kind is refused even if its text happens to parse.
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
    // The rows are converted separately below; each other member is stored as its own JSON text,
    // and one that cannot be encoded is left out.
    if (m.name == "commands") continue;
    base::Result<std::string> raw = base::MarshalJson(m.value);
    if (raw) catalog.metadata[m.name] = *raw;
  }
  // The descriptors are the manifest's described rows, so that an owner
  // manifest's shortened rows reach the catalogue as they are.
  for (const base::JsonValue& row : commands->elements()) {
    // A row that is not an object, has no name or has a name of another kind leaves a null
    // pointer, and so ends in the same error as an unknown command.
    const base::JsonValue* name = row.kind() == base::JsonValue::Kind::kObject
                                      ? row.Find("name")
                                      : nullptr;
    const CommandSpec* spec =
        name != nullptr && name->kind() == base::JsonValue::Kind::kString
            ? FindCommand(name->text())
            : nullptr;
    // One unknown command fails the whole catalogue, so a caller does not get a list with rows
    // silently missing.
    if (spec == nullptr) {
      return base::Fail(base::NewError("invalid search command catalog"));
    }
    CommandSpec described = RowFromManifest(*spec, row);
    // The list is created with the first row, so an empty "commands" array leaves it unset rather
    // than empty.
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
  // Stored after the manifest's members, so this entry replaces a "validation" member copied from
  // there.
  if (raw) catalog.metadata["validation"] = *raw;
  catalog.unified = false;
  return catalog;
}

}  // namespace zodoriduvi::cli
