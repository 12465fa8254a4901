// The throttle of old-password checks on a clock of the test's own.
#include "processing/OldPasswordThrottle.h"

#include <gtest/gtest.h>

#include "platform/Text.h"

namespace {

constexpr DWORD kDc1 = 0x0A000001, kDc2 = 0x0A000002;

COldPasswordLimits Limits(DWORD dwAccount, DWORD dwAddress) {
  COldPasswordLimits l;
  l.dwAccountFailures = dwAccount;
  l.dwAddressFailures = dwAddress;
  l.dwWindowSeconds = 60;
  l.dwLockoutSeconds = 300;
  return l;
}

TEST(OldPasswordThrottle, AccountLocksAtItsLimitForTheLockoutTimeWithOneLineEach) {
  COldPasswordThrottle t;
  const COldPasswordLimits l = Limits(3, 0);
  const CString alice = COldPasswordThrottle::AccountKey(u"corp", u"Alice");
  EXPECT_TRUE(alice == COldPasswordThrottle::AccountKey(u"CORP", u"ALICE"));
  CStringArray lines;
  t.RecordFailure(alice, kDc1, 100, l, lines);
  t.RecordFailure(alice, kDc2, 101, l, lines);
  EXPECT_FALSE(t.IsLockedOut(alice, kDc1, 102));
  EXPECT_TRUE(lines.empty());
  t.RecordFailure(alice, kDc1, 102, l, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ToUtf8(lines[0]), "Warn ..: Old-password checks for CORP\\ALICE locked out for 300 seconds after 3 failed checks");
  // Locked from every address, other accounts not.
  EXPECT_TRUE(t.IsLockedOut(alice, kDc2, 103));
  EXPECT_TRUE(t.IsLockedOut(alice, kDc1, 401));
  EXPECT_FALSE(t.IsLockedOut(COldPasswordThrottle::AccountKey(u"CORP", u"bob"), kDc1, 103));
  // Over after the lock-out time, and counted from zero again.
  EXPECT_FALSE(t.IsLockedOut(alice, kDc1, 402));
  t.RecordFailure(alice, kDc1, 402, l, lines);
  t.RecordFailure(alice, kDc1, 403, l, lines);
  EXPECT_FALSE(t.IsLockedOut(alice, kDc1, 404));
  EXPECT_EQ(lines.size(), 1u);
}

TEST(OldPasswordThrottle, FailuresOutsideTheWindowAndBeforeASuccessDoNotCount) {
  COldPasswordThrottle t;
  const COldPasswordLimits l = Limits(3, 0);
  const CString alice = COldPasswordThrottle::AccountKey(u"CORP", u"alice");
  CStringArray lines;
  t.RecordFailure(alice, kDc1, 100, l, lines);
  t.RecordFailure(alice, kDc1, 150, l, lines);
  t.RecordFailure(alice, kDc1, 161, l, lines);  // the window began at 100
  EXPECT_FALSE(t.IsLockedOut(alice, kDc1, 162));
  t.RecordFailure(alice, kDc1, 170, l, lines);
  t.RecordSuccess(alice);
  t.RecordFailure(alice, kDc1, 171, l, lines);
  t.RecordFailure(alice, kDc1, 172, l, lines);
  EXPECT_FALSE(t.IsLockedOut(alice, kDc1, 173));
  EXPECT_TRUE(lines.empty());
}

TEST(OldPasswordThrottle, AddressLocksAcrossAccountsAndZeroIsNoLimit) {
  COldPasswordThrottle t;
  CStringArray lines;
  const COldPasswordLimits l = Limits(0, 4);
  for (int i = 0; i < 4; ++i) {
    CString user;
    user.Format(u"user%d", i);
    t.RecordFailure(COldPasswordThrottle::AccountKey(u"CORP", user), kDc1, 100, l, lines);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ToUtf8(lines[0]),
            "Warn ..: Old-password checks from client 10.0.0.1 locked out for 300 seconds after 4 failed checks");
  const CString fresh = COldPasswordThrottle::AccountKey(u"CORP", u"fresh");
  EXPECT_TRUE(t.IsLockedOut(fresh, kDc1, 101));
  EXPECT_FALSE(t.IsLockedOut(fresh, kDc2, 101));
  // No account limit: one account's failures from many addresses never lock it.
  for (DWORD a = 0; a < 50; ++a) t.RecordFailure(fresh, kDc2 + 1 + a, 102, l, lines);
  EXPECT_FALSE(t.IsLockedOut(fresh, kDc2, 103));
}

}  // namespace
