#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/oserror.h"

namespace base {
namespace {

const Error kErrA = NewError("a failed");
const Error kErrB = NewError("b failed");

struct Custom : ErrorRep {
  std::string Message() const override { return "custom"; }
};

TEST(ErrorTest, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  EXPECT_EQ(kErrA.Message(), "a failed");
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
  EXPECT_EQ(j.Message(), "a failed\nb failed");
  EXPECT_TRUE(Is(j, kErrA));
  EXPECT_TRUE(Is(j, kErrB));
}

TEST(ErrorTest, CodedAndAs) {
  Error c = Coded("not_found", "thing missing", {{"path", "\"/x\""}}, kErrA);
  Error w = Wrap("load", c);
  EXPECT_EQ(ErrorCode(w), "not_found");
  EXPECT_EQ(ErrorDetails(w).at("path"), "\"/x\"");
  EXPECT_TRUE(Is(w, kErrA));
  EXPECT_EQ(ErrorCode(kErrA), "");
  Error custom = Wrap("x", Error(std::make_shared<Custom>()));
  EXPECT_NE(As<Custom>(custom), nullptr);
  EXPECT_EQ(As<Custom>(kErrA), nullptr);
}

TEST(ErrorTest, Result) {
  auto f = [](bool ok) -> Result<int> {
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
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
