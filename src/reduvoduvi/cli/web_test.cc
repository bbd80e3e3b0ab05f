/*
 * Checks which web backup settings ask for a session, which are refused, and how such errors are
 * reported. No runtime or repository is opened.
 */
#include "reduvoduvi/cli/web.h"

#include <gtest/gtest.h>

#include "reduvoduvi/repository/read_errors.h"

namespace reduvoduvi::cli {
namespace {

TEST(WebTest, Settings) {
  WebConfig none;
  EXPECT_EQ(*CheckWebConfig(none), false);
  WebConfig blank;
  blank.target_supplied = true;
  blank.target = "  ";
  // The named repository does not rescue the blank target, because the target check runs first.
  blank.repository = "nas";
  EXPECT_EQ(CheckWebConfig(blank).error().Message(),
            "backup target cannot be empty");
  WebConfig source;
  source.source_supplied = true;
  EXPECT_EQ(CheckWebConfig(source).error().Message(),
            "backup source/revision requires --backup-target or "
            "--backup-repository");
  WebConfig revision;
  revision.revision = "latest";
  // A failed Result tests false, so this expects a refusal and not a false value.
  EXPECT_FALSE(CheckWebConfig(revision));
  WebConfig named;
  named.repository = "nas";
  named.config_dir = "/c";
  EXPECT_EQ(*CheckWebConfig(named), true);
  CommonFlags f = WebCommonFlags(named);
  EXPECT_TRUE(f.repository_supplied);
  EXPECT_FALSE(f.target_supplied);
  EXPECT_EQ(f.config_dir, "/c");

  WebFailureReport r = WebFailure(CheckWebConfig(blank).error());
  EXPECT_EQ(r.code, "usage");
  EXPECT_EQ(r.exit_code, 2);
  // Classification sees through the wrapping and replaces the message, so "open" does not appear
  // in the report.
  r = WebFailure(base::Wrap("open", repository::kErrRevisionNotFound));
  EXPECT_EQ(r.code, "not_found");
  EXPECT_EQ(r.message, "requested source or revision is unavailable");
  EXPECT_EQ(r.exit_code, 4);
}

}  // namespace
}  // namespace reduvoduvi::cli
