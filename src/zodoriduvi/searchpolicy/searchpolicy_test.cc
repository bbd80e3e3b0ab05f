/*
 * Tests the search policy against real ignore files written under a temporary root. A test writes
 * rules, loads a Policy, then asks Explain for a verdict on a path relative to the root, or
 * Exclude for one on an absolute path, which also records it in the coverage. Error texts, JSON
 * and identifiers are compared byte for byte, so a change of wording, member order or escaping
 * shows up here. Policies are also written out as a snapshot, read back with Read, and compared
 * with the file on disk through Validate.
 */
#include "zodoriduvi/searchpolicy/searchpolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/oserror.h"

namespace zodoriduvi::searchpolicy {
namespace {

// The root is a subdirectory of the temporary directory, not the directory itself, so that a test
// can put link targets and snapshots beside it, or name its parent as a store, without those files
// falling under the policy.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "policy-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    root_ = tmp_->path() + "/root";
    ASSERT_FALSE(base::MkdirAll(root_));
  }
  std::string IgnorePath() const { return root_ + "/.vevezuzaignore"; }
  // A failed ASSERT in here returns from this helper only; the calling test goes on with whatever
  // ignore file was there before.
  void WriteIgnore(const std::string& text) {
    ASSERT_FALSE(base::WriteFile(IgnorePath(), text));
  }
  // Turns the ignore file on but does not require it, so a test that writes no file still gets a
  // policy.
  base::Result<Policy> LoadEnabled(std::vector<std::string> stores = {}) {
    return Load(root_, std::move(stores),
                Config{.version = 1, .enabled = true});
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string root_;
};

// The rules are joined with newlines and the later match wins: with "*.log" then "!keep.log",
// keep.log matches both and is kept. A negation does not reach below an excluded directory:
// "logs/" then "!logs/keep.log" still drops logs/keep.log, because its parent is out. A trailing
// slash limits a rule to directories, which is why the dir flag matters: "build/" drops build as a
// directory but not as a file.
TEST_F(PolicyTest, PatternExamples) {
  struct Case {
    std::string rules;
    std::string path;
    bool dir;
    bool excluded;
  } cases[] = {
      {"foo  ", "foo", false, true},
      {"foo\\ ", "foo ", false, true},
      {"foo\\ ", "foo", false, false},
      {"foo\\\\ ", "foo\\", false, true},
      {"\\#notes", "#notes", false, true},
      {"#notes", "#notes", false, false},
      {"\\!keep", "!keep", false, true},
      {"build/", "build", true, true},
      {"build/", "a/b/build", true, true},
      {"build/", "a/build/x.o", false, true},
      {"build/", "build", false, false},
      {"/build", "build", false, true},
      {"/build", "a/build", false, false},
      {"doc/*.txt", "doc/a.txt", false, true},
      {"doc/*.txt", "x/doc/a.txt", false, false},
      {"doc/*.txt", "doc/sub/a.txt", false, false},
      {"**/cache", "cache", true, true},
      {"**/cache", "a/cache", true, true},
      {"**/cache", "a/b/cache", false, true},
      {"logs/**", "logs/a", false, true},
      {"logs/**", "logs/a/b", false, true},
      {"logs/**", "logs", true, false},
      {"**", "anything/at/all", false, true},
      {"*.log\n!keep.log", "a.log", false, true},
      {"*.log\n!keep.log", "keep.log", false, false},
      {"*.log\n!keep.log", "d/keep.log", false, false},
      {"logs/\n!logs/keep.log", "logs/keep.log", false, true},
      {"[!ab]*.txt", "c.txt", false, true},
      {"[!ab]*.txt", "a.txt", false, false},
      {"[abc", "[abc", false, true},
      {"[abc", "a", false, false},
      {"[]a]x", "]x", false, true},
      {"[!]a]x", "bx", false, true},
      {"[!]a]x", "]x", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "a/c", false, false},
      {"a?c",
       "a\xc3\xa9"
       "c",
       false, true},  // one character, two bytes
      {"*.jpg", "photos/2023/a.jpg", false, true},
      {"a*b", "a/x/b", false, false},
      {"x.y", "xzy", false, false},
      {"a**b", "aqqb", false, true},
  };
  for (const auto& c : cases) {
    // The cases share one ignore file, so it is overwritten and loaded again for each of them.
    WriteIgnore(c.rules);
    auto p = LoadEnabled();
    ASSERT_TRUE(p) << c.rules << ": " << p.error().Message();
    Decision d = p->Explain(c.path, c.dir);
    EXPECT_EQ(d.excluded, c.excluded)
        << "rules " << c.rules << " path " << c.path;
    // A kept path has no reason or file to check, even when a negated rule is what kept it.
    if (d.excluded) {
      EXPECT_EQ(d.reason, "search_ignore");
      EXPECT_EQ(d.file, IgnorePath());
    }
  }
}

TEST_F(PolicyTest, DecisionNamesTheRuleAndItsLine) {
  // Comment and blank lines count towards the line number: the header is 1, the blank 2, "*.tmp" 3
  // and "build/" 4. The carriage return after "*.tmp" and the blanks after "build/" must be
  // dropped, or neither rule would match.
  WriteIgnore("# header\n\n*.tmp\r\nbuild/  \n");
  auto p = LoadEnabled();
  ASSERT_TRUE(p);
  // The path is cleaned before matching, so the doubled slash and the dot vanish. The file x
  // matches no rule itself; it is excluded through its parent a/b/build, and the decision names
  // the rule that hit the parent.
  Decision d = p->Explain("a//b/build/./x", false);
  EXPECT_EQ(d.path, "a/b/build/x");
  EXPECT_EQ(d.rule, "build/");
  EXPECT_EQ(d.line, 4);
  EXPECT_EQ(p->Explain("x.tmp", false).line, 3);
  EXPECT_EQ(base::MarshalJson(d).value(),
            "{\"path\":\"a/b/build/x\",\"excluded\":true,\"reason\":"
            "\"search_ignore\",\"rule\":\"build/\",\"file\":\"" +
                IgnorePath() + "\",\"line\":4,\"bytes\":null}");
  // A kept path leaves out reason, rule, file and line, while bytes is still written as null.
  EXPECT_EQ(base::MarshalJson(p->Explain("kept", false)).value(),
            "{\"path\":\"kept\",\"excluded\":false,\"bytes\":null}");
}

TEST_F(PolicyTest, IgnoreFileMissing) {
  auto p = LoadEnabled();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->missing());
  EXPECT_EQ(p->contents(), "");
  EXPECT_FALSE(p->HasEntryFilters());
  // With require_file set, the same absence is an error. It gains a text naming the path but must
  // still answer to IsNotExist, so that callers can tell a missing file from a bad one.
  auto req = Load(root_, {},
                  Config{.require_file = true, .version = 1, .enabled = true});
  ASSERT_FALSE(req);
  EXPECT_TRUE(base::IsNotExist(req.error()));
  EXPECT_EQ(req.error().Message(),
            "read ignore " + IgnorePath() + ": file does not exist");
  // Not enabled: the file is not read at all, and no path is filled in.
  WriteIgnore("*");
  auto off = Load(root_, {}, Config{.version = 1});
  ASSERT_TRUE(off);
  // The file now holds "*", which would exclude everything, so having no filters proves that it
  // was not used.
  EXPECT_FALSE(off->HasEntryFilters());
  EXPECT_EQ(off->config().ignore_file, "");
}

