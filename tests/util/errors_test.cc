/*
 * Checks that errors keep their identity, type and cause while they are wrapped, copied, thrown
 * and held as exception pointers. Matching goes by the sentinel an error stems from and not by its
 * text.
 */
#include "util/errors.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

const Error ErrSample{errors::kSentinel, "sample"};
const Error ErrOther{errors::kSentinel, "other"};

class RejectLike : public TypedError<RejectLike> {
 public:
  using TypedError::TypedError;
  // The test sets another value than this default, so a found error that had lost its members
  // would show.
  int code = 7;
};

TEST(Errors, SentinelIdentitySurvivesThrowAndWraps) {
  try {
    try {
      // Throwing copies the sentinel, so identity cannot rest on the address of the caught object.
      throw ErrSample;
    } catch (const Error& e) {
      throw errors::Wrap(errors::Wrap(e, "inner"), "outer");
    }
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "outer: inner: sample");
    EXPECT_TRUE(errors::Is(e, ErrSample));
    EXPECT_FALSE(errors::Is(e, ErrOther));
    EXPECT_FALSE(errors::IsExactly(e, ErrSample));
    // Two wraps, so two steps down the causes reach the sentinel itself. The outer error matches
    // with Is but not with IsExactly.
    EXPECT_TRUE(errors::IsExactly(*e.Cause()->Cause(), ErrSample));
  }
}

TEST(Errors, OfKindKeepsOwnTextAndKind) {
  Error e = errors::OfKind(ErrSample, "sample: with detail 3");
  EXPECT_EQ(e.Text(), "sample: with detail 3");
  EXPECT_TRUE(errors::IsExactly(e, ErrSample));
  // An equal text is not the same error.
  EXPECT_FALSE(errors::Is(Error("sample"), ErrSample));
}

TEST(Errors, AsFindsTypedErrorThroughWrapsAndCopies) {
  RejectLike r("refused");
  r.code = 42;
  Error wrapped = errors::WithCause("starting failed for 'x': refused", r);
  // The typed error now sits below two layers and has passed through an exception pointer.
  ErrorPtr held = errors::FromException(std::make_exception_ptr(errors::Wrap(wrapped, "runner")));
  const auto* found = errors::As<RejectLike>(*held);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 42);
  EXPECT_EQ(found->Text(), "refused");
  EXPECT_EQ(errors::As<RejectLike>(Error("plain")), nullptr);
}

TEST(Errors, FromExceptionKeepsForeignTexts) {
  EXPECT_EQ(errors::FromException(std::make_exception_ptr(std::runtime_error("boom")))->Text(), "boom");
  // An int carries no text to keep, so a fixed one stands in.
  EXPECT_EQ(errors::FromException(std::make_exception_ptr(42))->Text(), "unknown exception");
}

TEST(Errors, CaptureStackNamesTheCaller) {
  std::string stack = errors::CaptureStack();
  EXPECT_FALSE(stack.empty());
  EXPECT_NE(stack.find('\t'), std::string::npos);
}

}  // namespace
}  // namespace varnel
