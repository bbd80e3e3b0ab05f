/*
 * Checks the capabilities manifest by building it, parsing the JSON back and looking at the parsed
 * tree, so a wrong key or value shows up as a consumer would read it. The first test covers the
 * local target and the refusal of an owner target that is not attached. The second fills an Info
 * by hand, needs no running instance, and changes its operations between two builds to see the
 * rows change with them.
 */
#include "zodoriduvi/cli/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace zodoriduvi::cli {
namespace {

TEST(LocalManifestTest, KeysCommandsAndExitGroups) {
  EffectiveConfig c;
  c.config.default_target = "local";
  base::Result<std::string> json = LocalManifest(c);
  ASSERT_TRUE(json);
  base::Result<base::JsonValue> v = base::ParseJson(*json);
  ASSERT_TRUE(v);
  // Keys ascending, as every string-keyed table of the tree.
  std::string last;
  // The comparison is strict and starts from an empty string, so a duplicate key or an empty one
  // fails as well as a key out of order.
  for (const base::JsonMember& m : v->members()) {
    EXPECT_LT(last, m.name);
    last = m.name;
  }
  // Every published row of the catalogue, in its order.
  std::vector<std::string> published;
  // The expected names come from the catalogue itself, so a newly published row needs no edit
  // here, while a row above kMaxPublishedStage must stay out.
  for (const CommandSpec& row : Tables().commands) {
    if (row.stage <= kMaxPublishedStage) published.push_back(row.name);
  }
  const auto& commands = v->Find("commands")->elements();
  // An assertion rather than an expectation: the loop below indexes both lists with one counter.
  ASSERT_EQ(commands.size(), published.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].Find("name")->text(), published[i]);
  }
  EXPECT_EQ(v->Find("storage")->kind(), base::JsonValue::Kind::kNull);
  EXPECT_EQ(v->Find("target")->text(), "local");
  const base::JsonValue* codes = v->Find("exitCodes");
  ASSERT_EQ(codes->members().size(), 12u);
  // Several failure groups may share one process exit code, so the twelve names do not mean twelve
  // numbers; three of them must carry 7.
  int sevens = 0;
  for (const base::JsonMember& m : codes->members()) {
    if (m.value.text() == "7") ++sevens;
  }
  EXPECT_EQ(sevens, 3);

  // The same configuration now names an owner target, so ManifestCommand has to fail before it
  // gives any manifest, with the message a user would see.
  c.config.default_target = "quillora:home";
  Request r;
  std::ostringstream out, err;
  base::Result<CommandResult> owner =
      ManifestCommand(base::Context(), out, err, r, c);
  ASSERT_FALSE(owner);
  EXPECT_EQ(Classify(owner.error()).message,
            "instance not attached; use instance attach");
}

// The rows an attached instance keeps, by the operations it offers.
TEST(OwnerManifestTest, RowsOptionsAndExamplesFollowTheInstance) {
  EffectiveConfig c;
  c.config.default_target = "quillora:home";
  readprotocol::Info info;
  info.instance_id = "inst-1";
  info.operations = {"query"};
  // Captures the configuration and info by reference, so each call builds from their current
  // values. It uses expectations because a fatal assertion cannot return from a lambda that yields
  // a value; a failed build is parsed as an empty object.
  auto rows = [&]() {
    base::Result<std::string> json = OwnerManifest(c, info);
    EXPECT_TRUE(json);
    base::Result<base::JsonValue> v = base::ParseJson(json ? *json : "{}");
    EXPECT_TRUE(v);
    return v ? *v : base::JsonValue();
  };
  base::JsonValue v = rows();
  std::vector<std::string> names;
  for (const base::JsonValue& row : v.Find("commands")->elements()) {
    names.push_back(row.Find("name")->text());
  }
  // With only "query" offered, these rows stay although three of them are not named in the
  // operations.
  for (const char* kept : {"query", "library list", "index status", "doctor"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
  }
  for (const char* gone : {"ls", "timeline", "space top", "space summary",
                           "index build", "analyze", "disks", "space ls"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), gone), names.end()) << gone;
  }
  std::vector<std::string> globals;
  for (const base::JsonValue& g : v.Find("globalOptions")->elements()) {
    globals.push_back(g.text());
  }
  EXPECT_EQ(globals.size(), 17u);
  EXPECT_EQ(std::find(globals.begin(), globals.end(), "print0"), globals.end());
  EXPECT_EQ(v.Find("exitCodes")->members().size(), 12u);
  EXPECT_EQ(v.Find("writable")->boolean(), false);

  // Operation names use a dot where command names use a space: "space.top" brings in the row
  // "space top".
  info.operations = {"query", "space.top", "ls"};
  v = rows();
  for (const base::JsonValue& row : v.Find("commands")->elements()) {
    const std::string name = row.Find("name")->text();
    std::vector<std::string> options;
    for (const base::JsonValue& o : row.Find("options")->elements()) {
      options.push_back(o.text());
    }
    auto has = [&](const char* o) {
      return std::find(options.begin(), options.end(), o) != options.end();
    };
    if (name == "query") {
      EXPECT_TRUE(has("cursor") && has("limit") && has("source"));
      // These options need the filesystem or a rebuild, which an attached instance does not offer
      // through its cached indexes.
      EXPECT_FALSE(has("path") || has("fresh") || has("refresh") ||
                   has("verify-exists"));
    }
    if (name == "space top") {
      EXPECT_FALSE(has("cursor") || has("scope") || has("metric"));
      for (const base::JsonValue& d : row.Find("optionDetails")->elements()) {
        if (d.Find("name")->text() != "source") continue;
        EXPECT_EQ(d.Find("default")->text(), "explicit index required");
        EXPECT_EQ(d.Find("choices")->elements().size(), 2u);
      }
      EXPECT_EQ(row.Find("notes")->elements().size(), 2u);
    }
    if (name == "ls") {
      std::vector<std::string> argv;
      for (const base::JsonValue& a :
           row.Find("examples")->elements()[0].Find("argv")->elements()) {
        argv.push_back(a.text());
      }
      // The example must carry the configured target, so that it addresses this instance and not
      // the local machine.
      EXPECT_EQ(argv,
                (std::vector<std::string>{"ls", "--target", "quillora:home",
                                          "--library", "LIBRARY_ID"}));
    }
    // Find gives null for an absent key, so the examples key has to be left out, not written as an
    // empty array.
    if (name == "help" || name == "doctor" || name == "library list") {
      EXPECT_EQ(row.Find("examples"), nullptr) << name;
    }
  }
}

}  // namespace
}  // namespace zodoriduvi::cli
