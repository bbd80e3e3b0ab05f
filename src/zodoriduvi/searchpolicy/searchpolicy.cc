/*
 * Decides which entries below a root are left out of an index or scan, and keeps a tally of those
 * exclusions. Load takes the rule text from an ignore file, while Read takes it from a JSON
 * snapshot; both have Compile turn text and store list into matchers, and both rely on Digest for
 * the ID that ties a policy to its inputs. During a walk, Exclude makes a path relative to the
 * root, has Explain or Decide judge it, and passes exclusions to Record. The walk should visit a
 * directory before its entries to profit from kept_dirs_, which spares deciding the parent's
 * prefixes again. Validate loads the policy once more and compares IDs.
 */
#include "zodoriduvi/searchpolicy/searchpolicy.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace zodoriduvi::searchpolicy {

// Every rule's expression in one RE2 set: one pass over a prefix finds the
// rules that may match, which the rules' own matchers then confirm.
class RuleSet {
 public:
  // Returns null when an expression is refused or the set can't be compiled. Compile does not
  // treat that as an error: Decide then tries the rules one by one and reaches the same verdicts,
  // only more slowly.
  static std::shared_ptr<const RuleSet> Build(
      const std::vector<std::string>& expressions) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(int64_t{256} << 20);
    auto set = std::make_shared<RuleSet>(opts);
    // Expressions are added in rule order, so the index the set reports for a match is also the
    // index into Policy's rules_.
    for (const std::string& e : expressions) {
      if (set->set_.Add(e, nullptr) < 0) return nullptr;
    }
    if (!set->set_.Compile()) return nullptr;
    return set;
  }
  // The set itself is unanchored because each expression already carries its own "^" or "(?:^|/)"
  // and "$".
  explicit RuleSet(const RE2::Options& opts) : set_(opts, RE2::UNANCHORED) {}
  // Indices of the expressions that match, ascending; false when the
  // matcher ran out of memory (then every rule must be tried).
  bool Match(std::string_view text, std::vector<int>* out) const {
    // Decide hands in a vector that it reuses between calls, so old indices must go first.
    out->clear();
    RE2::Set::ErrorInfo info;
    // RE2 returns false both for "nothing matched" and for a failed match; only the error kind
    // tells them apart. Taking a failure for "nothing matched" would silently keep entries that a
    // rule excludes.
    bool any = set_.Match(text, out, &info);
    if (!any && info.kind != RE2::Set::kNoError) return false;
    // Decide walks this list backwards to find the last rule in file order, so it depends on the
    // ascending order.
    std::sort(out->begin(), out->end());
    return true;
  }

 private:
  RE2::Set set_;
};

// Digest encodes the config too, so a change to these names, their order or what is omitted
// changes policy IDs, and Read then refuses snapshots written before the change.
void WriteJson(base::JsonWriter& w, const Config& c) {
  w.BeginObject();
  w.FieldOmitEmpty("requireFile", c.require_file);
  w.Field("version", c.version);
  w.Field("enabled", c.enabled);
  w.FieldOmitEmpty("ignoreFile", c.ignore_file);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Config& c) {
  f.Field("requireFile", &c.require_file);
  f.Field("version", &c.version);
  f.Field("enabled", &c.enabled);
  f.Field("ignoreFile", &c.ignore_file);
}

void WriteJson(base::JsonWriter& w, const Decision& d) {
  w.BeginObject();
  w.Field("path", d.path);
  w.Field("excluded", d.excluded);
  w.FieldOmitEmpty("reason", d.reason);
  w.FieldOmitEmpty("rule", d.rule);
  w.FieldOmitEmpty("file", d.file);
  w.FieldOmitEmpty("line", d.line);
  w.Field("bytes", d.bytes);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Decision& d) {
  f.Field("path", &d.path);
  f.Field("excluded", &d.excluded);
  f.Field("reason", &d.reason);
  f.Field("rule", &d.rule);
  f.Field("file", &d.file);
  f.Field("line", &d.line);
  f.Field("bytes", &d.bytes);
}

