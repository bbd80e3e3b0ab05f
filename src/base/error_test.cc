/*
 * Tests error chains from the outside: text, identity, category, code and type lookup through
 * several layers of wrapping, then Result and ScopeExit. The sentinels declared at namespace scope
 * are shared by the tests and told apart by address, so a test may wrap them freely without
 * affecting another.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/oserror.h"

namespace base {
namespace {

constexpr Sentinel kErrA{"a failed"};
constexpr Sentinel kErrB{"b failed"};

// Overrides nothing but the text, so As<Custom>() can find it by its dynamic type alone.
struct Custom : ErrorRep {
  std::string Message() const override { return "custom"; }
};

TEST(ErrorTest, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  EXPECT_EQ(kErrA.Message(), "a failed");
  // Wrapping nil must stay nil, so a caller can wrap a result without checking it first.
  EXPECT_FALSE(Wrap("ctx", nil));
}

TEST(ErrorTest, WrapKeepsIdentityThroughDepth) {
  Error e = Wrap("outer", Wrap("inner", kErrA));
  EXPECT_EQ(e.Message(), "outer: inner: a failed");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_FALSE(Is(e, kErrB));
  // Text-only formatting keeps the text, not the identity.
  Error text_only = NewError("outer: " + kErrA.Message());
  EXPECT_FALSE(Is(text_only, kErrA));
}

TEST(ErrorTest, TwoCausesMatchBoth) {
  Error e =
      WithCauses(kErrA.Message() + ": " + kErrB.Message(), {kErrA, kErrB});
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_TRUE(Is(e, kErrB));
}

TEST(ErrorTest, Join) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({kErrA, Error(), kErrB});
  // The nil in the middle leaves no empty line behind.
  EXPECT_EQ(j.Message(), "a failed\nb failed");
  EXPECT_TRUE(Is(j, kErrA));
  EXPECT_TRUE(Is(j, kErrB));
}

TEST(ErrorTest, CodedAndAs) {
  // Detail values are raw JSON, so the quotes around /x belong to the stored string.
  Error c = Coded("not_found", "thing missing", {{"path", "\"/x\""}}, kErrA);
  Error w = Wrap("load", c);
  // Code and details sit one level down, below a wrapper that has neither.
  EXPECT_EQ(ErrorCode(w), "not_found");
  EXPECT_EQ(ErrorDetails(w).at("path"), "\"/x\"");
  EXPECT_TRUE(Is(w, kErrA));
  EXPECT_EQ(ErrorCode(kErrA), "");
  Error custom = Wrap("x", Error(std::make_shared<Custom>()));
  EXPECT_NE(As<Custom>(custom), nullptr);
  EXPECT_EQ(As<Custom>(kErrA), nullptr);
}

// Sentinels are built at compile time and keep their identity through
// every conversion to Error: two with the same text stay different errors.
constinit const Sentinel kErrLate{"late", Category::kUnavailable};
constexpr Sentinel kErrSameText{"a failed"};
static_assert(std::is_trivially_destructible_v<Sentinel>);

TEST(ErrorTest, SentinelIdentityTextAndCategory) {
  const Error a = kErrA;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, kErrA);
  // The Error points at the constant itself, not at a copy.
  EXPECT_EQ(a.rep(), static_cast<const ErrorRep*>(&kErrA));
  EXPECT_FALSE(a == kErrSameText);
  EXPECT_FALSE(Is(a, kErrSameText));
  // Equal texts next to the unequal identities above: text plays no part in the comparison.
  EXPECT_EQ(kErrSameText.Message(), a.Message());

  // Wrapped with a cause (%w), joined, coded and re-categorised: still found.
  const Error w = WithCause("read x: " + kErrLate.Message(), kErrLate);
  EXPECT_EQ(w.Message(), "read x: late");
  EXPECT_TRUE(Is(Wrap("outer", w), kErrLate));
  EXPECT_TRUE(Is(Join({kErrB, w}), kErrLate));
  EXPECT_TRUE(Is(Coded("busy", "busy", {}, w), kErrLate));
  EXPECT_EQ(CategoryOf(w), Category::kUnavailable);
  // The new link is asked before the sentinel, so kIO hides kUnavailable.
  EXPECT_EQ(CategoryOf(WithCategory(Category::kIO, kErrLate)), Category::kIO);

  // Copies share the link without counting references, and outlive nothing.
  std::vector<Error> copies(3, kErrLate);
  for (const Error& c : copies) EXPECT_TRUE(Is(c, kErrLate));
  EXPECT_EQ(As<Custom>(kErrLate), nullptr);

  // The base package's own sentinels still match errno values.
  EXPECT_TRUE(Is(NewPathError("open", "/x", ENOENT), kErrNotExist));
  EXPECT_EQ(CategoryOf(kErrNotExist), Category::kNotFound);
}

TEST(ErrorTest, Result) {
  auto f = [](bool ok) -> Result<int> {
    // Fail() gives a std::unexpected, which the Result constructors inherited from std::expected
    // accept; the plain 7 becomes the value.
    if (!ok) return Fail(kErrA);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(Is(f(false).error(), kErrA));
}

TEST(ErrorTest, Categories) {
  const Error corrupt = NewError("index corrupt", Category::kCorrupt);
  struct Case {
    Error err;
    Category want;
  };
  // Covers nil, no category, a category on the leaf, one found through a wrapper, errno values,
  // context errors and an override.
  const Case cases[] = {
      {Error(), Category::kNone},
      {kErrA, Category::kNone},
      {corrupt, Category::kCorrupt},
      {Wrap("open x", corrupt), Category::kCorrupt},
      {NewPathError("open", "/x", ENOENT), Category::kNotFound},
      {NewPathError("mkdir", "/x", EEXIST), Category::kAlreadyExists},
      {NewPathError("write", "/x", EIO), Category::kIO},
      {NewPathError("open", "/x", EAGAIN), Category::kUnavailable},
      {Wrap("scan", kErrCanceled), Category::kCancelled},
      {kErrDeadlineExceeded, Category::kCancelled},
      // The outermost category wins over the cause's.
      {WithCategory(Category::kInvalidArgument,
                    NewPathError("open", "/x", ENOENT)),
       Category::kInvalidArgument},
  };
  for (const Case& c : cases) {
    // The text names the failing row; the nil row prints "<nil>".
    EXPECT_EQ(CategoryOf(c.err), c.want) << c.err.Message();
  }
  // Re-categorising keeps the text and the identity of the cause.
  Error w = WithCategory(Category::kUnavailable, kErrA);
  EXPECT_EQ(w.Message(), "a failed");
  EXPECT_TRUE(Is(w, kErrA));
  EXPECT_FALSE(WithCategory(Category::kIO, Error()));
  EXPECT_EQ(CategoryName(Category::kNotFound), "not_found");
}

TEST(ErrorTest, ScopeExitRunsUnlessDismissed) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
  }
  // The guard's scope has closed by now, so its function has run exactly once.
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    guard.Dismiss();
  }
  // Still 1: the dismissed guard added nothing.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
