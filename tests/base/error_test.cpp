#include <gtest/gtest.h>

#include "base/error.h"

namespace durev {
namespace {

const Error kSentinel = Error::New("sentinela");

class CodeError final : public ErrorNode {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, WrapKeepsIdentityThroughManyLevels) {
  Error e = Wrap("não leu a credencial: %w", kSentinel);
  e = Wrap("ciclo: %w", e);
  e = Wrap("http[%d]: %w", e);  // a literal %d stays: only %w is replaced
  EXPECT_EQ(e.text(), "http[%d]: ciclo: não leu a credencial: sentinela");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, ErrCanceled));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::New("sentinela"), kSentinel));
}

TEST(Error, WrapWithoutVerbAppendsCauseAndTextInMiddle) {
  EXPECT_EQ(Wrap("abrir", kSentinel).text(), "abrir: sentinela");
  EXPECT_EQ(Wrap("a %w b", kSentinel).text(), "a sentinela b");
  // A path that happens to hold "%w" is kept as it is.
  EXPECT_EQ(Wrap(std::string("não abriu /tmp/100%w.yaml: %w"), kSentinel).text(),
            "não abriu /tmp/100%w.yaml: sentinela");
}

TEST(Error, AsFindsTypedNodeBelowWraps) {
  Error e = Wrap("x: %w", MakeError<CodeError>(3));
  const auto* ce = As<CodeError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 3);
  EXPECT_EQ(As<CodeError>(kSentinel), nullptr);
  EXPECT_EQ(As<CodeError>(Error{}), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = kSentinel;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kSentinel));
  EXPECT_DEATH((void)bad.value(), "value\\(\\) of a failed Result");
}

}  // namespace
}  // namespace durev