void WriteJson(base::JsonWriter& w, const Coverage& c) {
  w.BeginObject();
  w.Field("status", c.status);
  w.Field("scope", c.scope);
  w.FieldOmitEmpty("policyId", c.policy_id);
  w.Field("filtered", c.filtered);
  w.Field("exclusions", c.exclusions);
  w.Field("exclusionCount", c.exclusion_count);
  w.Field("exclusionsTruncated", c.exclusions_truncated);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Coverage& c) {
  f.Field("status", &c.status);
  f.Field("scope", &c.scope);
  f.Field("policyId", &c.policy_id);
  f.Field("filtered", &c.filtered);
  f.Field("exclusions", &c.exclusions);
  f.Field("exclusionCount", &c.exclusion_count);
  f.Field("exclusionsTruncated", &c.exclusions_truncated);
}

namespace {

// The stores list: JSON null when empty.
void WriteStores(base::JsonWriter& w, const std::vector<std::string>& stores) {
  // Digest writes the stores through here as well, so writing an empty array instead of null would
  // change the ID of a policy without stores.
  if (stores.empty()) {
    w.Null();
  } else {
    w.Value(stores);
  }
}

// The snapshot's record while it is decoded.
struct PolicyRecord {
  // Starts at 0 and not at Policy's own default of 1, so a version that is never decoded fails the
  // check in Read.
  int64_t version = 0;
  std::string root;
  std::vector<std::string> stores;
  Config config;
  std::string contents;
  bool missing = false;
  std::string id;
  Coverage coverage;
};

void ReadJson(base::JsonFields& f, PolicyRecord& p) {
  f.Field("version", &p.version);
  f.Field("root", &p.root);
  f.Field("stores", &p.stores);
  f.Field("config", &p.config);
  f.Field("contents", &p.contents);
  f.Field("missing", &p.missing);
  f.Field("id", &p.id);
  f.Field("coverage", &p.coverage);
}

// The sentinel stays attached as the cause, so callers can test for kErrInvalidPolicy whatever the
// detail says, as in "invalid search policy: unsupported version".
base::Error Invalid(const std::string& detail) {
  return base::WithCause(kErrInvalidPolicy.Message() + ": " + detail,
                         kErrInvalidPolicy);
}

std::string LineError(const char* what, size_t line) {
  return std::string(what) + " at line " + std::to_string(line);
}

// Bytes that the expression quoting escapes with a backslash.
bool IsMeta(char c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
      return true;
    default:
      return false;
  }
}

void AppendQuoted(std::string* out, char c) {
  if (IsMeta(c)) out->push_back('\\');
  out->push_back(c);
}

// Returned for a pattern that ends in a lone backslash, which has no character left to escape.
constexpr base::Sentinel kErrDanglingEscape{"dangling escape"};

// Translates one ignore pattern into an expression fragment.
base::Result<std::string> Translate(std::string_view p) {
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      // A double star spans directories only as a whole path segment, so it must begin the pattern
      // or follow a slash. In "a**" neither star qualifies, and each becomes "[^/]*", which stays
      // within one name.
      bool at_start = i == 0 || p[i - 1] == '/';
      if (at_start && i + 1 < p.size() && p[i + 1] == '*') {
        if (i + 2 == p.size()) {
          out += ".*";
          i += 2;
          continue;
        }
        if (p[i + 2] == '/') {
          out += "(?:[^/]+/)*";
          i += 3;
          continue;
        }
      }
      out += "[^/]*";
      ++i;
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      // A negation mark, and a "]" directly after the opening, belong to the class and can't close
      // it. In "[]a]" the search for the end therefore starts at "a", and the class holds "]" and
      // "a".
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      size_t close = p.find(']', j);
      // Without a closing bracket the "[" is a literal character, and the scan goes on with the
      // one after it.
      if (close == std::string_view::npos) {
        out += "\\[";
        ++i;
        continue;
      }
      std::string_view content = p.substr(i + 1, close - i - 1);
      out.push_back('[');
      // Ignore patterns may negate with "!", but the expression syntax knows only "^": "[!a-c]"
      // becomes "[^a-c]". The rest of the class is copied unchanged, ranges included.
      if (!content.empty() && content[0] == '!') {
        out.push_back('^');
        content.remove_prefix(1);
      }
      out.append(content);
      out.push_back(']');
      i = close + 1;
      continue;
    }
    if (c == '\\') {
      // The escaped character is quoted afresh instead of copied with its backslash, since "\d"
      // means a plain "d" here but a digit class in an expression.
      if (i + 1 >= p.size()) return base::Fail(kErrDanglingEscape);
      AppendQuoted(&out, p[i + 1]);
      i += 2;
      continue;
    }
    AppendQuoted(&out, c);
    ++i;
  }
  return out;
}

