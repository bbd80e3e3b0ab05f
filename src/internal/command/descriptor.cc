/*
 * Writes command descriptors as JSON and derives the unified form from the plain one. Each
 * WriteJson overload fixes its key order by the order of its calls, so moving a line changes the
 * output. A Catalog either passes its descriptors through as they are or sends each one through
 * Describe first, which copies the record and fills its gaps without touching the source. The
 * MarshalJSON members hand the object to base::MarshalJson and add nothing of their own.
 */
#include "internal/command/descriptor.h"

#include "base/json_writer.h"
#include "base/strings.h"

namespace internal::command {

void WriteJson(base::JsonWriter& w, const Option& o) {
  w.BeginObject();
  w.Field("name", o.name);
  w.FieldOmitEmpty("type", o.type);
  w.FieldOmitEmpty("valueType", o.value_type);
  w.FieldOmitEmpty("value", o.value);
  w.Field("description", o.description);
  w.FieldOmitEmpty("default", o.default_text);
  w.FieldOmitEmpty("choices", o.choices);
  w.FieldOmitEmpty("required", o.required);
  w.FieldOmitEmpty("repeatable", o.repeatable);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Example& e) {
  w.BeginObject();
  w.Field("description", e.description);
  w.Field("argv", e.argv);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Validation& v) {
  w.BeginObject();
  w.Field("level", v.level);
  w.Field("checks", v.checks);
  w.Field("executionRechecks", v.execution_rechecks);
  w.Field("guaranteesExecution", v.guarantees_execution);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Descriptor& d) {
  // Keys are written in ascending byte order by hand; the two forms share
  // the keys up to "options".
  const bool backup = d.domain == "backup";
  w.BeginObject();
  w.FieldOmitEmpty("argument", d.argument);
  w.Field("domain", d.domain);
  // One key, two shapes: plain text lines for backup, description and argv objects otherwise.
  if (backup) {
    w.FieldOmitEmpty("examples", d.text_examples);
  } else {
    w.FieldOmitEmpty("examples", d.examples);
  }
  w.Field("name", d.name);
  w.FieldOmitEmpty("notes", d.notes);
  if (backup) {
    // In the backup form "options" holds the full records. The other form puts the records under
    // "optionDetails" and only the names under "options"; 'D' sorts before 's', hence that order.
    w.Field("options", d.options);
  } else {
    w.Field("optionDetails", d.options);
    w.Field("options", d.option_names);
  }
  w.Field("path", d.path);
  if (backup) {
    // Here the placeholder text itself is written, while the other form reports only whether there
    // is one.
    w.FieldOmitEmpty("positional", d.positional);
    w.Field("safety", d.safety);
  } else {
    w.Field("positional", !d.positional.empty());
  }
  w.Field("summary", d.summary);
  w.FieldOmitEmpty("usage", d.usage);
  w.Field("validation", d.validation);
  if (!backup) {
    w.Field("writesConfig", d.writes_config);
    w.Field("writesIndex", d.writes_index);
    w.Field("writesSnapshot", d.writes_snapshot);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const UnifiedOption& o) {
  w.BeginObject();
  w.Field("name", o.name);
  w.Field("type", o.type);
  w.Field("value", o.value);
  w.Field("description", o.description);
  w.Field("default", o.default_text);
  w.Field("choices", o.choices);  // [] when none
  w.Field("required", o.required);
  w.Field("repeatable", o.repeatable);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const UnifiedDescriptor& d) {
  w.BeginObject();
  w.Field("name", d.name);
  w.Field("path", d.path);
  w.Field("domain", d.domain);
  w.Field("summary", d.summary);
  w.Field("usage", d.usage);
  w.Field("argument", d.argument);
  w.Field("positional", d.positional);
  w.Field("safety", d.safety);
  w.Field("options", d.options);
  w.Field("examples", d.examples);
  w.Field("notes", d.notes);
  w.Field("writesIndex", d.writes_index);
  w.Field("writesConfig", d.writes_config);
  w.Field("writesSnapshot", d.writes_snapshot);
  w.Field("effects", d.effects);
  w.Field("validation", d.validation);
  if (d.result_schema) {
    // RawJSON is an alias of std::string, so Field would take the schema for text. Key plus Raw
    // inserts it as JSON.
    w.Key("resultSchema");
    w.Raw(*d.result_schema);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Catalog& c) {
  // An absent list becomes [] in the unified form but null in the descriptor form, where the
  // optional itself is written.
  auto write_commands = [&] {
    w.Key("commands");
    if (c.unified) {
      w.BeginArray();
      if (c.commands) {
        for (const auto& d : *c.commands) w.Value(Describe(d));
      }
      w.EndArray();
    } else {
      w.Value(c.commands);
    }
  };
  w.BeginObject();
  bool wrote_commands = false;
  for (const auto& [key, value] : c.metadata) {
    // Skipping this entry keeps the object from holding two "commands" keys.
    if (key == "commands") continue;
    // The map iterates in ascending order, so the list goes in just before the first larger key.
    // With "errorCodes" and "exitCodes" it comes first; a key such as "build" would precede it.
    if (!wrote_commands && key > "commands") {
      write_commands();
      wrote_commands = true;
    }
    w.Key(key);
    w.Raw(value);
  }
  // Reached with the list unwritten when metadata is empty or all its keys sort below "commands".
  if (!wrote_commands) write_commands();
  w.EndObject();
}

base::Result<std::string> Descriptor::MarshalJSON() const {
  return base::MarshalJson(*this);
}
base::Result<std::string> UnifiedDescriptor::MarshalJSON() const {
  return base::MarshalJson(*this);
}
base::Result<std::string> Catalog::MarshalJSON() const {
  return base::MarshalJson(*this);
}

// The result refers into d, or to a shared empty list, so it must not outlive d.
const std::vector<Option>& OptionsOf(const Descriptor& d) {
  static const std::vector<Option> kNone;
  return d.options ? *d.options : kNone;
}

std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> out;
  for (auto f : base::Fields(name)) out.emplace_back(f);
  return out;
}

UnifiedDescriptor Describe(const Descriptor& d) {
  UnifiedDescriptor u;
  u.name = d.name;
  u.path = d.path;
  u.domain = d.domain;
  u.summary = d.summary;
  u.usage = d.usage;
  u.argument = d.argument;
  u.positional = !d.positional.empty();
  u.safety = d.safety;
  u.writes_index = d.writes_index;
  u.writes_config = d.writes_config;
  u.writes_snapshot = d.writes_snapshot;
  u.validation = d.validation;
  u.result_schema = d.result_schema;
  u.examples = d.examples;
  u.notes = d.notes;

  u.effects = {{"writesSourceFiles", false},
               {"writesIndex", d.writes_index},
               {"writesConfig", d.writes_config},
               {"writesSnapshot", d.writes_snapshot}};
  // Assignment lets an explicit effect replace a default or add a new name. The writes_* members
  // and the derived safety below still follow the flags of d, not this map.
  for (const auto& [k, v] : d.effects) u.effects[k] = v;

  if (u.usage.empty()) u.usage = d.path + " [options]";
  if (u.safety.empty()) {
    // Derivation yields just "write" or "read"; a destructive command has to say so itself.
    u.safety = (d.writes_index || d.writes_snapshot || d.writes_config)
                   ? "write"
                   : "read";
  }
  for (const auto& o : OptionsOf(d)) {
    UnifiedOption uo;
    uo.name = o.name;
    // value_type wins over type: "integer" with "size" gives "size", and then the placeholder
    // "SIZE" if value is empty.
    uo.type = !o.value_type.empty() ? o.value_type
              : !o.type.empty()     ? o.type
                                    : "string";
    uo.value = o.value;
    // A boolean option keeps an empty placeholder.
    if (uo.value.empty() && uo.type != "boolean") {
      uo.value = base::ToUpper(uo.type);
    }
    uo.description = o.description;
    uo.default_text = o.default_text;
    uo.choices = o.choices;
    uo.required = o.required;
    uo.repeatable = o.repeatable;
    u.options.push_back(std::move(uo));
  }
  // With no structured examples, "demo remove" gets the argv {"demo", "remove", "--help"}.
  if (u.examples.empty()) {
    Example ex;
    ex.description = "Inspect options before choosing parameters and targets";
    ex.argv = NameWords(d.name);
    ex.argv.emplace_back("--help");
    u.examples.push_back(std::move(ex));
  }
  return u;
}

std::string FindOptionName(std::string_view message) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // Adding to i rather than subtracting from size() avoids unsigned wrap-around on messages
  // shorter than three characters.
  for (size_t i = 0; i + 2 < message.size(); ++i) {
    if (message[i] != '-' || message[i + 1] != '-' || !lower(message[i + 2])) {
      continue;
    }
    // The first three characters are already checked. The scan stops at the first other character,
    // so "--json=yes" gives "--json", and "---limit" matches from its second dash as "--limit".
    size_t end = i + 3;
    while (end < message.size() &&
           (lower(message[end]) ||
            (message[end] >= '0' && message[end] <= '9') ||
            message[end] == '-')) {
      ++end;
    }
    return std::string(message.substr(i, end - i));
  }
  return {};
}

}  // namespace internal::command
