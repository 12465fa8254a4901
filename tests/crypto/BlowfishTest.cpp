#include "crypto/Blowfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef CREDFLOW_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#endif

namespace {

std::vector<BYTE> Hex(const char* psz) {
  std::vector<BYTE> out;
  for (size_t i = 0; psz[i] && psz[i + 1]; i += 2) out.push_back(static_cast<BYTE>(std::stoi(std::string(psz + i, 2), nullptr, 16)));
  return out;
}

DWORD Be32(const BYTE* p) { return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3]; }

// Enciphers one block of the vector's plaintext and checks both directions.
void ExpectBlock(const CBlowfish& bf, const std::vector<BYTE>& plain, const std::vector<BYTE>& cipher) {
  DWORD l = Be32(plain.data()), r = Be32(plain.data() + 4);
  bf.ProcessBlock(l, r, CBlowfish::encipher);
  EXPECT_EQ(l, Be32(cipher.data()));
  EXPECT_EQ(r, Be32(cipher.data() + 4));
  bf.ProcessBlock(l, r, CBlowfish::decipher);
  EXPECT_EQ(l, Be32(plain.data()));
  EXPECT_EQ(r, Be32(plain.data() + 4));
}

struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The algorithm author's published ECB vectors (8-byte keys).
const EcbVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

TEST(BlowfishVectors, PublishedEcbSet) {
  for (const auto& v : kEcbVectors) {
    SCOPED_TRACE(v.key);
    const auto key = Hex(v.key);
    CBlowfish bf(key.data(), static_cast<int>(key.size()));
    ExpectBlock(bf, Hex(v.plain), Hex(v.cipher));
  }
}

// The variable-key set: the first n bytes of one key, n = 1 to 24, over the
// plaintext FEDCBA9876543210.
TEST(BlowfishVectors, PublishedVariableKeySet) {
  const auto key = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const char* const kCipher[24] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
      "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
      "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
      "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080"};
  for (int n = 1; n <= 24; ++n) {
    SCOPED_TRACE(n);
    CBlowfish bf(key.data(), n);
    ExpectBlock(bf, Hex("FEDCBA9876543210"), Hex(kCipher[n - 1]));
  }
}

TEST(BlowfishVectors, PublishedTextKeys) {
  // Given as bytes without a terminator, as their authors use them.
  CBlowfish alphabet("abcdefghijklmnopqrstuvwxyz", 26);
  ExpectBlock(alphabet, Hex("424C4F5746495348"), Hex("324ED0FEF413A203"));
  CBlowfish galt("Who is John Galt?", 17);
  ExpectBlock(galt, Hex("FEDCBA9876543210"), Hex("CC91732B8022F684"));
}

// The published CBC example, chained from its own vector.
TEST(BlowfishVectors, PublishedCbcExample) {
  const auto key = Hex("0123456789ABCDEFF0E1D2C3B4A59687");
  CBlowfish bf(key.data(), static_cast<int>(key.size()));
  BYTE abData[32] = {};
  std::memcpy(abData, "7654321 Now is the time for ", 29);
  const auto cipher = Hex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
  BYTE abVector[8];
  const auto iv = Hex("FEDCBA9876543210");
  std::memcpy(abVector, iv.data(), 8);

  BYTE abOut[32];
  bf.ChainBlocks(abData, abOut, sizeof abOut, abVector, CBlowfish::encipher);
  EXPECT_EQ(std::vector<BYTE>(abOut, abOut + 32), cipher);
  EXPECT_EQ(std::vector<BYTE>(abVector, abVector + 8), std::vector<BYTE>(cipher.end() - 8, cipher.end()));

  // Deciphering into another buffer, and in place in two calls that pass the vector on.
  BYTE abPlain[32];
  std::memcpy(abVector, iv.data(), 8);
  bf.ChainBlocks(abOut, abPlain, sizeof abPlain, abVector, CBlowfish::decipher);
  EXPECT_EQ(0, std::memcmp(abPlain, abData, 32));
  std::memcpy(abVector, iv.data(), 8);
  bf.ChainBlocks(abOut, abOut, 8, abVector, CBlowfish::decipher);
  bf.ChainBlocks(abOut + 8, abOut + 8, 24, abVector, CBlowfish::decipher);
  EXPECT_EQ(0, std::memcmp(abOut, abData, 32));
}