TEST_F(PolicyTest, IgnoreFileContentLimits) {
  const std::string invalid_msg =
      "invalid search policy: invalid or oversized ignore file: " +
      IgnorePath();
  // A file of nothing but '#' is a single long comment. It adds no rule, so the byte limit is the
  // one thing tested: exactly the maximum loads, and one byte more, below, does not.
  WriteIgnore(std::string(kMaxIgnoreFileBytes, '#'));
  EXPECT_TRUE(LoadEnabled());
  struct Case {
    std::string name, content;
  } cases[] = {
      {"oversized", std::string(kMaxIgnoreFileBytes + 1, '#')},
      {"nul", "a\n\0b"},
      {"invalid utf-8", "a\xff\n"},
  };
  // The table entry built from a plain literal ends at its NUL and would hold just "a\n", a valid
  // file. It is replaced with an explicit length of 4 bytes; the index must follow the entry if
  // the table is reordered.
  cases[1].content = std::string("a\n\0b", 4);
  for (const auto& c : cases) {
    WriteIgnore(c.content);
    auto p = LoadEnabled();
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(base::Is(p.error(), kErrInvalidPolicy)) << c.name;
    EXPECT_EQ(p.error().Message(), invalid_msg) << c.name;
  }
}

TEST_F(PolicyTest, IgnoreFileMustBeRegularAndIsReadWithoutFollowingLinks) {
  const std::string msg =
      "invalid search policy: ignore file must be regular: " + IgnorePath();
  // The target holds a valid rule, so a loader that followed the link would succeed and the test
  // would notice.
  ASSERT_FALSE(base::WriteFile(tmp_->path() + "/outside", "*\n"));
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"link to a regular file",
       [&] {
         ASSERT_EQ(::symlink((tmp_->path() + "/outside").c_str(),
                             IgnorePath().c_str()),
                   0);
       }},
      {"dangling link",
       [&] { ASSERT_EQ(::symlink("/nonexistent", IgnorePath().c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(IgnorePath().c_str(), 0600), 0); }},
      {"directory", [&] { ASSERT_FALSE(base::MkdirAll(IgnorePath())); }},
  };
  for (const auto& c : cases) {
    // The link, pipe or directory of the previous case still holds the name, and symlink and
    // mkfifo fail on a name that exists. On the first pass there is nothing to remove, which must
    // not be an error.
    ASSERT_FALSE(base::RemoveAll(IgnorePath()));
    c.make();
    auto p = LoadEnabled();  // a FIFO without a writer must not hang
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(base::Is(p.error(), kErrInvalidPolicy)) << c.name;
    EXPECT_EQ(p.error().Message(), msg) << c.name;
  }
}

