/*
 * Produces the one answer a command run gives: a JSON line on the output stream, or a text report
 * on the diagnostic stream. An Interaction, holding the arguments, catalog, streams and machine
 * flag, is stored in the context first; failure handling reads it back and reports an I/O error
 * without it. BuildFailure uses Locate to find which command was meant, then adds suggestions,
 * recovery and follow-up requests, and WriteFailure prints the result. Success lines need no
 * Interaction. Quoting and edit distance serve these messages, and quoting also serves the help
 * text.
 */
#include "internal/command/output.h"

#include <algorithm>
#include <set>
#include <streambuf>

#include "base/flags.h"
#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace internal::command {

namespace {

// The With functions store under this key and InteractionOf reads it, so a later store hides the
// earlier one only in the derived context.
const base::ContextKey<Interaction> kInteractionKey;

// Writes text to a stream in one piece; false when the stream failed.
bool WriteAll(std::ostream& out, std::string_view text) {
  // The flush comes before the check because a buffered stream may accept the text and fail only
  // when it is pushed out.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return static_cast<bool>(out);
}

// The four effects every help request declares false.
std::map<std::string, bool> ReadOnlyEffects() {
  return {{"writesConfig", false},
          {"writesIndex", false},
          {"writesSnapshot", false},
          {"writesSourceFiles", false}};
}

}  // namespace

// Code, message and retryable are written even when empty or false; the other fields are left out
// when they hold nothing.
void WriteJson(base::JsonWriter& w, const Error& e) {
  w.BeginObject();
  w.Field("code", e.code);
  w.Field("message", e.message);
  w.Field("retryable", e.retryable);
  w.FieldOmitEmpty("parameter", e.parameter);
  w.FieldOmitEmpty("suggestions", e.suggestions);
  // The details are already JSON text, so they go in raw; writing them as a string would quote
  // them a second time.
  if (e.details) {
    w.Key("details");
    w.Raw(*e.details);
  }
  if (e.recovery) w.Field("recovery", *e.recovery);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Envelope& e) {
  w.BeginObject();
  w.Field("schemaVersion", e.schema_version);
  w.Field("command", e.command);
  w.Field("status", e.status);
  // An absent result leaves the key out, while a stored JSON null is written as "result":null.
  if (e.result) {
    w.Key("result");
    w.Raw(*e.result);
  }
  if (e.error) w.Field("error", *e.error);
  w.EndObject();
}

// ---- interaction ----------------------------------------------------------

const std::vector<Descriptor>& LazyCatalog::Get() const {
  // Concurrent first calls wait for one build and then share its value. If the factory throws, the
  // flag stays unset and the next call tries again.
  std::call_once(once_, [this] {
    if (make_) value_ = make_();
    // Dropping the factory releases whatever it captured, which is not needed once the value
    // exists.
    make_ = nullptr;
  });
  return value_;
}

// The eager form wraps a finished catalog as a factory, so both forms share one path.
base::Context WithInteraction(const base::Context& ctx,
                              std::span<const std::string> argv,
                              std::vector<Descriptor> catalog,
                              std::ostream& out, std::ostream& diag) {
  return WithLazyInteraction(
      ctx, argv,
      [c = std::make_shared<std::vector<Descriptor>>(std::move(catalog))] {
        // The lambda itself is const, but it can move the vector out through the pointer and so
        // avoid a copy. This works for one call only, which is what LazyCatalog makes.
        return std::move(*c);
      },
      out, diag);
}

// Arguments are copied, but the two streams are kept as plain pointers and must outlive every
// context derived from this one.
base::Context WithLazyInteraction(const base::Context& ctx,
                                  std::span<const std::string> argv,
                                  LazyCatalog::Make make, std::ostream& out,
                                  std::ostream& diag) {
  auto in = std::make_shared<Interaction>();
  in->args.assign(argv.begin(), argv.end());
  in->catalog = std::make_shared<const LazyCatalog>(std::move(make));
  in->out = &out;
  in->diag = &diag;
  // Computed once from the initial arguments and stored, so later failures need not scan them
  // again.
  in->machine = Machine(in->args);
  return ctx.WithValue(kInteractionKey,
                       std::shared_ptr<const Interaction>(std::move(in)));
}