TEST(Blowfish, BufferLengthsThatAreNotWholeBlocksAreRefused) {
  const CBlowfish bf("key", 3);
  struct Case {
    DWORD dwLength;
    BOOL bResult;
  };
  const Case kCases[] = {{0, TRUE}, {1, FALSE}, {7, FALSE}, {8, TRUE}, {12, FALSE}, {15, FALSE}, {16, TRUE}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dwLength);
    std::vector<BYTE> buffer(24);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<BYTE>(i * 7 + 1);
    const auto original = buffer;
    EXPECT_EQ(bf.Encrypt(buffer.data(), c.dwLength), c.bResult);
    EXPECT_EQ(std::equal(buffer.begin(), buffer.begin() + c.dwLength, original.begin()), c.bResult == FALSE || c.dwLength == 0);
    EXPECT_TRUE(std::equal(buffer.begin() + c.dwLength, buffer.end(), original.begin() + c.dwLength));
    EXPECT_EQ(bf.Decrypt(buffer.data(), c.dwLength), c.bResult);
    EXPECT_EQ(buffer, original);
  }
}

TEST(Blowfish, EveryCallStartsFromTheFixedVector) {
  const CBlowfish bf("session", 7);
  BYTE abFirst[16] = {}, abSecond[16] = {};  // two identical zero blocks each
  ASSERT_TRUE(bf.Encrypt(abFirst, sizeof abFirst));
  ASSERT_TRUE(bf.Encrypt(abSecond, sizeof abSecond));
  EXPECT_EQ(0, std::memcmp(abFirst, abSecond, 16));
  EXPECT_NE(0, std::memcmp(abFirst, abFirst + 8, 8));

  // The first block is the zero block XOR the vector, enciphered.
  DWORD l = 0x3C71A40E, r = 0x5BD2861F;
  bf.ProcessBlock(l, r, CBlowfish::encipher);
  EXPECT_EQ(l, Be32(abFirst));
  EXPECT_EQ(r, Be32(abFirst + 4));

  ASSERT_TRUE(bf.Decrypt(abFirst, sizeof abFirst));
  const BYTE abZero[16] = {};
  EXPECT_EQ(0, std::memcmp(abFirst, abZero, 16));
}

// Compares the key schedules of two objects through the ciphertext of a
// buffer long enough to touch every S-box entry many times over.
bool SameSchedule(const CBlowfish& a, const CBlowfish& b) {
  std::vector<BYTE> x(4096), y;
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<BYTE>(i * 31 + 5);
  y = x;
  a.Encrypt(x.data(), static_cast<DWORD>(x.size()));
  b.Encrypt(y.data(), static_cast<DWORD>(y.size()));
  return x == y;
}

TEST(BlowfishKey, LengthConventions) {
  BYTE abKey[80];
  for (int i = 0; i < 80; ++i) abKey[i] = static_cast<BYTE>(0xA0 + i);

  // Only the first 72 bytes count.
  EXPECT_TRUE(SameSchedule(CBlowfish(abKey, 80), CBlowfish(abKey, 72)));
  EXPECT_FALSE(SameSchedule(CBlowfish(abKey, 71), CBlowfish(abKey, 72)));

  // A 22-byte key repeats from its first byte until 72 bytes are used.
  BYTE abRepeated[72];
  for (int i = 0; i < 72; ++i) abRepeated[i] = abKey[i % 22];
  EXPECT_TRUE(SameSchedule(CBlowfish(abKey, 22), CBlowfish(abRepeated, 72)));

  // Only the low 16 bits of the length count.
  EXPECT_TRUE(SameSchedule(CBlowfish(abKey, 0x10000 + 5), CBlowfish(abKey, 5)));

  // No key bytes at all: one zero byte, the buffer untouched.
  const BYTE abZero[1] = {0};
  EXPECT_TRUE(SameSchedule(CBlowfish(nullptr, 0), CBlowfish(abZero, 1)));
  EXPECT_TRUE(SameSchedule(CBlowfish(abKey, -3), CBlowfish(abZero, 1)));
}

