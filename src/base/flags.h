// Option parsing with the flag package's syntax and exact messages.
//
//   -name and --name are the same; a value follows '=' or, for non-boolean
//   options, is the next argument (even when it starts with '-'). Booleans
//   take only "-v" or "-v=VALUE". Parsing stops at the first non-option and
//   after "--" (consumed); a lone "-" is a positional. The last repeat wins.
// Errors (returned, never printed):
//   "flag provided but not defined: -xyz", "flag needs an argument: -n",
//   `invalid value "abc" for flag -n: parse error`,
//   `invalid boolean value "maybe" for -v: parse error`,
//   "bad flag syntax: ---x", and kErrHelp for -h/-help/--help when no such
//   option is defined.
#ifndef TESSARINE_BASE_FLAGS_H_
#define TESSARINE_BASE_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr Sentinel kErrHelp{"flag: help requested"};
// The value parsers' own errors, as the option messages show them.
inline constexpr Sentinel kErrFlagParse{"parse error"};
inline constexpr Sentinel kErrFlagRange{"value out of range"};
// "flag provided but not defined: -xyz" keeps this identity, so callers tell
// an unknown option apart without reading the text.
inline constexpr Sentinel kErrFlagUndefined{"flag provided but not defined",
                                            Category::kInvalidArgument};

// An option's value. Set's error text appears after
// `invalid value "x" for flag -name: `.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(std::string_view text) = 0;
  // The current value as text (shown as the default in listings).
  virtual std::string String() const = 0;
  // Boolean options need no argument.
  virtual bool IsBool() const { return false; }
  // The placeholder name in listings ("string", "int", "value", ...).
  virtual std::string TypeName() const { return "value"; }
  // String() of the type's zero value: listings show no default equal to it.
  virtual std::string ZeroString() const { return ""; }
  // Listings quote the default ("string" options).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // String() when defined
  FlagValue* value;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definer stores the default into *p now and the parsed value later.
  // Defining a name twice is a programming error (aborts).
  void Bool(bool* p, std::string name, bool def, std::string usage);
  void String(std::string* p, std::string name, std::string def,
              std::string usage);
  // ParseInt base 0 ("010" is 8, "0x10", "1_000").
  void Int(int64_t* p, std::string name, int64_t def, std::string usage);
  // ParseUint base 0 ("-1" refused).
  void Uint64(uint64_t* p, std::string name, uint64_t def, std::string usage);
  // The duration grammar ("1m30s"); any parse failure reads "parse error".
  void Duration(std::chrono::nanoseconds* p, std::string name,
                std::chrono::nanoseconds def, std::string usage);
  // A custom value; its Set errors keep their own text.
  void Var(std::unique_ptr<FlagValue> value, std::string name,
           std::string usage);

  // Parses options from `args` (without the program/command name). On
  // success Args() holds the positionals.
  Error Parse(std::span<const std::string> args);
  Error Parse(const std::vector<std::string>& args) {
    return Parse(std::span<const std::string>(args));
  }

  const std::vector<std::string>& Args() const { return args_; }
  // True once Parse has run (successfully or not).
  bool Parsed() const { return parsed_; }
  // The defined option, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // True when the option was given on the command line.
  bool IsSet(std::string_view name) const;
  // Sets an option as if given on the command line.
  Error Set(std::string_view name, std::string_view value);
  // Defined options, sorted by name.
  std::vector<const Flag*> All() const;
  // The listing the flag package prints, sorted by name: "  -name type"
  // then "\n    \t" and the usage (a one-letter option without type keeps
  // it on the same line after "\t"), " (default X)" for a non-zero default
  // (%q for strings), "\n" after each. A `quoted` word in the usage names
  // the type.
  std::string Defaults() const;
  const std::string& name() const { return name_; }

 private:
  // Parses one option at args_[0]; false with nil error when done.
  bool ParseOne(Error* err);
  void Define(std::unique_ptr<FlagValue> v, std::string name,
              std::string usage);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace base

#endif  // TESSARINE_BASE_FLAGS_H_
