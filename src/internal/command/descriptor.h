// Command descriptors: how every command tree describes its commands to
// help, completion, the capabilities document and agent manifests.
//
// The records are plain values owned by whoever builds them; nothing here
// changes a descriptor it is given. List members have no separate "absent"
// state: an empty list is written the way an absent one is (null in the
// descriptor form), and the unified form always writes empty lists as [].
#ifndef TESSARINE_INTERNAL_COMMAND_DESCRIPTOR_H_
#define TESSARINE_INTERNAL_COMMAND_DESCRIPTOR_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class JsonWriter;
}

namespace internal::command {

// One JSON value as compact text ("{\"a\":1}", "null", "[1,2]"). Written
// re-compacted, with "<", ">" and "&" escaped inside strings.
using RawJSON = std::string;

// One command-line option.
struct Option {
  std::string Name;       // without the leading "--"
  std::string Type;       // "boolean", "integer", "size", "duration", "string"
  std::string ValueType;  // shown apart from Type where set
  std::string Value;      // value placeholder, e.g. "SIZE"
  std::string Description;
  std::string Default;
  std::vector<std::string> Choices;
  bool Required = false;
  bool Repeatable = false;
  bool operator==(const Option&) const = default;
};

// One example invocation: argv without the program name.
struct Example {
  std::string Description;
  std::vector<std::string> Argv;

  bool operator==(const Example&) const = default;
};

// What validating a request for a command checks.
struct Validation {
  std::string Level;  // "arguments", "target-preflight", "per-command", ...
  std::vector<std::string> Checks;
  bool ExecutionRechecks = false;
  bool GuaranteesExecution = false;

  bool operator==(const Validation&) const = default;
};

// One command of a tree.
struct Descriptor {
  std::string Name;  // command words after the program name: "backup gc mark"
  std::string
      Path;  // shown to people, program first: "tessarine backup gc mark"
  std::string Domain;  // "backup" selects the backup JSON form
  std::string Summary;
  std::string Usage;       // derived by Describe when empty
  std::string Argument;    // description of the positional argument
  std::string Positional;  // placeholder of the positional argument, or empty
  std::string Safety;      // "read", "write", "destructive"; derived when empty
  std::vector<std::string> OptionNames;  // without dashes
  std::vector<Option> Options;
  std::vector<Example> Examples;
  std::vector<std::string> TextExamples;  // the backup tree's plain lines
  std::vector<std::string> Notes;
  bool WritesIndex = false;
  bool WritesConfig = false;
  bool WritesSnapshot = false;
  std::optional<RawJSON> ResultSchema;
  std::map<std::string, bool> Effects;
  ::internal::command::Validation Validation;
  base::Result<std::string> MarshalJSON() const;
};

// An option in the unified form; every key always written.
struct UnifiedOption {
  std::string Name;
  std::string Type;
  std::string Value;
  std::string Description;
  std::string Default;
  std::vector<std::string> Choices;
  bool Required = false;
  bool Repeatable = false;

  bool operator==(const UnifiedOption&) const = default;
};

// A command in the unified form of the merged catalogue.
struct UnifiedDescriptor {
  std::string Name;
  std::string Path;
  std::string Domain;
  std::string Summary;
  std::string Usage;
  std::string Argument;
  bool Positional = false;
  std::string Safety;
  std::vector<UnifiedOption> Options;
  std::vector<Example> Examples;
  std::vector<std::string> Notes;
  bool WritesIndex = false;
  bool WritesConfig = false;
  bool WritesSnapshot = false;
  std::map<std::string, bool> Effects;
  ::internal::command::Validation Validation;
  std::optional<RawJSON> ResultSchema;

  base::Result<std::string> MarshalJSON() const;
};

// The unified form of one descriptor (derived usage, safety, effects, option
// types and placeholders, and a default example when there is none).
UnifiedDescriptor Describe(const Descriptor& d);

// A list of descriptors with document-level metadata, written as one JSON
// object whose "commands" member holds the descriptors.
struct Catalog {
  std::vector<Descriptor> Commands;
  bool Unified = false;
  std::map<std::string, RawJSON> Metadata;  // a "commands" entry is ignored

  base::Result<std::string> MarshalJSON() const;
};

// JSON forms (found by base::JsonWriter::Value through argument-dependent
// lookup). Option: {"name","type"?,"valueType"?,"value"?,"description",
// "default"?,"choices"?,"required"?,"repeatable"?}. Example:
// {"description","argv"}. Validation: {"level","checks","executionRechecks",
// "guaranteesExecution"}. Descriptor: the descriptor form, keys in ascending
// byte order, never with effects or the result schema. UnifiedOption and
// UnifiedDescriptor: every key in declared order ("resultSchema" omitted when
// absent). Catalog: the metadata plus "commands", keys ascending.
void WriteJson(base::JsonWriter& w, const Option& o);
void WriteJson(base::JsonWriter& w, const Example& e);
void WriteJson(base::JsonWriter& w, const Validation& v);
void WriteJson(base::JsonWriter& w, const Descriptor& d);
void WriteJson(base::JsonWriter& w, const UnifiedOption& o);
void WriteJson(base::JsonWriter& w, const UnifiedDescriptor& d);
void WriteJson(base::JsonWriter& w, const Catalog& c);

// The pattern of an option name inside a message ("--limit"): the leftmost
// match of --[a-z][a-z0-9-]*, or empty when there is none.
std::string FindOptionName(std::string_view message);

// The command words of a name: split on white space.
std::vector<std::string> NameWords(std::string_view name);

}  // namespace internal::command

#endif  // TESSARINE_INTERNAL_COMMAND_DESCRIPTOR_H_