TEST(BlowfishKey, TextKeysIncludeTheirTerminatingZero) {
  EXPECT_TRUE(SameSchedule(CBlowfish(CString(u"abc")), CBlowfish("abc", 4)));
  EXPECT_FALSE(SameSchedule(CBlowfish(CString(u"abc")), CBlowfish("abc", 3)));

  // Through the ANSI code page: e-acute is one byte 0xE9, the euro sign 0x80,
  // a character the code page lacks becomes "?".
  EXPECT_TRUE(SameSchedule(CBlowfish(CString(u"caf\u00e9\u20ac\u4e00")), CBlowfish("caf\xe9\x80?", 7)));

  // The empty text is the single zero byte.
  EXPECT_TRUE(SameSchedule(CBlowfish(CString()), CBlowfish("", 1)));

  // Longer text is cut at 72 bytes, where the key ends anyway.
  std::string strLong(600, 'k');
  for (size_t i = 0; i < strLong.size(); ++i) strLong[i] = static_cast<char>('a' + i % 26);
  CString strText;
  for (char ch : strLong) strText += static_cast<char16_t>(ch);
  EXPECT_TRUE(SameSchedule(CBlowfish(strText), CBlowfish(strLong.data(), 72)));
}

// Schedules built side by side are each the one SetKey builds from the same
// key, for every count of ciphers (passes of four, two and one), with keys
// of every length convention among them; Wipe clears one.
TEST(BlowfishKey, SchedulesBuiltTogetherAreTheSingleOnes) {
  BYTE abKey[80];
  for (int i = 0; i < 80; ++i) abKey[i] = static_cast<BYTE>(0x31 + 7 * i);
  const CBlowfish::CKey keys[] = {{abKey, 22}, {abKey + 1, 80}, {nullptr, 0}, {abKey, 0x10000 + 5},
                                  {abKey + 2, 1}, {abKey, -3},   {abKey + 3, 72}};
  const CString texts[] = {u"k1", u"", u"caf\u00e9\u20ac", CString(std::u16string(100, u'x').c_str()), u"a",
                           u"bb", u"ccc"};
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    std::vector<CBlowfish> ciphers(static_cast<size_t>(n), CBlowfish(u"other"));
    std::vector<CBlowfish*> apCiphers;
    for (CBlowfish& c : ciphers) apCiphers.push_back(&c);
    CBlowfish::SetKeys(apCiphers.data(), keys, n);
    auto same = [](const CBlowfish& a, const CBlowfish& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (int k = 0; k < n; ++k) EXPECT_TRUE(same(ciphers[k], CBlowfish(keys[k].pKey, keys[k].nKeyLength))) << k;
    std::vector<const CString*> apTexts;
    for (const CString& t : texts) apTexts.push_back(&t);
    CBlowfish::SetKeys(apCiphers.data(), apTexts.data(), n);
    for (int k = 0; k < n; ++k) EXPECT_TRUE(same(ciphers[k], CBlowfish(texts[k]))) << k;
  }
  CBlowfish wiped(u"secret");
  wiped.Wipe();
  const BYTE* p = reinterpret_cast<const BYTE*>(&wiped);
  EXPECT_TRUE(std::all_of(p, p + sizeof wiped, [](BYTE b) { return b == 0; }));
}

#ifdef CREDFLOW_HAVE_OPENSSL

TEST(BlowfishReference, MatchesLibcryptoForEveryKeyLength) {
  std::mt19937 rng(0x5EED);
  for (int n = 1; n <= 80; ++n) {
    SCOPED_TRACE(n);
    std::vector<BYTE> key(n);
    for (auto& b : key) b = static_cast<BYTE>(rng());
    const size_t nBlocks = 1 + rng() % 64;
    std::vector<BYTE> plain(nBlocks * 8);
    for (auto& b : plain) b = static_cast<BYTE>(rng());

    BF_KEY ref;
    BF_set_key(&ref, n, key.data());
    std::vector<BYTE> expected(plain.size());
    BYTE iv[8];
    std::memcpy(iv, CBlowfish::s_abInitVector, 8);
    BF_cbc_encrypt(plain.data(), expected.data(), static_cast<long>(plain.size()), &ref, iv, BF_ENCRYPT);

    const CBlowfish bf(key.data(), n);
    std::vector<BYTE> buffer = plain;
    ASSERT_TRUE(bf.Encrypt(buffer.data(), static_cast<DWORD>(buffer.size())));
    EXPECT_EQ(buffer, expected);
    ASSERT_TRUE(bf.Decrypt(buffer.data(), static_cast<DWORD>(buffer.size())));
    EXPECT_EQ(buffer, plain);
  }
}

#endif

}  // namespace
