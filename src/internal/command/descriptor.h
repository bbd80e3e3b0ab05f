// Command descriptors: how every command tree describes its commands to
// help, completion, the capabilities document and agent manifests.
//
// The records are plain values owned by whoever builds them; nothing here
// changes a descriptor it is given. A list member that the JSON forms write
// as null when absent is a std::optional: nullopt is absent (null), an empty
// list is present ([]); assign std::vector<T>{} for a present empty list,
// since `= {}` makes the member absent. Plain vectors are always written, []
// when empty, or left out when empty where a form omits them.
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

// One JSON value as compact text ("{\"a\":1}", "null", "[1,2]"). written
// re-compacted, with "<", ">" and "&" escaped inside strings.
using RawJSON = std::string;

// One command-line option.
struct Option {
  std::string name;        // without the leading "--"
  std::string type;        // "boolean", "integer", "size", "duration", "string"
  std::string value_type;  // shown apart from Type where set
  std::string value;       // value placeholder, e.g. "SIZE"
  std::string description;
  std::string default_text;
  std::vector<std::string> choices;
  bool required = false;
  bool repeatable = false;
  bool operator==(const Option&) const = default;
};

// One example invocation: argv without the program name.
struct Example {
  std::string description;
  std::vector<std::string> argv;

  bool operator==(const Example&) const = default;
};

// What validating a request for a command checks.
struct Validation {
  std::string level;  // "arguments", "target-preflight", "per-command", ...
  std::optional<std::vector<std::string>> checks;  // null when absent
  bool execution_rechecks = false;
  bool guarantees_execution = false;

  bool operator==(const Validation&) const = default;
};

// One command of a tree.
struct Descriptor {
  std::string name;  // command words after the program name: "backup gc mark"
  std::string
      path;  // shown to people, program first: "tessarine backup gc mark"
  std::string domain;  // "backup" selects the backup JSON form
  std::string summary;
  std::string usage;       // derived by Describe when empty
  std::string argument;    // description of the positional argument
  std::string positional;  // placeholder of the positional argument, or empty
  std::string safety;      // "read", "write", "destructive"; derived when empty
  // Without dashes; null in the descriptor form when absent.
  std::optional<std::vector<std::string>> option_names;
  std::optional<std::vector<Option>> options;  // null when absent
  std::vector<Example> examples;
  std::vector<std::string> text_examples;  // the backup tree's plain lines
  std::vector<std::string> notes;
  bool writes_index = false;
  bool writes_config = false;
  bool writes_snapshot = false;
  std::optional<RawJSON> result_schema;
  std::map<std::string, bool> effects;
  ::internal::command::Validation validation;
  base::Result<std::string> MarshalJSON() const;
};

// An option in the unified form; every key always written.
struct UnifiedOption {
  std::string name;
  std::string type;
  std::string value;
  std::string description;
  std::string default_text;
  std::vector<std::string> choices;
  bool required = false;
  bool repeatable = false;

  bool operator==(const UnifiedOption&) const = default;
};

// A command in the unified form of the merged catalogue.
struct UnifiedDescriptor {
  std::string name;
  std::string path;
  std::string domain;
  std::string summary;
  std::string usage;
  std::string argument;
  bool positional = false;
  std::string safety;
  std::vector<UnifiedOption> options;
  std::vector<Example> examples;
  std::vector<std::string> notes;
  bool writes_index = false;
  bool writes_config = false;
  bool writes_snapshot = false;
  std::map<std::string, bool> effects;
  ::internal::command::Validation validation;
  std::optional<RawJSON> result_schema;

  base::Result<std::string> MarshalJSON() const;
};

// The unified form of one descriptor (derived usage, safety, effects, option
// types and placeholders, and a default example when there is none).
UnifiedDescriptor Describe(const Descriptor& d);

// A list of descriptors with document-level metadata, written as one JSON
// object whose "commands" member holds the descriptors.
struct Catalog {
  // Null in the descriptor form when absent; the unified form writes [].
  std::optional<std::vector<Descriptor>> commands;
  bool unified = false;
  std::map<std::string, RawJSON> metadata;  // a "commands" entry is ignored

  base::Result<std::string> MarshalJSON() const;
};

// JSON forms (found by base::JsonWriter::Value through argument-dependent
// lookup). Option: {"name","type"?,"valueType"?,"value"?,"description",
// "default"?,"choices"?,"required"?,"repeatable"?}. Example:
// {"description","argv"}. validation: {"level","checks","executionRechecks",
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

// The descriptor's options; none when absent.
const std::vector<Option>& OptionsOf(const Descriptor& d);

// The command words of a name: split on white space.
std::vector<std::string> NameWords(std::string_view name);

}  // namespace internal::command

#endif  // TESSARINE_INTERNAL_COMMAND_DESCRIPTOR_H_