// Reads the ignore file without following a link: opened no-follow and
// non-blocking (a FIFO must not hang), then checked on the open descriptor,
// so a link swapped in after a check cannot redirect the read.
base::Error ReadIgnoreFile(const std::string& path, bool require,
                           std::string* contents, bool* missing) {
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    // An absent file is an error only when the configuration requires one. Otherwise the policy
    // has no rules, and the missing flag, which is part of the digest, keeps it distinct from a
    // policy with an empty file.
    if (e == ENOENT) {
      if (require) {
        return base::NewPathError("read ignore", path, base::kErrNotExist);
      }
      *missing = true;
      contents->clear();
      return {};
    }
    // With O_NOFOLLOW, a link as the last path component makes open fail with ELOOP. It is
    // reported like any other file that isn't regular.
    if (e == ELOOP || e == ENXIO) {
      return Invalid("ignore file must be regular: " + path);
    }
    return base::NewPathError("open", path, e);
  }
  base::ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::NewPathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Invalid("ignore file must be regular: " + path);
  }
  base::Result<std::string> read =
      base::ReadFromFd(fd, path, static_cast<int64_t>(kMaxIgnoreFileBytes));
  if (!read) return read.error();
  std::string data = std::move(*read);
  // ReadFromFd may return one byte more than the cap, which is how an oversized file shows:
  // exactly 1 MiB is accepted, one byte more is refused.
  size_t got = data.size();
  if (got > kMaxIgnoreFileBytes || !base::utf8::ValidString(data) ||
      data.find('\0') != std::string::npos) {
    return Invalid("invalid or oversized ignore file: " + path);
  }
  *contents = std::move(data);
  *missing = false;
  return {};
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    // Empty parts are kept, and a string without a slash yields itself as the single part, so the
    // result is never empty.
    size_t pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Policy& p) {
  w.BeginObject();
  w.Field("version", p.version_);
  w.Field("root", p.root_);
  w.Key("stores");
  WriteStores(w, p.stores_);
  w.Field("config", p.config_);
  w.Field("contents", p.contents_);
  w.Field("missing", p.missing_);
  w.Field("id", p.id_);
  w.Field("coverage", p.coverage_);
  w.EndObject();
}

bool Contains(std::string_view root, std::string_view path) {
  return base::PathWithin(root, path);
}

std::string Policy::Digest() const {
  // Covers the inputs that decide, not the coverage, so the ID stays the same while a walk counts
  // exclusions. The version is written as a constant 1, which is why Read checks version_
  // separately. All these fields must be set before the call.
  base::Result<std::string> json =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("Version", 1);
        w.Field("Root", root_);
        w.Key("Stores");
        WriteStores(w, stores_);
        w.Field("Config", config_);
        w.Field("Contents", contents_);
        w.Field("Missing", missing_);
        w.EndObject();
      });
  // Strings and booleans always encode: the writer cannot fail here.
  return base::HexEncode(base::Sha256(json ? *json : std::string()));
}

