// The search policy: which entries below a library root stay out of an
// index or a temporary scan, why, and how many were left out.
//
// Two things exclude an entry: an index store that lies inside the root (an
// index never covers its own store), and the rules of the root's ignore file
// (".vevezuzaignore" by default), a gitignore-like pattern language. A
// policy's ID digests everything that decides, so a generation built under
// it can later be compared with the rules on disk.
//
//   auto policy = searchpolicy::Load(root, {store}, config);
//   if (policy->HasEntryFilters()) source.exclude_entry = ... policy->Exclude
//   ...
//   if (auto err = policy->Validate()) ...  // the rules changed meanwhile
//
// A policy belongs to one walk at a time: Exclude and Record change its
// coverage without a lock.
#ifndef TESSARINE_ZODORIDUVI_SEARCHPOLICY_SEARCHPOLICY_H_
#define TESSARINE_ZODORIDUVI_SEARCHPOLICY_SEARCHPOLICY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/regex.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace zodoriduvi::searchpolicy {

inline constexpr base::Sentinel kErrInvalidPolicy{
    "invalid search policy", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrPolicyChanged{"search policy changed",
                                                  base::Category::kUnavailable};

inline constexpr const char* kIgnoreFileName = ".vevezuzaignore";
inline constexpr size_t kMaxIgnoreFileBytes = 1 << 20;
inline constexpr size_t kMaxRules = 4096;
inline constexpr size_t kMaxRuleBytes = 4096;
inline constexpr size_t kMaxKeptExclusions = 64;
inline constexpr size_t kMaxSnapshotBytes = 8 << 20;

// Reason codes of exclusions.
inline constexpr const char* kReasonIndexStore = "index_store";
inline constexpr const char* kReasonSearchIgnore = "search_ignore";
inline constexpr const char* kReasonInternalPath = "internal_path";
inline constexpr const char* kReasonTemporaryWorkspace = "temporary_workspace";
inline constexpr const char* kReasonSymlink = "symlink";
inline constexpr const char* kReasonSpecialFile = "special_file";
inline constexpr const char* kReasonScopePolicy = "scope_policy";

// The stored settings of one library's policy ("search-policy-config.json").
struct Config {
  bool require_file = false;  // "requireFile", left out when false
  int64_t version = 0;        // "version": 0 and 1 are accepted
  bool enabled = false;       // "enabled": whether an ignore file is read
  std::string ignore_file;    // "ignoreFile", left out when empty
  bool operator==(const Config&) const = default;
};
void WriteJson(base::JsonWriter& w, const Config& c);
void ReadJson(base::JsonFields& f, Config& c);

// The verdict on one path.
struct Decision {
  std::string path;
  bool excluded = false;
  std::string reason;  // left out when empty
  std::string rule;    // the deciding rule's text, left out when empty
  std::string file;    // the ignore file, left out when empty
  int64_t line = 0;    // left out when 0
  std::optional<uint64_t> bytes;  // always written; null unless a caller knows
  bool operator==(const Decision&) const = default;
};
void WriteJson(base::JsonWriter& w, const Decision& d);
void ReadJson(base::JsonFields& f, Decision& d);

// What a policy-governed index or scan covered and left out.
struct Coverage {
  std::string status;
  std::string scope;
  std::string policy_id;  // "policyId", left out when empty
  bool filtered = false;
  // At most 64 decisions; absent (null) for an empty coverage.
  std::optional<std::vector<Decision>> exclusions;
  uint64_t exclusion_count = 0;
  bool exclusions_truncated = false;
  bool operator==(const Coverage&) const = default;
};
void WriteJson(base::JsonWriter& w, const Coverage& c);
void ReadJson(base::JsonFields& f, Coverage& c);

class Policy;
void WriteJson(base::JsonWriter& w, const Policy& p);

class Policy {
 public:
  Policy() = default;

  int64_t version() const { return version_; }
  const std::string& root() const { return root_; }
  const std::vector<std::string>& stores() const { return stores_; }
  const Config& config() const { return config_; }
  const std::string& contents() const { return contents_; }
  bool missing() const { return missing_; }
  const std::string& id() const { return id_; }
  const Coverage& coverage() const { return coverage_; }

  // Loads a fresh policy from this one's root, stores and configuration
  // (so from the ignore file as it is now): nil when its ID is this ID,
  // kErrPolicyChanged when not, the load's error when it fails.
  base::Error Validate() const;
  // The decision for a root-relative path, recording nothing.
  Decision Explain(std::string_view path, bool is_directory) const;
  // Decides a path given in the same form as the root (absolute for an
  // absolute root) and records an exclusion in the coverage.
  bool Exclude(std::string_view path, bool is_directory);
  // Counts and keeps a decision made elsewhere, under the same cap.
  void Record(const Decision& decision);
  // True when some rule or active store can exclude anything.
  bool HasEntryFilters() const {
    return !rules_.empty() || !active_stores_.empty();
  }

 private:
  friend base::Result<Policy> Load(std::string_view root,
                                   std::vector<std::string> stores,
                                   Config config);
  friend base::Result<Policy> Read(const std::string& path);
  friend void WriteJson(base::JsonWriter& w, const Policy& p);
  friend void ReadPolicyFields(base::JsonFields& f, Policy& p);

  struct Rule {
    std::string text;
    int64_t line = 0;
    bool negate = false;
    bool directory = false;
    std::optional<base::Regexp> matcher;
  };
  // Rebuilds the compiled stores and rules from root, stores and contents.
  base::Error Compile();
  std::string Digest() const;
  // Whether the store list excludes `path` (cleaned, root-relative).
  bool InStore(std::string_view path) const;
  struct Rule;
  // The rule that decides `prefix`: the last one in file order that matches
  // it and applies (a directory-only rule applies to a directory only);
  // null when none does.
  const Rule* Decide(std::string_view prefix, bool as_directory) const;

  int64_t version_ = 1;
  std::string root_;
  std::vector<std::string> stores_;
  Config config_;
  std::string contents_;
  bool missing_ = false;
  std::string id_;
  Coverage coverage_;
  std::vector<Rule> rules_;
  std::vector<std::string> active_stores_;
  // All rules as one matcher, so a prefix costs one pass instead of one
  // match per rule; null when it could not be built.
  std::shared_ptr<const class RuleSet> rule_set_;
  // Directories Exclude kept: an entry below one needs only its own last
  // prefix decided, since every shorter one was decided when it was.
  std::unordered_set<std::string> kept_dirs_;
};

// Loads the policy of `root`: reads the ignore file when the configuration
// is enabled (an empty ignore file path means ".vevezuzaignore" in the
// root), compiles the rules and computes the ID. Every failure but the
// ignore file's own I/O errors wraps kErrInvalidPolicy.
base::Result<Policy> Load(std::string_view root,
                          std::vector<std::string> stores, Config config);
// Reads a policy snapshot ("cli-search-policy.json"), verifies its ID
// against its contents and compiles it; the ignore file is not consulted.
base::Result<Policy> Read(const std::string& path);

// Whether `path` is `root` or lies below it, lexically.
bool Contains(std::string_view root, std::string_view path);

}  // namespace zodoriduvi::searchpolicy

#endif  // TESSARINE_ZODORIDUVI_SEARCHPOLICY_SEARCHPOLICY_H_