TEST_F(PolicyTest, RuleLimitsAndCompileErrors) {
  std::string rules;
  // Rules r0 to r4095 fill the rule limit exactly. The comment after them is longer than a pattern
  // may be and still loads, so comments count against neither limit.
  for (int i = 0; i < 4096; ++i) rules += "r" + std::to_string(i) + "\n";
  rules += "#" + std::string(10000, 'c') + "\n";
  WriteIgnore(rules);
  ASSERT_TRUE(LoadEnabled());
  WriteIgnore(rules + "one-more\n");
  auto over = LoadEnabled();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "invalid search policy: ignore rule limits exceeded at line 4098");

  // An empty message marks content that must load. The first two entries sit on both sides of the
  // pattern length limit, 4096 and 4097 characters.
  struct Case {
    std::string content, message;
  } cases[] = {
      {std::string(4096, 'a'), ""},
      {std::string(4097, 'a'),
       "invalid search policy: ignore rule limits exceeded at line 1"},
      {"ok\n!\n", "invalid search policy: empty ignore pattern at line 2"},
      {"a\\", "invalid search policy: ignore line 1: dangling escape"},
  };
  for (const auto& c : cases) {
    WriteIgnore(c.content);
    auto p = LoadEnabled();
    if (c.message.empty()) {
      EXPECT_TRUE(p);
      continue;
    }
    ASSERT_FALSE(p) << c.content.substr(0, 20);
    EXPECT_TRUE(base::Is(p.error(), kErrInvalidPolicy));
    EXPECT_EQ(p.error().Message(), c.message);
  }
  WriteIgnore("[z-a]\n");  // the engine refuses a reversed range
  auto bad = LoadEnabled();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kErrInvalidPolicy));
  // Just the start of the message is compared, since the rest comes from the regular expression
  // engine; rfind from position 0 returns 0 exactly when the text begins with the prefix.
  EXPECT_EQ(bad.error().Message().rfind(
                "invalid search policy: error parsing regexp", 0),
            0u)
      << bad.error().Message();
  // The version is checked even though the ignore file is not enabled here.
  auto v2 = Load(root_, {}, Config{.version = 2});
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Message(), "invalid search policy: unsupported version");
}

// The ignore file stays off, so exclusions can come from the stores alone. A store is matched by
// whole path components: root/store covers store/x/y but not storex. The store directories inside
// the root are never created, so the check works on the names.
TEST_F(PolicyTest, IndexStores) {
  const std::string inside = root_ + "/store";
  struct Case {
    std::vector<std::string> stores;
    std::string path;
    bool excluded;
  } cases[] = {
      {{root_}, "anything", true},
      {{tmp_->path()}, "a/b", true},  // the root lies inside the store
      {{inside}, "store", true},
      {{inside}, "store/x/y", true},
      {{inside}, "storex", false},
      {{inside}, "other", false},
      {{tmp_->path() + "/elsewhere"}, "store", false},
  };
  for (const auto& c : cases) {
    auto p = Load(root_, c.stores, Config{.version = 1});
    ASSERT_TRUE(p);
    Decision d = p->Explain(c.path, true);
    EXPECT_EQ(d.excluded, c.excluded) << c.stores[0] << " " << c.path;
    if (d.excluded) {
      EXPECT_EQ(d.reason, "index_store");
      EXPECT_EQ(d.rule, "");
    }
  }
}