base::Error Policy::Compile() {
  active_stores_.clear();
  rules_.clear();
  // A store inside the root is kept as a relative path. When the root lies inside a store, "."
  // marks everything as excluded, as it does when no relative path can be formed. Stores unrelated
  // to the root are dropped.
  for (const std::string& store : stores_) {
    if (Contains(root_, store)) {
      base::Result<std::string> rel = base::PathRel(root_, store);
      active_stores_.push_back(rel ? *rel : ".");
    } else if (Contains(store, root_)) {
      active_stores_.push_back(".");
    }
  }
  std::vector<std::string> expressions;
  kept_dirs_.clear();
  std::string_view contents = contents_;
  size_t line_no = 0;
  size_t start = 0;
  // The bound includes the end itself, so a last line without a newline is handled, and setting
  // start one past the end stops the loop. After a final newline this gives one empty line, which
  // is skipped below.
  while (start <= contents.size()) {
    size_t nl = contents.find('\n', start);
    std::string_view line = nl == std::string_view::npos
                                ? contents.substr(start)
                                : contents.substr(start, nl - start);
    start = nl == std::string_view::npos ? contents.size() + 1 : nl + 1;
    // Counted before blank lines and comments are skipped, so a reported line number matches the
    // file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.back() == ' ') {
      // Only an odd run of backslashes escapes the blank. After "foo\" the blank stays; after
      // "foo\\" it is trimmed, since the two backslashes form an escaped backslash.
      size_t backslashes = 0;
      for (size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) {
        ++backslashes;
      }
      if (backslashes % 2 == 1) break;  // an escaped blank stays
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    // The first limit counts rules, not lines: the 4097th rule fails, while comments and blank
    // lines cost nothing.
    if (rules_.size() >= kMaxRules || line.size() > kMaxRuleBytes) {
      return base::NewError(LineError("ignore rule limits exceeded", line_no));
    }
    Rule rule{.matcher = std::nullopt};
    rule.text = std::string(line);
    rule.line = static_cast<int64_t>(line_no);
    std::string_view pattern = line;
    if (pattern[0] == '!') {
      rule.negate = true;
      pattern.remove_prefix(1);
    }
    if (pattern.empty()) {
      return base::NewError(LineError("empty ignore pattern", line_no));
    }
    // This slash must go before the anchoring test below, or "build/" would count as a path with a
    // slash and match only at the root.
    if (pattern.back() == '/') {
      rule.directory = true;
      pattern.remove_suffix(1);
    }
    // A slash at the start or in the middle ties the pattern to the root: "/build" gives "^build$"
    // and "docs/tmp" gives "^docs/tmp$". Plain "build" gives "(?:^|/)build$", which matches that
    // name at any depth.
    bool anchored = pattern.find('/') != std::string_view::npos;
    if (!pattern.empty() && pattern[0] == '/') pattern.remove_prefix(1);
    base::Result<std::string> translated = Translate(pattern);
    if (!translated) {
      return base::WithCause("ignore line " + std::to_string(line_no) + ": " +
                                 translated.error().Message(),
                             translated.error());
    }
    std::string expr = (anchored ? "^" : "(?:^|/)") + *translated + "$";
    base::Result<base::Regexp> re = base::Regexp::Compile(expr);
    if (!re) return re.error();
    rule.matcher = std::move(*re);
    rules_.push_back(std::move(rule));
    // Must stay in step with rules_, because the set's indices are used to look rules up there.
    expressions.push_back(std::move(expr));
  }
  rule_set_ = rules_.empty() ? nullptr : RuleSet::Build(expressions);
  return {};
}

bool Policy::InStore(std::string_view p) const {
  for (const std::string& store : active_stores_) {
    // The slash check keeps a store "idx" from claiming "idx2": "idx" and "idx/a" are inside it,
    // "idx2" is not.
    if (store == "." || p == store ||
        (p.size() > store.size() && p.compare(0, store.size(), store) == 0 &&
         p[store.size()] == '/')) {
      return true;
    }
  }
  return false;
}

const Policy::Rule* Policy::Decide(std::string_view prefix,
                                   bool as_directory) const {
  // Reused across calls on a thread to avoid an allocation per prefix. The returned pointer refers
  // to rules_, not to this vector, and so stays valid until rules_ changes.
  thread_local std::vector<int> candidates;
  // Prefixes that aren't valid UTF-8, a set that couldn't be built and a failed set match all end
  // up in the loop over every rule below.
  if (rule_set_ && base::utf8::ValidString(prefix) &&
      rule_set_->Match(prefix, &candidates)) {
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      const Rule& r = rules_[static_cast<size_t>(*it)];
      // A directory-only rule that doesn't apply is passed over, not taken as the answer, so an
      // earlier rule can still decide.
      if (r.directory && !as_directory) continue;
      if (r.matcher->MatchString(prefix)) return &r;
    }
    return nullptr;
  }
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->directory && !as_directory) continue;
    if (it->matcher->MatchString(prefix)) return &*it;
  }
  return nullptr;
}