// Replaces only the arguments: the copy shares the catalog and streams and keeps the machine flag
// already computed. A context without an Interaction comes back unchanged.
base::Context WithArguments(const base::Context& ctx,
                            std::span<const std::string> argv) {
  auto current = InteractionOf(ctx);
  if (!current) return ctx;
  auto in = std::make_shared<Interaction>(*current);
  in->args.assign(argv.begin(), argv.end());
  return ctx.WithValue(kInteractionKey,
                       std::shared_ptr<const Interaction>(std::move(in)));
}

std::shared_ptr<const Interaction> InteractionOf(const base::Context& ctx) {
  return ctx.Value(kInteractionKey);
}

// ---- machine mode ---------------------------------------------------------

namespace {

// Calls fn(option, value, has_value) for every --json/--jsonl before "--".
template <typename Fn>
void ForEachMachineOption(std::span<const std::string> argv, Fn fn) {
  // Names are compared whole, so "--jsonx" is passed over. "--json=false" splits at the first
  // equals sign into "--json" and "false"; without a sign, substr(0, npos) yields the full
  // argument.
  for (const auto& arg : argv) {
    if (arg == "--") break;
    std::string_view a = arg;
    size_t eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    if (name != "--json" && name != "--jsonl") continue;
    if (eq == std::string_view::npos) {
      fn(name, std::string_view(), false);
    } else {
      fn(name, a.substr(eq + 1), true);
    }
  }
}

}  // namespace

// The last use of each option wins, then either one is enough: "--json --json=false" is off, but
// "--json=false --jsonl" is on.
bool Machine(std::span<const std::string> argv) {
  std::optional<bool> json, jsonl;
  ForEachMachineOption(
      argv, [&](std::string_view name, std::string_view value, bool has_value) {
        bool on = true;
        if (has_value) {
          auto parsed = base::ParseBool(value);
          // An unreadable value is a usage error of its own; it keeps machine
          // mode so that the error answers in the mode the caller asked for.
          on = parsed ? *parsed : true;
        }
        (name == "--json" ? json : jsonl) = on;
      });
  return json.value_or(false) || jsonl.value_or(false);
}

// Reports the first unreadable value, or an empty error. A bare option has no value to check.
base::Error CheckMachineOptions(std::span<const std::string> argv) {
  base::Error err;
  ForEachMachineOption(
      argv, [&](std::string_view name, std::string_view value, bool has_value) {
        // Once an error is held the remaining options are skipped, so the first one is what the
        // caller sees.
        if (err || !has_value) return;
        // The option parser words the failure (quoting included), so it
        // reads exactly as when a tree's own parser rejects the value.
        base::FlagSet flags;
        bool on = false;
        // The set registers names without dashes, so "--json" becomes "json"; the full
        // "--json=value" form is then parsed as a single argument.
        flags.Bool(&on, std::string(name.substr(2)), false, "");
        err = flags.Parse(std::vector<std::string>{std::string(name) + "=" +
                                                   std::string(value)});
      });
  return err;
}

// ---- success --------------------------------------------------------------

int WriteSuccessWith(
    std::ostream& out, std::string_view command,
    const std::function<void(base::JsonWriter&)>& write_result) {
  // The line is built in memory first, so a failing result writer can't leave half a JSON line on
  // the stream.
  std::string line;
  base::JsonWriter w(&line);
  w.BeginObject();
  w.Field("schemaVersion", 1);
  w.Field("command", base::TrimSpace(command));
  w.Field("status", "succeeded");
  // An empty function means no result key at all. Otherwise the callback must write exactly one
  // value, since the key is already out.
  if (write_result) {
    w.Key("result");
    write_result(w);
  }
  w.EndObject();
  // Catches a writer error or an unfinished value before anything is sent.
  if (!w.ok() || !w.complete()) return kExitIOError;
  line += '\n';
  return WriteAll(out, line) ? kExitSuccess : kExitIOError;
}

int WriteSuccess(std::ostream& out, std::string_view command,
                 const std::optional<RawJSON>& result) {
  if (!result) return WriteSuccessWith(out, command, nullptr);
  return WriteSuccessWith(out, command,
                          [&](base::JsonWriter& w) { w.Raw(*result); });
}

// ---- locate ---------------------------------------------------------------

