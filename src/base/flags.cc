/*
 * Parses command-line options into variables owned by the caller. Each definer stores the default
 * through the caller's pointer and wraps that pointer in a FlagValue, which Define registers under
 * its name. Parse copies the arguments and calls ParseOne repeatedly; each call takes one option
 * off the front of args_, so what is left at the end are the positionals. The target variables
 * must outlive the FlagSet, because parsing and Defaults go through the stored pointers.
 */
#include "base/flags.h"

#include <cstdlib>

#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/strconv.h"

namespace base {
namespace {

// The option parsers report only "parse error" or "value out of range".
Error NumToFlagError(const Error& err) {
  // Reduces the number parser's detailed error to one of two short texts: "abc" gives the parse
  // error, while 99999999999999999999 for an int64_t gives the range error.
  if (Is(err, kErrRange)) return kErrFlagRange;
  return kErrFlagParse;
}

// Boolean option. IsBool makes ParseOne leave the next argument alone, and the empty type name
// keeps a placeholder out of the listing.
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view s) override {
    Result<bool> v = ParseBool(s);
    if (!v) return kErrFlagParse;
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

// Accepts any text, including the empty string, so Set cannot report an error.
class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view s) override {
    p_->assign(s);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// Signed integer option. The target is written only after a successful parse, so a bad value
// leaves the earlier one in place.
class IntValue final : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Error Set(std::string_view s) override {
    Result<int64_t> v = ParseInt(s, 0, 64);
    if (!v) return NumToFlagError(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatInt(*p_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class Uint64Value final : public FlagValue {
 public:
  explicit Uint64Value(uint64_t* p) : p_(p) {}
  Error Set(std::string_view s) override {
    Result<uint64_t> v = ParseUint(s, 0, 64);
    if (!v) return NumToFlagError(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatUint(*p_); }
  std::string TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Error Set(std::string_view s) override {
    Result<Duration> v = ParseDuration(s);
    // The duration parser's own text is replaced, as the flag package does.
    if (!v) return kErrFlagParse;
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// Every parse failure is the caller's bad input.
Error Failf(std::string message) {
  return NewError(std::move(message), Category::kInvalidArgument);
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Define(std::unique_ptr<FlagValue> v, std::string name,
                     std::string usage) {
  if (formal_.count(name)) {
    // A second definition is a programming error, as in the flag package.
    std::abort();
  }
  // def_value is taken from String() here, so the default must already be in the target, which is
  // why the definers assign *p first. The raw pointer is read before v is moved into owned_; it
  // stays valid because the object itself doesn't move.
  Flag f{name, std::move(usage), v->String(), v.get()};
  owned_.push_back(std::move(v));
  formal_.emplace(std::move(name), std::move(f));
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}
void FlagSet::String(std::string* p, std::string name, std::string def,
                     std::string usage) {
  *p = std::move(def);
  Define(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}
void FlagSet::Int(int64_t* p, std::string name, int64_t def,
                  std::string usage) {
  *p = def;
  Define(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}
void FlagSet::Uint64(uint64_t* p, std::string name, uint64_t def,
                     std::string usage) {
  *p = def;
  Define(std::make_unique<Uint64Value>(p), std::move(name), std::move(usage));
}
void FlagSet::Duration(std::chrono::nanoseconds* p, std::string name,
                       std::chrono::nanoseconds def, std::string usage) {
  *p = def;
  Define(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}
// Unlike the typed definers, this stores no default: whatever the value's String() returns now is
// listed as the default.
void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name,
                  std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// Replaces the arguments of an earlier call but keeps actual_, so options set before still count
// as set. On an error args_ holds what had not been consumed yet.
Error FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  for (;;) {
    Error err;
    // False means stop, and err tells why: it is empty at the normal end of the options and set on
    // a failure.
    if (!ParseOne(&err)) return err;
  }
}

bool FlagSet::ParseOne(Error* err) {
  if (args_.empty()) return false;
  const std::string s = args_[0];
  // Stops at a positional, including the empty string and a lone "-", and leaves it in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // After the dashes are stripped, "---x" leaves "-x" and "-=5" leaves "=5"; both are refused
  // before the argument is consumed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Failf("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // For "--n=5", name is "n=5" and eq is 1, which gives value "5" and name "n". Only the first '='
  // splits, so a value may contain more of them.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Checked only after the lookup fails, so a program can define its own "help" or "h".
    if (name == "help" || name == "h") {
      *err = kErrHelp;
    } else {
      *err = WithCause("flag provided but not defined: -" + name,
                       kErrFlagUndefined);
    }
    return false;
  }
  FlagValue* fv = it->second.value;
  // "-v false" sets v to true and leaves "false" as the first positional, because a boolean takes
  // its value only after '='.
  if (fv->IsBool()) {
    if (has_value) {
      if (Error e = fv->Set(value)) {
        *err = Failf("invalid boolean value " + Quote(value) + " for -" + name +
                     ": " + e.Message());
        return false;
      }
    } else if (Error e = fv->Set("true")) {
      *err = Failf("invalid boolean flag " + name + ": " + e.Message());
      return false;
    }
  } else {
    // Takes the next argument whatever it looks like, so "-n -5" passes "-5". With "-n=" has_value
    // is already true, so the empty string is the value and the next argument stays.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_[0];
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *err = Failf("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = fv->Set(value)) {
      // Keep the value's error reachable for callers that test for it.
      *err =
          WithCategory(Category::kInvalidArgument,
                       WithCause("invalid value " + Quote(value) +
                                     " for flag -" + name + ": " + e.Message(),
                                 e));
      return false;
    }
  }
  // Recorded only after Set succeeded; IsSet looks at the presence of the key, not at the stored
  // bool.
  actual_[name] = true;
  return true;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const {
  return actual_.find(name) != actual_.end();
}

// Returns the value's own error without the "invalid value" prefix that ParseOne adds, and leaves
// args_ untouched. On success IsSet reports the option as given.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Failf("no such flag -" + std::string(name));
  }
  if (Error e = it->second.value->Set(value)) return e;
  actual_[std::string(name)] = true;
  return {};
}

// The pointers refer to entries of formal_. Map nodes don't move, so they stay valid when more
// options are defined, but not beyond the life of the FlagSet.
std::vector<const Flag*> FlagSet::All() const {
  std::vector<const Flag*> out;
  out.reserve(formal_.size());
  for (const auto& [_, f] : formal_) out.push_back(&f);
  return out;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [_, f] : formal_) {
    std::string line = "  -" + f.name;
    // A `quoted` word in the usage names the value; the quotes go.
    std::string usage = f.usage;
    std::string type = f.value->TypeName();
    // In "read `file` now" the quotes are at 5 and 10, so the type becomes "file" and the usage
    // "read file now". A single unmatched quote is left as it is.
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        type = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(b + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // The two spaces, the dash and a one-letter name make exactly 4 characters, so "  -v" keeps
    // its usage on the same line, while "  -n int" has 8 and moves it to the next.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      // Continuation lines get the same indent as the first line of the usage.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // Compares the text saved at definition, not the current value, so the listing is the same
    // before and after parsing.
    if (f.def_value != f.value->ZeroString()) {
      line += " (default " +
              (f.value->QuoteDefault() ? Quote(f.def_value) : f.def_value) +
              ")";
    }
    out += line;
    out.push_back('\n');
  }
  return out;
}

}  // namespace base