Decision Policy::Explain(std::string_view path, bool is_directory) const {
  Decision d;
  d.path = base::PathClean(path);
  const std::string& p = d.path;
  // Stores are tested before the rules, so no "!" rule can bring an index store back in.
  if (InStore(p)) {
    d.excluded = true;
    d.reason = kReasonIndexStore;
    return d;
  }
  if (rules_.empty()) return d;
  std::vector<std::string_view> parts = SplitSlash(p);
  size_t prefix_end = 0;
  // Prefixes are decided from the top down, and the first excluded one settles the path. With
  // "build/" followed by "!build/keep", the path "build/keep" is still excluded, because "build"
  // already was. With "*.log" followed by "!a.log", "a.log" is kept, since the last match decides
  // within one prefix.
  for (size_t j = 0; j < parts.size(); ++j) {
    // Adds the slash before each part but the first: for "a/bc" the prefix ends at 1, then at 1 +
    // 1 + 2 = 4.
    prefix_end += (j == 0 ? 0 : 1) + parts[j].size();
    bool is_last = j + 1 == parts.size();
    // Every prefix short of the whole path must be a directory, whatever the entry itself is.
    const Rule* rule = Decide(std::string_view(p).substr(0, prefix_end),
                              !is_last || is_directory);
    if (rule != nullptr && !rule->negate) {
      d.excluded = true;
      d.reason = kReasonSearchIgnore;
      d.rule = rule->text;
      d.line = rule->line;
      d.file = config_.ignore_file;
      return d;
    }
  }
  return d;
}

void Policy::Record(const Decision& decision) {
  // The count goes on after the list is full, so the 65th exclusion is counted but not kept, and
  // sets the truncated flag.
  ++coverage_.exclusion_count;
  // The list can be absent, as in a default-constructed policy.
  if (!coverage_.exclusions) coverage_.exclusions.emplace();
  if (coverage_.exclusions->size() < kMaxKeptExclusions) {
    coverage_.exclusions->push_back(decision);
  } else {
    coverage_.exclusions_truncated = true;
  }
}

bool Policy::Exclude(std::string_view path, bool is_directory) {
  if (rules_.empty() && active_stores_.empty()) return false;
  base::Result<std::string> rel = base::PathRel(root_, path);
  // A path that can't be expressed relative to the root is excluded, but not recorded.
  if (!rel) return true;
  Decision d;
  const std::string parent = base::PathDir(*rel);
  // The store test sends entries inside a store to Explain, which gives them the store reason.
  // Entries directly below the root have a single prefix, so the shortcut would save them nothing.
  if (!rules_.empty() && parent != "." && !InStore(*rel) &&
      kept_dirs_.contains(parent)) {
    // The parent was kept: its prefixes are decided, only the entry's own
    // remains.
    d.path = *rel;
    const Rule* rule = Decide(*rel, is_directory);
    if (rule != nullptr && !rule->negate) {
      d.excluded = true;
      d.reason = kReasonSearchIgnore;
      d.rule = rule->text;
      d.line = rule->line;
      d.file = config_.ignore_file;
    }
  } else {
    d = Explain(*rel, is_directory);
  }
  if (d.excluded) {
    Record(d);
  } else if (is_directory && !rules_.empty()) {
    // Bounded: a walk only needs the directories of its current path and
    // their siblings; an overflow just costs full decisions again.
    if (kept_dirs_.size() >= 65536) kept_dirs_.clear();
    // Only kept directories enter the set; the shortcut above relies on that to skip the shorter
    // prefixes.
    kept_dirs_.insert(d.path);
  }
  return d.excluded;
}

