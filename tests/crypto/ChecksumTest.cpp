#include "crypto/Checksum.h"

#include <gtest/gtest.h>

namespace {

TEST(AdditiveChecksum, SumsBytesFromTheSeed) {
  CAdditiveChecksum sum;
  EXPECT_EQ(sum.GetChecksum(), 0xFFFFFFFFu);
  EXPECT_EQ(sum.Update("abc", 3, 0), 0x126u);
  EXPECT_EQ(sum.Update("abc", 3, 0xFFFFFFFF), 0x125u);
  EXPECT_EQ(sum.GetChecksum(), 0x125u);
  const BYTE abHigh[2] = {0xFF, 0x80};  // bytes count unsigned
  EXPECT_EQ(sum.Update(abHigh, 2, 1), 0x180u);
  EXPECT_EQ(sum.Update(nullptr, 0, 1234), 1234u);
  EXPECT_EQ(sum.GetChecksum(), 1234u);
  EXPECT_EQ(sum.Continue("a", 1), 1234u + 'a');
}

}  // namespace
