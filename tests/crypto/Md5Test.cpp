#include "crypto/Md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/FingerprintSalt.h"

#ifdef CREDFLOW_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#endif

namespace {

std::string HexDigest(const BYTE* p) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < CMd5::kDigestBytes; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string Digest(const void* p, size_t n) {
  CMd5 md5;
  md5.Init();
  md5.Update(p, static_cast<DWORD>(n));
  BYTE abDigest[16];
  md5.Final(abDigest);
  return HexDigest(abDigest);
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* message;
    const char* digest;
  };
  const Case kSuite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kSuite) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Digest(c.message, std::strlen(c.message)), c.digest);

    // The same message fed in pieces of every size carries partial blocks over.
    const size_t n = std::strlen(c.message);
    for (size_t piece = 1; piece <= 65 && piece <= n; piece += 7) {
      CMd5 md5;
      md5.Init();
      for (size_t i = 0; i < n; i += piece) md5.Update(c.message + i, static_cast<DWORD>(std::min(piece, n - i)));
      BYTE abDigest[16];
      md5.Final(abDigest);
      EXPECT_EQ(HexDigest(abDigest), c.digest) << "pieces of " << piece;
    }
  }
}

TEST(Md5, ContextIsZeroOutsideAComputation) {
  const BYTE abZero[sizeof(CMd5)] = {};
  CMd5 md5;
  EXPECT_EQ(0, std::memcmp(&md5, abZero, sizeof md5));
  md5.Init();
  md5.Update("some bytes left in the buffer", 29);
  BYTE abDigest[16];
  md5.Final(abDigest);
  EXPECT_EQ(0, std::memcmp(&md5, abZero, sizeof md5));
  CString strFingerprint;
  md5.Fingerprint(u"secret", strFingerprint);
  EXPECT_EQ(0, std::memcmp(&md5, abZero, sizeof md5));
}

#ifdef CREDFLOW_HAVE_OPENSSL
TEST(Md5Reference, MatchesLibcryptoForEveryLengthUpTo200) {
  std::mt19937 rng(1321);
  for (size_t n = 0; n <= 200; ++n) {
    std::vector<BYTE> data(n);
    for (auto& b : data) b = static_cast<BYTE>(rng());
    BYTE abExpected[MD5_DIGEST_LENGTH];
    MD5(data.data(), n, abExpected);
    EXPECT_EQ(Digest(data.data(), n), HexDigest(abExpected)) << n << " bytes";
  }
}
#endif

// The salts, then the code units as little-endian byte pairs.
std::string ExpectedFingerprint(const std::u16string& units) {
  std::string bytes(FingerprintSaltFirst());
  bytes += FingerprintSaltSecond();
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  CMd5 md5;
  md5.Init();
  md5.Update(bytes.data(), static_cast<DWORD>(bytes.size()));
  BYTE d[16];
  md5.Final(d);
  CString s;
  for (int k = 0; k < 8; ++k) s.AppendFormat(k ? u"-%04X" : u"%04X", d[2 * k] | d[2 * k + 1] << 8);
  std::string out;
  for (char16_t ch : s.Str()) out += static_cast<char>(ch);
  return out;
}

std::string Narrow(const CString& s) {
  std::string out;
  for (char16_t ch : s.Str()) out += static_cast<char>(ch);
  return out;
}

TEST(Md5Fingerprint, SaltsAreTheFamilysFixedTexts) {
  EXPECT_EQ(FingerprintSaltFirst().size(), 31u);
  EXPECT_EQ(FingerprintSaltSecond().size(), 35u);
  for (char ch : std::string(FingerprintSaltFirst()) + std::string(FingerprintSaltSecond())) {
    EXPECT_TRUE(ch > 0x20 && ch < 0x7F);
  }
}

TEST(Md5Fingerprint, DigestsSaltsThenUtf16Units) {
  CMd5 md5;
  CString strFingerprint;
  // A character above U+00FF contributes both bytes of its code unit.
  const std::u16string kTexts[] = {u"", u"HOST01", u"caf\u00e9", u"\u4e2d\u6587", u"S-1-5-21-1-2-3"};
  for (const auto& text : kTexts) {
    md5.Fingerprint(CString(text), strFingerprint);
    EXPECT_EQ(Narrow(strFingerprint), ExpectedFingerprint(text));
  }

  // Known values, computed independently: they pin the salts, the byte order
  // of the code units and of each group (digest bytes EE 4F print as 4FEE).
  struct Known {
    const char16_t* text;
    const char16_t* fingerprint;
  };
  const Known kKnown[] = {
      {u"", u"4FEE-C4BB-1E03-AB08-0049-7840-78B5-C21D"},
      {u"HOST01", u"E0E0-701A-0395-DB7F-B70B-2F25-128E-0BA0"},
      {u"\u4e2d\u6587", u"0579-98DD-2787-43CE-E173-821E-D3CD-422E"},
  };
  for (const auto& k : kKnown) {
    md5.Fingerprint(k.text, strFingerprint);
    EXPECT_EQ(strFingerprint, k.fingerprint);
  }
}

TEST(Md5Fingerprint, ShapeIsEightUpperCaseGroups) {
  CMd5 md5;
  std::mt19937 rng(39);
  for (int n = 0; n < 50; ++n) {
    CString strText;
    for (int i = 0; i < n; ++i) strText += static_cast<char16_t>(rng() % 0xD7FF + 1);
    CString strFingerprint;
    md5.Fingerprint(strText, strFingerprint);
    ASSERT_EQ(strFingerprint.GetLength(), CMd5::kFingerprintLength);
    for (int i = 0; i < 39; ++i) {
      const char16_t ch = strFingerprint[i];
      if ((i + 1) % 5 == 0) EXPECT_EQ(ch, u'-') << i;
      else EXPECT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F')) << i;
    }
  }
}

TEST(Md5Fingerprint, ListsJoinTheirTextsWithoutSeparators) {
  CMd5 md5;
  CString strEmptyList, strOneEmpty, strSaltsOnly;
  md5.FingerprintList(nullptr, 0, strEmptyList);
  md5.FingerprintList(CStringArray{CString()}, strOneEmpty);
  EXPECT_EQ(strEmptyList, strOneEmpty);
  EXPECT_EQ(Narrow(strEmptyList), ExpectedFingerprint(u""));

  CString strSplitA, strSplitB, strWhole, strOther;
  md5.FingerprintList(CStringArray{u"MACHINE", u"-KEY"}, strSplitA);
  md5.FingerprintList(CStringArray{u"MACH", u"", u"INE-KEY"}, strSplitB);
  md5.Fingerprint(u"MACHINE-KEY", strWhole);
  EXPECT_EQ(strSplitA, strWhole);
  EXPECT_EQ(strSplitB, strWhole);
  md5.FingerprintList(CStringArray{u"-KEY", u"MACHINE"}, strOther);
  EXPECT_NE(strOther, strWhole);

  // The same text gives the same fingerprint after others in between.
  CString strAgain;
  md5.Fingerprint(u"MACHINE-KEY", strAgain);
  EXPECT_EQ(strAgain, strWhole);
}

}  // namespace