namespace {

bool SameWords(std::span<const std::string> a, std::span<const std::string> b) {
  return base::Join(a, " ") == base::Join(b, " ");
}

// The size test comes first because subspan must not reach past the end of the words.
bool HasPrefixWords(std::span<const std::string> words,
                    std::span<const std::string> prefix) {
  return prefix.size() <= words.size() &&
         SameWords(words.subspan(0, prefix.size()), prefix);
}

// Collects the distinct words that may follow the prefix. With "backup gc mark" and "backup run"
// in the catalog, the prefix "backup" gives "gc" and "run"; the set sorts them and removes
// duplicates.
std::vector<std::string> NextWords(std::span<const std::string> prefix,
                                   std::span<const Descriptor> catalog) {
  std::set<std::string> next;
  for (const auto& d : catalog) {
    auto words = NameWords(d.name);
    if (words.size() > prefix.size() && HasPrefixWords(words, prefix)) {
      next.insert(words[prefix.size()]);
    }
  }
  return {next.begin(), next.end()};
}

}  // namespace

// Works in two steps: reduce the arguments to command words by dropping options and their values,
// then match those words against the catalog. The returned descriptor points into the catalog,
// which must outlive it.
Location Locate(std::span<const std::string> argv,
                std::span<const Descriptor> catalog) {
  // Fallback types by option name across all commands, used when the command is not yet known. If
  // commands disagree on a type, the later catalog entry wins.
  std::map<std::string, std::string, std::less<>> option_types;
  std::vector<std::vector<std::string>> names;
  names.reserve(catalog.size());
  for (const auto& d : catalog) {
    names.push_back(NameWords(d.name));
    for (const auto& o : OptionsOf(d)) option_types[o.name] = o.type;
  }

  std::vector<std::string> words;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h") continue;
    if (!arg.starts_with("--")) {
      words.push_back(arg);
      continue;
    }
    std::string_view body = std::string_view(arg).substr(2);
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    // Options are looked up under the command typed so far, because the same name may take a value
    // in one command and none in another. A leading "help" is not part of that name.
    std::span<const std::string> so_far = words;
    if (!so_far.empty() && so_far.front() == "help") so_far = so_far.subspan(1);
    std::optional<std::string> type;
    for (size_t k = 0; k < catalog.size(); ++k) {
      if (!SameWords(names[k], so_far)) continue;
      for (const auto& o : OptionsOf(catalog[k])) {
        if (o.name == name) {
          type = o.type;
          break;
        }
      }
      break;
    }
    if (!type) {
      auto it = option_types.find(name);
      // An unknown option gets an empty type, which is not "boolean", so the argument after it is
      // taken as its value.
      type = it == option_types.end() ? std::string() : it->second;
    }
    // Skips the separate value, so in "--limit 5 run" the 5 does not become a command word.
    // "--limit=5" carries its value and skips nothing.
    if (eq == std::string_view::npos && *type != "boolean") ++i;
  }
  // "help backup run" is located just like "backup run".
  if (!words.empty() && words.front() == "help") words.erase(words.begin());

  Location loc;
  for (size_t k = 0; k < catalog.size(); ++k) {
    const auto& n = names[k];
    // The first entry whose whole name starts the words wins, so catalog order decides between
    // names that extend each other.
    if (!HasPrefixWords(words, n)) continue;
    loc.descriptor = &catalog[k];
    loc.matched = catalog[k].name;
    // Extra words are fine for a command with a positional argument. Otherwise the first extra
    // word is reported: "backup run now" gives "now".
    if (words.size() != n.size() && catalog[k].positional.empty()) {
      loc.unrecognized = words[n.size()];
    }
    return loc;
  }

  // No full command matched, so walk as far as the words fit. With "backup gc mark" in the
  // catalog, "backup gc x" stops with matched "backup gc", unrecognized "x" and next word "mark".
  std::vector<std::string> prefix;
  for (const auto& word : words) {
    auto next = NextWords(prefix, catalog);
    if (std::find(next.begin(), next.end(), word) != next.end()) {
      prefix.push_back(word);
      continue;
    }
    loc.matched = base::Join(prefix, " ");
    loc.unrecognized = word;
    loc.next_words = std::move(next);
    return loc;
  }
  // The words ran out inside a group, as in "backup gc": nothing is unrecognized, and next_words
  // lists what could follow.
  loc.matched = base::Join(prefix, " ");
  loc.next_words = NextWords(prefix, catalog);
  return loc;
}

// ---- quoting --------------------------------------------------------------

namespace {

// Characters that need no shell quotes. Others, such as a space, "*", "~" or "$", make
// AppendQuoted quote the argument.
bool SafeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '@' || c == '%' || c == '+' ||
         c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '_' ||
         c == '-';
}

// Bytes a terminal may act on: C0 controls, DEL, and the two-byte UTF-8
// encodings of the C1 controls (U+0080..U+009F).
size_t ControlLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9f) return 2;
  }
  return 0;
}

