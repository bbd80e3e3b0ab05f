// `query` through the tessarine binary: one page, the text stream, JSON
// lines and NUL-separated paths from a real index, with verification,
// refresh and the selection rules.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "search_fixture.h"

namespace {

using e2e::Outcome;

class QueryTest : public e2e::SearchFixture {
 protected:
  // Names that quote, escape or break lines, beside ordinary ones; equal
  // sizes and times so that only the path orders them.
  void Tree() {
    File("docs/report.pdf", 1536);
    File("docs/report-old.pdf", 1536);
    File("docs/ report lead.txt", 10);
    File("docs/report trail .txt", 10);
    File("docs/quo\"te report.txt", 10);
    File("docs/line\nfeed report.txt", 10);
    File("docs/bad\xff report.txt", 10);
    File("other.txt", 1);
  }
  std::string Build(const std::string& path) {
    Outcome o = Go({"index", "build", "--path", path, "--quiet", "--json"});
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    return At(Json(o.out), {"result", "build", "library", "id"});
  }
  static std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n') {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
  }
};

TEST_F(QueryTest, PageStreamsAndVerification) {
  Tree();
  const std::string id = Build(tree_);
  // One page: the first two matches and the cursor of the next.
  Outcome o = Go({"query", "report", "--limit", "2", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "view"}), "index");
  EXPECT_EQ(At(v, {"result", "freshness"}), "unknown");
  EXPECT_EQ(At(v, {"result", "complete"}), "true");
  EXPECT_EQ(At(v, {"result", "resolvedIndexStore"}), Store());
  EXPECT_EQ(At(v, {"result", "coverage", "status"}), "declared");
  EXPECT_EQ(Count(v, {"result", "items"}), 2u);
  EXPECT_EQ(Count(v, {"result", "libraries"}), 1u);
  EXPECT_EQ(At(v, {"result", "items", "0", "libraryId"}), id);
  const std::string cursor = At(v, {"result", "nextCursor"});
  ASSERT_FALSE(cursor.empty());
  o = Go({"query", "report", "--limit", "2", "--cursor", cursor, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Count(Json(o.out), {"result", "items"}), 2u);

  // The text stream over all pages: the view line, then one line per item
  // with the library-relative path quoted.
  o = Go({"query", "report", "--all", "--limit", "2"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, "View: index; freshness: unknown\n" + id +
                       "\t10\t\"docs/ report lead.txt\"\n" + id +
                       "\t10\t\"docs/bad\\xff report.txt\"\n" + id +
                       "\t10\t\"docs/line\\nfeed report.txt\"\n" + id +
                       "\t10\t\"docs/quo\\\"te report.txt\"\n" + id +
                       "\t10\t\"docs/report trail .txt\"\n" + id +
                       "\t1536\t\"docs/report-old.pdf\"\n" + id +
                       "\t1536\t\"docs/report.pdf\"\n");

  // JSON lines: every item with an empty verification, then the summary.
  o = Go({"query", "report", "--jsonl", "--all", "--limit", "3"});
  ASSERT_EQ(o.exit, 0) << o.err;
  std::vector<std::string> lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 8u) << o.out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    v = Json(lines[i]);
    EXPECT_EQ(At(v, {"type"}), "item");
    EXPECT_EQ(At(v, {"schemaVersion"}), "1");
    EXPECT_EQ(At(v, {"verification"}), "");
    EXPECT_EQ(lines[i].substr(0, 8), "{\"item\":");
  }
  v = Json(lines.back());
  EXPECT_EQ(At(v, {"type"}), "summary");
  EXPECT_EQ(At(v, {"count"}), "7");
  EXPECT_EQ(At(v, {"nextCursor"}), "");
  EXPECT_EQ(At(v, {"view"}), "index");
  EXPECT_EQ(Count(v, {"libraries"}), 1u);

  // NUL-separated absolute paths, nothing else.
  o = Go({"query", "lead", "--print0"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, tree_ + "/docs/ report lead.txt" + std::string(1, '\0'));
  o = Go({"query", "feed", "--print0"});
  EXPECT_EQ(o.out,
            tree_ + "/docs/line\nfeed report.txt" + std::string(1, '\0'));

  // Verification against the file system as it is now.
  std::filesystem::remove(tree_ + "/docs/report.pdf");
  File("docs/report-old.pdf", 99);
  o = Go({"query", "report.pdf", "--verify-exists", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "newFilesDiscovered"}), "false");
  ASSERT_EQ(Count(v, {"result", "query", "items"}), 2u);
  for (const char* i : {"0", "1"}) {
    std::string name = At(v, {"result", "query", "items", i, "name"});
    std::string item_id = At(v, {"result", "query", "items", i, "id"});
    EXPECT_EQ(At(v, {"result", "candidateVerification", item_id}),
              name == "report.pdf" ? "missing" : "changed")
        << name;
  }
  o = Go({"query", "report-old", "--verify-exists", "--jsonl"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(Lines(o.out)[0]), {"verification"}), "changed");

  // --refresh rebuilds first, past a generation guard it already compared.
  o = Go({"query", "report-old", "--refresh", "--quiet",
          "--expected-generation", "1", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "libraries", "0", "generation"}), "2");
  EXPECT_EQ(At(v, {"result", "items", "0", "size"}), "99");
}