base::Error Policy::Validate() const {
  // config_ already holds the resolved ignore file path, so an unchanged file gives the same
  // digest even when the caller first left that path empty.
  base::Result<Policy> fresh = Load(root_, stores_, config_);
  if (!fresh) return fresh.error();
  if (fresh->id_ != id_) return kErrPolicyChanged;
  return {};
}

base::Result<Policy> Load(std::string_view root,
                          std::vector<std::string> stores, Config config) {
  Policy p;
  p.version_ = 1;
  p.root_ = std::string(root);
  p.stores_ = std::move(stores);
  if (config.version != 0 && config.version != 1) {
    return base::Fail(Invalid("unsupported version"));
  }
  if (config.enabled) {
    // Resolved before the config is stored, so the actual path goes into the digest and into the
    // decisions' file field.
    if (config.ignore_file.empty()) {
      config.ignore_file = base::PathJoin({root, kIgnoreFileName});
    }
    // When the configuration is disabled this is skipped and the contents stay empty, so no rules
    // arise, but active stores still exclude.
    if (base::Error err =
            ReadIgnoreFile(config.ignore_file, config.require_file,
                           &p.contents_, &p.missing_)) {
      return base::Fail(err);
    }
  }
  p.config_ = std::move(config);
  if (base::Error err = p.Compile()) {
    return base::Fail(Invalid(err.Message()));
  }
  p.id_ = p.Digest();
  p.coverage_.status = "declared";
  p.coverage_.scope = "search";
  p.coverage_.policy_id = p.id_;
  p.coverage_.filtered = true;
  // Makes a walk without exclusions report an empty list instead of null.
  p.coverage_.exclusions.emplace();
  return p;
}

base::Result<Policy> Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  base::ScopeExit close_fd([fd] { ::close(fd); });
  // Read as much as the file holds (one byte past the cap at most), not
  // into a buffer of the cap: every search command reads a policy, and
  // zero-filling 8 MiB for a few hundred bytes cost them a third of their
  // CPU time.
  auto read =
      base::ReadFromFd(fd, path, static_cast<int64_t>(kMaxSnapshotBytes));
  if (!read) return base::Fail(read.error());
  std::string data = std::move(*read);
  bool more = false;
  if (data.size() > kMaxSnapshotBytes) {
    // The byte past the cap counts as trailing data unless it is JSON whitespace.
    const char extra = data[kMaxSnapshotBytes];
    data.resize(kMaxSnapshotBytes);
    more = !(extra == ' ' || extra == '\t' || extra == '\n' || extra == '\r');
  }
  base::JsonReadOptions opts{.strict = true, .stream = true};
  // Without a complete value the whole input is still decoded, so that a syntax error is reported
  // as such; the unexpected end is returned only if decoding finds nothing wrong.
  std::optional<size_t> end = base::FirstJsonValueEnd(data);
  PolicyRecord rec;
  if (base::Error err = base::DecodeJson(
          std::string_view(data).substr(0, end ? *end : data.size()), &rec,
          opts)) {
    return base::Fail(err);
  }
  if (!end) return base::Fail(base::kErrUnexpectedEOF);
  std::string_view rest = std::string_view(data).substr(*end);
  for (char b : rest) {
    if (b != ' ' && b != '\t' && b != '\n' && b != '\r') more = true;
  }
  if (more) return base::Fail(base::NewError("invalid policy trailing data"));
  Policy p;
  p.version_ = rec.version;
  p.root_ = std::move(rec.root);
  p.stores_ = std::move(rec.stores);
  p.config_ = std::move(rec.config);
  p.contents_ = std::move(rec.contents);
  p.missing_ = rec.missing;
  p.id_ = std::move(rec.id);
  p.coverage_ = std::move(rec.coverage);
  // Recomputing the digest catches a root, store list, config, contents or missing flag that no
  // longer fits the stored ID. It runs before Compile, so rules are built only from contents that
  // match.
  if (p.version_ != 1 || p.id_ != p.Digest()) {
    return base::Fail(base::NewError("invalid search policy snapshot"));
  }
  if (base::Error err = p.Compile()) return base::Fail(err);
  return p;
}

}  // namespace zodoriduvi::searchpolicy