void AppendAnsiC(std::string& out, std::string_view bytes) {
  out += "$'";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        // Three octal digits hold any byte: the top two bits, then three and three. Escape, 0x1b,
        // becomes \033.
        const char oct[] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
        out.append(oct, 4);
      }
    }
  }
  out += "'";
}

// Appends one argument as a single shell word. "a b" becomes 'a b', and a tab between a and b
// gives 'a'$'\t''b', three pieces that the shell joins.
void AppendQuoted(std::string& out, std::string_view arg) {
  // Without the quotes an empty argument would vanish from the command line.
  if (arg.empty()) {
    out += "''";
    return;
  }
  if (std::all_of(arg.begin(), arg.end(), [](char c) {
        return SafeByte(static_cast<unsigned char>(c));
      })) {
    out += arg;
    return;
  }
  // Plain runs go in single quotes; control bytes in $'\NNN' pieces that the
  // shell joins into the same word.
  std::string run;
  auto flush_run = [&] {
    if (run.empty()) return;
    out += '\'';
    for (char c : run) {
      // Single quotes can't hold a single quote, so the string is closed, the quote is added in
      // double quotes and the string reopened.
      if (c == '\'') {
        out += "'\"'\"'";
      } else {
        out += c;
      }
    }
    out += '\'';
    run.clear();
  };
  size_t i = 0;
  while (i < arg.size()) {
    size_t n = ControlLength(arg, i);
    if (n == 0) {
      run += arg[i++];
      continue;
    }
    flush_run();
    // Neighbouring control bytes are gathered into one piece instead of one piece each.
    size_t start = i;
    while (i < arg.size() && (n = ControlLength(arg, i)) > 0) i += n;
    AppendAnsiC(out, arg.substr(start, i - start));
  }
  flush_run();
}

}  // namespace

std::string QuoteArgv(std::span<const std::string> argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    AppendQuoted(out, argv[i]);
  }
  return out;
}

// ---- suggestions ----------------------------------------------------------

