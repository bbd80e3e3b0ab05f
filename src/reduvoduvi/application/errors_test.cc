/*
 * Checks that the fixed errors keep their exact text and are still matched by identity after
 * wrapping, and that the coded preparation error can be recovered by type together with its code.
 */
#include "reduvoduvi/application/errors.h"

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace reduvoduvi::application {
namespace {

TEST(ErrorsTest, FixedValuesMatchThroughWrapping) {
  struct Case {
    base::Error err;
    const char* text;
  };
  const Case cases[] = {
      {kErrRepositoryLocked, "reduvoduvi application: repository locked"},
      {kErrUnsupported, "reduvoduvi application: unsupported"},
      {kErrBrowserCursorExpired,
       "browser cursor expired or invalid; restart pagination"},
      {kErrBrowserNotFound, "browser source or revision not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    // The message no longer equals the sentinel's, so base::Is can match only through the cause
    // passed here.
    base::Error wrapped = base::WithCause(
        c.err.Message() + ": active writer " + base::Quote("w1"), c.err);
    EXPECT_TRUE(base::Is(wrapped, c.err)) << c.text;
    EXPECT_EQ(wrapped.Message(),
              std::string(c.text) + ": active writer \"w1\"");
    for (const auto& other : cases) {
      // A wrapped error must match its own sentinel alone: 4 cases give 12 negative checks.
      if (!(other.err == c.err)) {
        EXPECT_FALSE(base::Is(wrapped, other.err));
      }
    }
  }
}

TEST(ErrorsTest, PreparationErrorIsCodedWithNullDetails) {
  base::Error err = NewPreparationError(
      "invalid_config",
      "repository profile expected repo ID \"a\" but target "
      "contains \"b\"");
  // The lookups by type and by code both start from the wrapped error, so they have to see through
  // the wrapping.
  base::Error wrapped = base::Wrap("open", err);
  const auto* p = base::As<PreparationError>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code(), "invalid_config");
  EXPECT_EQ(base::ErrorCode(wrapped), "invalid_config");
  EXPECT_EQ(p->Details(), nullptr);
  EXPECT_EQ(err.Message(),
            "repository profile expected repo ID \"a\" but target contains "
            "\"b\"");
}

}  // namespace
}  // namespace reduvoduvi::application