// The NUL and text streams print from path-only items; with
// --verify-exists the same streams print from full items. Both must give
// the same bytes for names with a line feed, a double quote, blanks at
// either end and invalid UTF-8, over the whole stream and over one page.
TEST_F(QueryTest, PathOnlyStreamsMatchFullItems) {
  Tree();
  Build(tree_);
  const std::string nul(1, '\0');
  const std::vector<std::string> names = {"docs/ report lead.txt",
                                          "docs/bad\xff report.txt",
                                          "docs/line\nfeed report.txt",
                                          "docs/quo\"te report.txt",
                                          "docs/report trail .txt",
                                          "docs/report-old.pdf",
                                          "docs/report.pdf"};
  std::string want_all, want_page;
  for (size_t i = 0; i < names.size(); ++i) {
    want_all += tree_ + "/" + names[i] + nul;
    if (i < 3) want_page += tree_ + "/" + names[i] + nul;
  }
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: compared with the full form only
  };
  const std::vector<Case> cases = {
      {{"query", "report", "--all", "--print0"}, want_all},
      {{"query", "report", "--print0", "--limit", "3"}, want_page},
      {{"query", "bad", "--print0"}, tree_ + "/docs/bad\xff report.txt" + nul},
      {{"query", "report", "--all"}, ""},
      {{"query", "feed", "--all"}, ""},
  };
  for (const Case& c : cases) {
    Outcome light = Go(c.args);
    ASSERT_EQ(light.exit, 0) << light.err;
    if (!c.want.empty()) EXPECT_EQ(light.out, c.want) << c.args[1];
    std::vector<std::string> args = c.args;
    args.push_back("--verify-exists");
    Outcome full = Go(args);
    ASSERT_EQ(full.exit, 0) << full.err;
    EXPECT_EQ(full.out, light.out) << c.args[1];
  }
}

TEST_F(QueryTest, SelectionAndRefusals) {
  Tree();
  std::filesystem::create_directories(dir_ + "/two");
  Text(dir_ + "/two/report.md", "x");
  Build(tree_);
  Build(dir_ + "/two");
  // --path picks the library that covers it and searches below it only.
  Outcome o = Go({"query", "report", "--path", tree_ + "/docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Count(Json(o.out), {"result", "items"}), 7u);
  o = Go({"query", "report", "--all-libraries", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(Count(v, {"result", "items"}), 8u);
  EXPECT_EQ(At(v, {"result", "coverage", "status"}), "unknown");
  EXPECT_EQ(At(v, {"result", "coverage", "scope"}), "search");

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"query", "report"},
       6,
       "conflict",
       "library conflict: select a library explicitly"},
      {{"query", "report", "--all-libraries", "--dir", "docs"},
       2,
       "usage",
       "--dir requires one library"},
      {{"query", "report", "--all", "--library", "tree"},
       2,
       "usage",
       "--all requires streaming output; use --jsonl"},
      {{"query", "report", "--refresh", "--fresh"},
       2,
       "usage",
       "--refresh cannot combine with --fresh, cursor or all-libraries"},
      {{"query", "report", "--source", "index", "--fresh"},
       2,
       "usage",
       "--fresh requires a scan view"},
      {{"query", "report", "--source", "scan", "--refresh"},
       2,
       "usage",
       "--refresh requires an index view"},
      {{"query", "report", "--source", "index", "--path", dir_},
       4,
       "not_indexed",
       "not indexed"},
      {{"query", "report", "--library", "tree", "--dir", "../x"},
       2,
       "usage",
       "directory cannot escape its root"},
      {{"query", "report", "--all-libraries", "--library", "tree"},
       2,
       "usage",
       "--all-libraries conflicts with --library"},
      {{"query", "report", "--library", "tree", "--cursor", "nonsense"},
       2,
       "bad_cursor",
       "bad page cursor: json decode: invalid character '\\u009e' looking "
       "for beginning of value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    o = Go(args);
    EXPECT_EQ(o.exit, c.exit) << c.message << "\n" << o.out << o.err;
    v = Json(o.out);
    EXPECT_EQ(At(v, {"error", "code"}), c.code) << c.message;
    EXPECT_EQ(At(v, {"error", "message"}), c.message);
  }
}

}  // namespace
