/*
 * Checks the frame size limit. EncodeFrame and CheckFrameSize accept text up to and including
 * kMaxFrameBytes. Anything longer is rejected with ErrFrameTooLarge, which is recognised by
 * identity even after wrapping.
 */
#include <gtest/gtest.h>

#include "contract/contract.h"

namespace durev::contract {
namespace {

// An sql_rows frame whose text is exactly n bytes long.
SQLRows rowsOfSize(size_t n) {
  SQLRows r;
  r.id = "q";
  // Measures a record whose single cell is an empty string, then pads that cell with x so the
  // encoding reaches exactly n bytes. n must be at least this base size.
  const size_t empty = Encode(SQLRows{.id = "q", .rows = {{R"("")"}}}).size();
  r.rows = {{'"' + std::string(n - empty, 'x') + '"'}};
  return r;
}

TEST(FrameTest, LimitIsInclusive) {
  struct Case {
    size_t size;
    bool fits;
  };
  // The sizes are one below, at, one above and twice the limit.
  for (const Case c : {Case{kMaxFrameBytes - 1, true}, Case{kMaxFrameBytes, true}, Case{kMaxFrameBytes + 1, false},
                       Case{2 * kMaxFrameBytes, false}}) {
    SQLRows rows = rowsOfSize(c.size);
    ASSERT_EQ(Encode(rows).size(), c.size);
    auto frame = EncodeFrame(rows);
    EXPECT_EQ(frame.ok(), c.fits) << c.size;
    if (c.fits) {
      EXPECT_EQ(frame->size(), c.size);
    } else {
      EXPECT_TRUE(Is(frame.error(), ErrFrameTooLarge)) << c.size;
      EXPECT_EQ(frame.error().text(), "frame acima de 8 MiB");
    }
  }
}

TEST(FrameTest, CheckFrameSize) {
  // Empty text is within the limit and gives no error.
  EXPECT_FALSE(CheckFrameSize(""));
  EXPECT_FALSE(CheckFrameSize(std::string(kMaxFrameBytes, ' ')));
  auto err = CheckFrameSize(std::string(kMaxFrameBytes + 1, ' '));
  ASSERT_TRUE(err);
  // Recognised by identity through wrapping, not by text.
  EXPECT_TRUE(Is(Wrap("não enviou: %w", err), ErrFrameTooLarge));
  EXPECT_FALSE(Is(durev::Error::New("frame acima de 8 MiB"), ErrFrameTooLarge));
}

}  // namespace
}  // namespace durev::contract