TEST_F(PolicyTest, ExcludeRecordsUpTo64Decisions) {
  WriteIgnore("*.tmp\n");
  auto p = LoadEnabled();
  ASSERT_TRUE(p);
  // A kept entry leaves the coverage alone: the count below is 65, not 66.
  EXPECT_FALSE(p->Exclude(root_ + "/keep.txt", false));
  // One more exclusion than the list can hold. The count goes on to 65, the list stops at 64 with
  // the first ones kept, and the truncated flag tells readers that the two differ.
  for (int i = 0; i < 65; ++i) {
    EXPECT_TRUE(p->Exclude(root_ + "/f" + std::to_string(i) + ".tmp", false));
  }
  EXPECT_EQ(p->coverage().exclusion_count, 65u);
  EXPECT_EQ(p->coverage().exclusions->size(), 64u);
  EXPECT_TRUE(p->coverage().exclusions_truncated);
  EXPECT_EQ((*p->coverage().exclusions)[0].path, "f0.tmp");
  // A path that cannot be made relative to the root is refused unrecorded.
  EXPECT_TRUE(p->Exclude("relative.txt", false));
  EXPECT_EQ(p->coverage().exclusion_count, 65u);

  auto plain = Load(root_, {}, Config{.version = 1});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Exclude("relative.txt", false));  // no filters at all
  // Record takes a decision made elsewhere, here a symlink, even in a policy without filters. The
  // count of 1 also shows that the kept path above was not recorded.
  plain->Record(Decision{.path = "x", .reason = "symlink"});
  EXPECT_EQ(plain->coverage().exclusion_count, 1u);
}

TEST_F(PolicyTest, IdentifierDigestsTheDecidingFields) {
  WriteIgnore("*.o\n");
  auto p = LoadEnabled({"/store"});
  ASSERT_TRUE(p);
  // The identifier is the hex SHA-256 of this exact JSON text. Its member names are capitalised,
  // unlike those in the snapshot, and any change of name, order or escaping gives every policy a
  // new identifier.
  std::string record = "{\"Version\":1,\"Root\":\"" + root_ +
                       "\",\"Stores\":[\"/store\"],\"Config\":{\"version\":1,"
                       "\"enabled\":true,\"ignoreFile\":\"" +
                       IgnorePath() +
                       "\"},\"Contents\":\"*.o\\n\",\"Missing\":false}";
  EXPECT_EQ(p->id(), base::HexEncode(base::Sha256(record)));
  EXPECT_EQ(p->coverage().policy_id, p->id());
  EXPECT_EQ(base::MarshalJson(p->coverage()).value(),
            "{\"status\":\"declared\",\"scope\":\"search\",\"policyId\":\"" +
                p->id() +
                "\",\"filtered\":true,\"exclusions\":[],\"exclusionCount\":0,"
                "\"exclusionsTruncated\":false}");
  // With nothing configured, the stores are null instead of an empty list and ignoreFile is left
  // out. Version 0 is accepted here and goes into the digest as it is.
  auto none = Load(root_, {}, Config{.require_file = false});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->id(),
            base::HexEncode(base::Sha256(
                "{\"Version\":1,\"Root\":\"" + root_ +
                "\",\"Stores\":null,\"Config\":{\"version\":0,"
                "\"enabled\":false},\"Contents\":\"\",\"Missing\":false}")));

  // Validate looks at the file on disk again and returns an empty error while nothing has changed.
  EXPECT_FALSE(p->Validate());
  // The new text has the same length as the old, so comparing sizes would not be enough.
  WriteIgnore("*.p\n");  // one byte changed
  EXPECT_TRUE(base::Is(p->Validate(), kErrPolicyChanged));
  // A comment changes no verdict, yet it counts as a change because the identifier covers the raw
  // contents.
  WriteIgnore("*.o\n# a comment\n");
  EXPECT_TRUE(base::Is(p->Validate(), kErrPolicyChanged));
  // New contents that do not compile are reported as an invalid policy, not as a changed one.
  WriteIgnore("!\n");
  EXPECT_TRUE(base::Is(p->Validate(), kErrInvalidPolicy));
}

