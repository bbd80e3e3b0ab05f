#include "zodoriduvi/cli/manifest.h"

#include <gtest/gtest.h>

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
  for (const base::JsonMember& m : v->members()) {
    EXPECT_LT(last, m.name);
    last = m.name;
  }
  // Every published row of the catalogue, in its order.
  std::vector<std::string> published;
  for (const CommandSpec& row : Tables().commands) {
    if (row.stage <= kMaxPublishedStage) published.push_back(row.name);
  }
  const auto& commands = v->Find("commands")->elements();
  ASSERT_EQ(commands.size(), published.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].Find("name")->text(), published[i]);
  }
  EXPECT_EQ(v->Find("storage")->kind(), base::JsonValue::Kind::kNull);
  EXPECT_EQ(v->Find("target")->text(), "local");
  const base::JsonValue* codes = v->Find("exitCodes");
  ASSERT_EQ(codes->members().size(), 12u);
  int sevens = 0;
  for (const base::JsonMember& m : codes->members()) {
    if (m.value.text() == "7") ++sevens;
  }
  EXPECT_EQ(sevens, 3);

  c.config.default_target = "quillora:home";
  Request r;
  std::ostringstream out, err;
  base::Result<CommandResult> owner =
      ManifestCommand(base::Context(), out, err, r, c);
  ASSERT_FALSE(owner);
  EXPECT_EQ(Classify(owner.error()).code, "unsupported");
}

}  // namespace
}  // namespace zodoriduvi::cli