namespace {

// Decodes to code points so that an accented letter counts as one edit, not one per byte. The loop
// relies on each decode consuming at least one byte.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

// Counts insertions, deletions, substitutions and swaps of neighbours as one edit each, so "rnu"
// and "run" are 1 apart. Texts of more than 128 runes give 129 without filling the table, which
// bounds time and memory.
int EditDistance(std::string_view a, std::string_view b) {
  constexpr int kLimit = 128;
  if (base::utf8::RuneCount(a) > kLimit || base::utf8::RuneCount(b) > kLimit) {
    return kLimit + 1;
  }
  auto ra = Runes(a);
  auto rb = Runes(b);
  const size_t n = ra.size(), m = rb.size();
  // d[i][j] is the distance between the first i runes of a and the first j of b. The first row and
  // column are pure insertions or deletions.
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      int cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two runes are the same pair in reverse order, so one swap on top of the table
      // entry two back may be cheaper than two substitutions.
      if (i > 1 && j > 1 && ra[i - 1] == rb[j - 2] && ra[i - 2] == rb[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// Returns every candidate tied for the smallest distance, in the given order, or nothing when even
// the best needs more than two edits.
std::vector<std::string> Closest(std::string_view word,
                                 std::span<const std::string> candidates) {
  if (word.size() > 128 || candidates.empty()) return {};
  std::vector<int> dist;
  dist.reserve(candidates.size());
  // Starts above 129, the largest value EditDistance can return here, so the first candidate
  // always replaces it.
  int best = 1 << 30;
  for (const auto& c : candidates) {
    dist.push_back(EditDistance(word, c));
    best = std::min(best, dist.back());
  }
  if (best > 2) return {};
  std::vector<std::string> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (dist[i] == best) out.push_back(candidates[i]);
  }
  return out;
}

// ---- failure --------------------------------------------------------------

std::string_view StatusForExitCode(int exit_code) {
  // Codes not listed fall through to "failed", so a new exit code needs a case here if it should
  // read otherwise.
  switch (exit_code) {
    case 5:
    case 6:
    case 8:
      return "blocked";
    case 9:
      return "canceled";
    default:
      return "failed";
  }
}

// Turns a raw failure into the full envelope. Without an Interaction it returns nothing and leaves
// exit_code untouched; otherwise it sets exit_code, which must not be null, and always fills error
// and recovery.
std::optional<Envelope> BuildFailure(const base::Context& ctx, const Failure& f,
                                     int* exit_code) {
  auto in = InteractionOf(ctx);
  if (!in) return std::nullopt;
  Error err = f.error;
  err.recovery.reset();  // rebuilt below, from the caller's when it gave one
  // The caller's message has priority; the cause only fills an empty one.
  if (err.message.empty() && f.cause) err.message = f.cause.Message();

  *exit_code = ExitCode(ctx, err.code, f.fallback);

  static const std::vector<Descriptor> kEmpty;
  std::span<const Descriptor> catalog =
      in->catalog ? std::span<const Descriptor>(in->catalog->Get())
                  : std::span<const Descriptor>(kEmpty);
  Location loc = Locate(in->args, catalog);
  // The recognized command words, without arguments or the unknown word. Everything below that
  // names the command builds on them.
  std::vector<std::string> words =
      NameWords(loc.descriptor ? loc.descriptor->name : loc.matched);

  std::string command = f.command;
  // A bare program name says no more than an empty one, so both are replaced by the located
  // command. The trim removes the trailing space when no words were found.
  if (command.empty() || base::TrimSpace(command) == "tessarine") {
    command =
        std::string(base::TrimSpace("tessarine " + base::Join(words, " ")));
  }

  Recovery rec;
  // Recovery advice comes from the caller first, then from the standard entry for the code, and
  // last from a fallback action.
  if (f.error.recovery) {
    rec = *f.error.recovery;
  } else if (auto standard = RecoveryFor(err.code, command)) {
    rec = std::move(*standard);
  } else {
    rec.action = std::string(FallbackAction(err.code));
    rec.requires_intent_verification =
        rec.action == "rediscover_and_verify_target" ||
        err.code == "decision_required";
    rec.auto_retry = false;
  }

  if (err.code == "usage") {
    // Which rework applies is told by the cause's identity; the texts
    // below are only rewritten into the framework's words.
    const bool undefined_option = base::Is(f.cause, base::kErrFlagUndefined);
    static constexpr std::string_view kUndefined =
        "flag provided but not defined: -";
    // Turns "flag provided but not defined: -limti" into "unknown option --limti". Both the cause
    // and the prefix must match, so other usage texts stay as they are.
    if (undefined_option && err.message.starts_with(kUndefined)) {
      err.message = "unknown option --" + err.message.substr(kUndefined.size());
    }
    static constexpr std::string_view kForFlag = " for flag -";
    for (size_t pos = 0;
         (pos = err.message.find(kForFlag, pos)) != std::string::npos;) {
      err.message.replace(pos, kForFlag.size(), " for --");
      // Moves past the 7 characters of " for --" just written, so the search goes on behind the
      // replacement.
      pos += 7;
    }
    // Runs after the rewriting above, so the search sees option names with two dashes. For
    // unexpected arguments the caller's parameter is kept.
    if (!base::Is(f.cause, kErrUnexpectedArguments)) {
      err.parameter = FindOptionName(err.message);
    }
    // For "backup rnu" the words are "backup" and the unknown word is "rnu", so the message names
    // both and the closest next word, "run", is suggested.
    if (base::Is(f.cause, kErrUnknownCommand) && !loc.unrecognized.empty()) {
      std::vector<std::string> typed = words;
      typed.push_back(loc.unrecognized);
      err.message = "unknown command " + QuoteArgv(typed);
      err.suggestions = Closest(loc.unrecognized, loc.next_words);
    } else if ((undefined_option || base::Is(f.cause, kErrUnknownOption)) &&
               !err.parameter.empty() && loc.descriptor != nullptr) {
      // Candidates carry the dashes because they are compared with err.parameter and shown to the
      // user as typed.
      std::vector<std::string> candidates;
      for (const auto& o : OptionsOf(*loc.descriptor)) {
        candidates.push_back("--" + o.name);
      }
      err.suggestions = Closest(err.parameter, candidates);
    }
  }

  // This list starts with the program name so it can be run as printed; the argv of the requests
  // below leaves it out.
  rec.help_argv = {"tessarine"};
  rec.help_argv->insert(rec.help_argv->end(), words.begin(), words.end());
  rec.help_argv->emplace_back("--help");

  std::vector<AgentRequest> actions;
  AgentRequest help;
  help.schema_version = 1;
  help.argv = words;
  help.argv.emplace_back("--help");
  help.effects = ReadOnlyEffects();
  // The help request must stay first: the text report prints help separately and starts its own
  // loop at index 1.
  actions.push_back(std::move(help));
  actions.insert(actions.end(), rec.next_actions.begin(),
                 rec.next_actions.end());
  const std::string joined = base::Join(words, " ");
  // For these three commands a refused run gets a follow-up that repeats it as a dry run, without
  // the confirmation.
  if (err.code == "confirmation_required" &&
      (joined == "backup revision delete" || joined == "backup gc mark" ||
       joined == "backup gc finalize")) {
    AgentRequest dry;
    dry.schema_version = 1;
    for (size_t i = 0; i < in->args.size(); ++i) {
      // Both spellings of the option are dropped: "--confirm=x" is one argument, while "--confirm
      // x" is two. The rest keeps its order.
      const std::string& a = in->args[i];
      std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (name == "--confirm") {
        if (a.find('=') == std::string::npos) ++i;  // its value goes too
        continue;
      }
      dry.argv.push_back(a);
    }
    dry.argv.emplace_back("--dry-run");
    dry.effects = {{"writesConfig", false},
                   {"writesSourceFiles", false},
                   {"writesRepository", false}};
    actions.push_back(std::move(dry));
  }
  // Offers help for the best guess: "backup rnu" leads to "backup run --help".
  if (!loc.unrecognized.empty() && !err.suggestions.empty()) {
    AgentRequest next;
    next.schema_version = 1;
    next.argv = words;
    next.argv.push_back(err.suggestions.front());
    next.argv.emplace_back("--help");
    next.effects = {{"writesSourceFiles", false}};
    actions.push_back(std::move(next));
  }
  // Assigned only now because the caller's own next actions were copied from rec into the list
  // above.
  rec.next_actions = std::move(actions);
  err.recovery = std::move(rec);

  Envelope env;
  env.command = std::string(base::TrimSpace(command));
  env.status = std::string(StatusForExitCode(*exit_code));
  env.error = std::move(err);
  return env;
}

// Returns the failure's exit code once the report is out. If there is no Interaction, no stream or
// the write fails, the I/O error code replaces it.
int WriteFailure(const base::Context& ctx, const Failure& f) {
  int exit_code = kExitIOError;
  auto env = BuildFailure(ctx, f, &exit_code);
  if (!env) return kExitIOError;
  auto in = InteractionOf(ctx);
  // Either the failure or the stored flag selects JSON, which goes to out; the text report goes to
  // diag.
  if (f.machine || in->machine) {
    auto line = base::MarshalJson(*env);
    if (!line || in->out == nullptr) return kExitIOError;
    line->push_back('\n');
    return WriteAll(*in->out, *line) ? exit_code : kExitIOError;
  }
  const Error& err = *env->error;
  // BuildFailure always sets error, recovery and help_argv, so these can be dereferenced without a
  // check.
  const Recovery& rec = *err.recovery;
  // Outside text (file names, OS errors, server replies) reaches the
  // terminal with every control blanked, so it can neither steer the
  // terminal nor start or overwrite a report line; QuoteArgv escapes its
  // own. The report's line ends are its own.
  auto shown = [](std::string_view text) { return base::BlankControls(text); };
  std::string report = shown(env->command) + ": " + shown(err.code) + ": " +
                       shown(err.message) + "\n";
  if (!err.suggestions.empty()) {
    report +=
        "Did you mean: " + shown(base::Join(err.suggestions, ", ")) + "?\n";
  }
  report += "Next: " + shown(rec.action) + "\n";
  report += "Help: " + QuoteArgv(*rec.help_argv) + "\n";
  // Index 0 is the help request, already shown on the Help line.
  for (size_t i = 1; i < rec.next_actions.size(); ++i) {
    report +=
        "Inspect: tessarine " + QuoteArgv(rec.next_actions[i].argv) + "\n";
  }
  if (in->diag == nullptr) return kExitIOError;
  return WriteAll(*in->diag, report) ? exit_code : kExitIOError;
}

// ---- diagnostic writer ----------------------------------------------------

DiagnosticWriter::DiagnosticWriter(std::ostream& wrapped)
    : std::ostream(wrapped.rdbuf()), wrapped_(wrapped), discard_(nullptr) {
  // A stream without a buffer fails every write quietly: nothing reaches
  // the user from an option parser's own printouts.
  discard_.setstate(std::ios::badbit);
}

// Gives option parsers a stream that drops their text, while writes to this object itself still
// reach the wrapped buffer.
std::ostream& DiagnosticWriter::FlagOutput() { return discard_; }

}  // namespace internal::command