TEST_F(PolicyTest, SnapshotRoundTripAndTampering) {
  WriteIgnore("*.tmp\n<&>\n");
  auto p = LoadEnabled();
  ASSERT_TRUE(p);
  // Records one exclusion, so that the snapshot carries a coverage list that is not empty.
  ASSERT_TRUE(p->Exclude(root_ + "/a.tmp", false));
  auto json = base::MarshalJson(*p);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"version\":1,\"root\":\"" + root_ +
                       "\",\"stores\":null,\"config\":{\"version\":1,"
                       "\"enabled\":true,\"ignoreFile\":\"" +
                       IgnorePath() +
                       "\"},\"contents\":\"*.tmp\\n\\u003c\\u0026\\u003e\\n\","
                       "\"missing\":false,\"id\":\"" +
                       p->id() +
                       "\",\"coverage\":{\"status\":\"declared\",\"scope\":"
                       "\"search\",\"policyId\":\"" +
                       p->id() +
                       "\",\"filtered\":true,\"exclusions\":[{\"path\":\"a."
                       "tmp\",\"excluded\":true,\"reason\":\"search_ignore\","
                       "\"rule\":\"*.tmp\",\"file\":\"" +
                       IgnorePath() +
                       "\",\"line\":1,\"bytes\":null}],\"exclusionCount\":1,"
                       "\"exclusionsTruncated\":false}}");
  const std::string snap = tmp_->path() + "/cli-search-policy.json";
  // One newline after the JSON value is accepted; the "second value" case below shows that another
  // value is not.
  ASSERT_FALSE(base::WriteFile(snap, *json + "\n"));
  auto back = Read(snap);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->id(), p->id());
  EXPECT_EQ(back->coverage(), p->coverage());
  EXPECT_TRUE(back->Explain("x/y.tmp", false).excluded);
  // The ignore file on disk is not consulted.
  WriteIgnore("");
  EXPECT_TRUE(Read(snap)->Explain("y.tmp", false).excluded);

  // Replaces the first occurrence only. For the identifier that is the top-level id, while the
  // policyId inside the coverage keeps the old value.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = *json;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // 64 characters is the length of a hex SHA-256 digest, so the edited id has the right form and
  // is refused for not matching the contents.
  std::string other_id(64, '0');
  struct Case {
    std::string name, content, message;
  } cases[] = {
      {"edited id", edit(p->id(), other_id), "invalid search policy snapshot"},
      {"edited contents", edit("*.tmp\\n", "*.tmq\\n"),
       "invalid search policy snapshot"},
      {"edited version",
       edit("{\"version\":1,\"root\"", "{\"version\":2,\"root\""),
       "invalid search policy snapshot"},
      {"second value", *json + "\n{}", "invalid policy trailing data"},
      {"undeclared member", edit("\"missing\"", "\"extra\":1,\"missing\""),
       "json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFile(snap, c.content));
    auto r = Read(snap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  // A missing snapshot keeps its not-found kind, as a missing required ignore file does.
  EXPECT_TRUE(base::IsNotExist(Read(tmp_->path() + "/none.json").error()));
}

TEST_F(PolicyTest, ExcludeDuringAWalkAgreesWithExplain) {
  // The walk's shortcut (only the last prefix of an entry whose parent was
  // kept) and the rule-set matcher give the Part's per-prefix decisions.
  WriteIgnore(
      "*.log\n!keep.log\nbuild/\n!build/\ndoc/*.txt\n/top\n"
      "**/cache\nx?z\n[!a]b\n");
  // Parents come before their children, as in a walk, which is what the shortcut relies on. Some
  // names hold bytes that are not valid UTF-8. One literal is split after its escape because the b
  // that follows would otherwise be read as another hex digit.
  struct Entry {
    std::string path;
    bool dir;
  } walk[] = {
      {"a", true},
      {"a/x.log", false},
      {"a/keep.log", false},
      {"a/build", true},
      {"a/build/o", false},
      {"doc", true},
      {"doc/a.txt", false},
      {"doc/sub", true},
      {"doc/sub/a.txt", false},
      {"top", false},
      {"a/top", false},
      {"a/cache", true},
      {"xyz", false},
      {"x\xffz", false},
      {"\xe9"
       "b",
       false},
      {"ab", false},
      {"a/\xff.log", false},
  };
  auto p = LoadEnabled();
  ASSERT_TRUE(p);
  for (const auto& e : walk) {
    bool explained = p->Explain(e.path, e.dir).excluded;
    EXPECT_EQ(p->Exclude(root_ + "/" + e.path, e.dir), explained) << e.path;
  }
  // Fixed verdicts for a few entries, since the loop above would also pass if both methods were
  // wrong in the same way.
  EXPECT_TRUE(p->Explain("a/x.log", false).excluded);
  EXPECT_FALSE(p->Explain("a/keep.log", false).excluded);
  EXPECT_FALSE(p->Explain("a/build/o", false).excluded);  // re-included
  EXPECT_TRUE(p->Explain("x\xffz", false).excluded);      // ? is one character
  EXPECT_FALSE(p->Explain("ab", false).excluded);
}

}  // namespace
}  // namespace zodoriduvi::searchpolicy
