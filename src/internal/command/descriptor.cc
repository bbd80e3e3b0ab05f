#include "internal/command/descriptor.h"

#include "base/json_writer.h"
#include "base/strings.h"
#include "internal/command/jsonutil.h"

namespace internal::command {

void WriteJson(base::JsonWriter& w, const Option& o) {
  w.BeginObject();
  w.Field("name", o.Name);
  w.FieldOmitEmpty("type", o.Type);
  w.FieldOmitEmpty("valueType", o.ValueType);
  w.FieldOmitEmpty("value", o.Value);
  w.Field("description", o.Description);
  w.FieldOmitEmpty("default", o.Default);
  w.FieldOmitEmpty("choices", o.Choices);
  w.FieldOmitEmpty("required", o.Required);
  w.FieldOmitEmpty("repeatable", o.Repeatable);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Example& e) {
  w.BeginObject();
  w.Field("description", e.Description);
  w.Key("argv");
  WriteNullableList(w, e.Argv);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Validation& v) {
  w.BeginObject();
  w.Field("level", v.Level);
  w.Key("checks");
  WriteNullableList(w, v.Checks);
  w.Field("executionRechecks", v.ExecutionRechecks);
  w.Field("guaranteesExecution", v.GuaranteesExecution);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Descriptor& d) {
  // Keys are written in ascending byte order by hand; the two forms share
  // the keys up to "options".
  const bool backup = d.Domain == "backup";
  w.BeginObject();
  w.FieldOmitEmpty("argument", d.Argument);
  w.Field("domain", d.Domain);
  if (backup) {
    w.FieldOmitEmpty("examples", d.TextExamples);
  } else {
    w.FieldOmitEmpty("examples", d.Examples);
  }
  w.Field("name", d.Name);
  w.FieldOmitEmpty("notes", d.Notes);
  if (backup) {
    w.Key("options");
    WriteNullableList(w, d.Options);
  } else {
    w.Key("optionDetails");
    WriteNullableList(w, d.Options);
    w.Key("options");
    WriteNullableList(w, d.OptionNames);
  }
  w.Field("path", d.Path);
  if (backup) {
    w.FieldOmitEmpty("positional", d.Positional);
    w.Field("safety", d.Safety);
  } else {
    w.Field("positional", !d.Positional.empty());
  }
  w.Field("summary", d.Summary);
  w.FieldOmitEmpty("usage", d.Usage);
  w.Field("validation", d.Validation);
  if (!backup) {
    w.Field("writesConfig", d.WritesConfig);
    w.Field("writesIndex", d.WritesIndex);
    w.Field("writesSnapshot", d.WritesSnapshot);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const UnifiedOption& o) {
  w.BeginObject();
  w.Field("name", o.Name);
  w.Field("type", o.Type);
  w.Field("value", o.Value);
  w.Field("description", o.Description);
  w.Field("default", o.Default);
  w.Field("choices", o.Choices);  // [] when none
  w.Field("required", o.Required);
  w.Field("repeatable", o.Repeatable);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const UnifiedDescriptor& d) {
  w.BeginObject();
  w.Field("name", d.Name);
  w.Field("path", d.Path);
  w.Field("domain", d.Domain);
  w.Field("summary", d.Summary);
  w.Field("usage", d.Usage);
  w.Field("argument", d.Argument);
  w.Field("positional", d.Positional);
  w.Field("safety", d.Safety);
  w.Field("options", d.Options);
  w.Field("examples", d.Examples);
  w.Field("notes", d.Notes);
  w.Field("writesIndex", d.WritesIndex);
  w.Field("writesConfig", d.WritesConfig);
  w.Field("writesSnapshot", d.WritesSnapshot);
  w.Field("effects", d.Effects);
  w.Field("validation", d.Validation);
  if (d.ResultSchema) {
    w.Key("resultSchema");
    w.Raw(*d.ResultSchema);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Catalog& c) {
  auto write_commands = [&] {
    w.Key("commands");
    if (c.Unified) {
      w.BeginArray();
      for (const auto& d : c.Commands) w.Value(Describe(d));
      w.EndArray();
    } else {
      WriteNullableList(w, c.Commands);
    }
  };
  w.BeginObject();
  bool wrote_commands = false;
  for (const auto& [key, value] : c.Metadata) {
    if (key == "commands") continue;
    if (!wrote_commands && key > "commands") {
      write_commands();
      wrote_commands = true;
    }
    w.Key(key);
    w.Raw(value);
  }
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

std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> out;
  for (auto f : base::Fields(name)) out.emplace_back(f);
  return out;
}

UnifiedDescriptor Describe(const Descriptor& d) {
  UnifiedDescriptor u;
  u.Name = d.Name;
  u.Path = d.Path;
  u.Domain = d.Domain;
  u.Summary = d.Summary;
  u.Usage = d.Usage;
  u.Argument = d.Argument;
  u.Positional = !d.Positional.empty();
  u.Safety = d.Safety;
  u.WritesIndex = d.WritesIndex;
  u.WritesConfig = d.WritesConfig;
  u.WritesSnapshot = d.WritesSnapshot;
  u.Validation = d.Validation;
  u.ResultSchema = d.ResultSchema;
  u.Examples = d.Examples;
  u.Notes = d.Notes;

  u.Effects = {{"writesSourceFiles", false},
               {"writesIndex", d.WritesIndex},
               {"writesConfig", d.WritesConfig},
               {"writesSnapshot", d.WritesSnapshot}};
  for (const auto& [k, v] : d.Effects) u.Effects[k] = v;

  if (u.Usage.empty()) u.Usage = d.Path + " [options]";
  if (u.Safety.empty()) {
    u.Safety = (d.WritesIndex || d.WritesSnapshot || d.WritesConfig) ? "write"
                                                                     : "read";
  }
  u.Options.reserve(d.Options.size());
  for (const auto& o : d.Options) {
    UnifiedOption uo;
    uo.Name = o.Name;
    uo.Type = !o.ValueType.empty() ? o.ValueType
              : !o.Type.empty()    ? o.Type
                                   : "string";
    uo.Value = o.Value;
    if (uo.Value.empty() && uo.Type != "boolean") {
      uo.Value = base::ToUpper(uo.Type);
    }
    uo.Description = o.Description;
    uo.Default = o.Default;
    uo.Choices = o.Choices;
    uo.Required = o.Required;
    uo.Repeatable = o.Repeatable;
    u.Options.push_back(std::move(uo));
  }
  if (u.Examples.empty()) {
    Example ex;
    ex.Description = "Inspect options before choosing parameters and targets";
    ex.Argv = NameWords(d.Name);
    ex.Argv.emplace_back("--help");
    u.Examples.push_back(std::move(ex));
  }
  return u;
}

std::string FindOptionName(std::string_view message) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  for (size_t i = 0; i + 2 < message.size(); ++i) {
    if (message[i] != '-' || message[i + 1] != '-' || !lower(message[i + 2])) {
      continue;
    }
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
