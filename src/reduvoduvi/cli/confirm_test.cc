/*
 * Checks the token function against fixed digests for each of the three plan labels, then checks
 * that two inputs which differ only in field boundaries or only in label give different tokens.
 */
#include "reduvoduvi/cli/confirm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reduvoduvi::cli {
namespace {

TEST(ConfirmationTokenTest, DigestOfLabelAndFields) {
  struct Case {
    std::string_view label;
    std::vector<std::string> fields;
    std::string token;
  };
  // The literal tokens pin the exact byte layout, so changing a label, a separator or the
  // truncation makes these rows fail.
  const Case cases[] = {
      {kTokenRevisionDelete, {"r1", "rev-1"}, "927f391aadca688d7f641017"},
      {kTokenGCFinalize, {"r1", "3:100:0"}, "7f56314d3ebb6698bb8c5fe2"},
      // An empty field still adds its separator.
      {kTokenGCMark, {"r1", ""}, "eca105f75a5047896b839885"},
      {kTokenGCMark, {"r1"}, "dd6f9286fe95e1c74b46e771"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfirmationToken(c.label, c.fields), c.token) << c.label;
  }
  // Field boundaries count, and so does the kind.
  const std::vector<std::string> a = {"ab", "c"}, b = {"a", "bc"};
  // Both lists join to "abc"; only the separator before each field tells them apart.
  EXPECT_NE(ConfirmationToken(kTokenGCMark, a),
            ConfirmationToken(kTokenGCMark, b));
  EXPECT_NE(ConfirmationToken(kTokenGCMark, a),
            ConfirmationToken(kTokenRevisionDelete, a));
}

}  // namespace
}  // namespace reduvoduvi::cli
