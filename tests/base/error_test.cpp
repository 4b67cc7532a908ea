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
  Error e = wrap("não leu a credencial: %w", kSentinel);
  e = wrap("ciclo: %w", e);
  e = wrap("http[%d]: %w", e);  // a literal %d stays: only %w is replaced
  EXPECT_EQ(e.text(), "http[%d]: ciclo: não leu a credencial: sentinela");
  EXPECT_TRUE(is(e, kSentinel));
  EXPECT_FALSE(is(e, ErrCanceled));
  // Same text is not the same error.
  EXPECT_FALSE(is(Error::New("sentinela"), kSentinel));
}

TEST(Error, WrapWithoutVerbAppendsCauseAndTextInMiddle) {
  EXPECT_EQ(wrap("abrir", kSentinel).text(), "abrir: sentinela");
  EXPECT_EQ(wrap("a %w b", kSentinel).text(), "a sentinela b");
  // A path that happens to hold "%w" is kept as it is.
  EXPECT_EQ(wrap(std::string("não abriu /tmp/100%w.yaml: %w"), kSentinel).text(),
            "não abriu /tmp/100%w.yaml: sentinela");
}

TEST(Error, AsFindsTypedNodeBelowWraps) {
  Error e = wrap("x: %w", make_error<CodeError>(3));
  const auto* ce = as<CodeError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 3);
  EXPECT_EQ(as<CodeError>(kSentinel), nullptr);
  EXPECT_EQ(as<CodeError>(Error{}), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = kSentinel;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(is(bad.error(), kSentinel));
  EXPECT_DEATH((void)bad.value(), "value\\(\\) of a failed Result");
}

}  // namespace
}  // namespace durev
