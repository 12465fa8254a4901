// The security key store: the stored format, the check, the enumeration of a
// key set and what makes a value useless elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/FingerprintSalts.h"
#include "agent/MachineIdentity.h"
#include "agent/SecurityKeyStore.h"
#include "crypto/Checksum.h"
#include "crypto/Md5.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "support/ControllerSettings.h"
#include "tests/common/Settings.h"
#include "tests/registry/RegistryFixture.h"

namespace {

const CString kKeySet = CSecurityKeyStore::kControllerKeySet;

// An identity with one adapter of the given address, computed as the start-up does.
void MakeIdentity(CMachineIdentity& identity, BYTE bLast) {
  // Value-initialised, so Next is null and the list handed to ComputeFrom ends after this one
  // adapter.
  IP_ADAPTER_INFO a{};
  std::strcpy(a.Description, "eth0");
  a.AddressLength = 6;
  // The last byte alone varies between callers: 0x5E gives the fixture's identity and 0x5F a
  // second one that differs from it in nothing but the address.
  const BYTE address[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, bLast};
  std::memcpy(a.Address, address, 6);
  SYSTEM_INFO info{};
  identity.ComputeFrom(&a, u"HOST01", info, CFingerprintSalts());
}

// "%08X" of the CRC of the text with its zero byte, as the store computes it,
// written out from the checksum's definition.
std::string CrcText(const std::string& key, bool bLowerCase = false) {
  CCrc32Checksum crc(CCrc32Checksum::kPolynomialCrc32);
  // The zero byte is part of what is summed, so for "abc" the CRC runs over four bytes. Leaving it
  // out would give digits that the store refuses.
  std::string withZero = key + '\0';
  DWORD v = crc.Update(withZero.data(), static_cast<DWORD>(withZero.size()), 0xFFFFFFFF);
  // Eight hex digits and the closing zero.
  char buf[9];
  std::snprintf(buf, sizeof buf, bLowerCase ? "%08x" : "%08X", static_cast<unsigned>(v));
  return buf;
}

// Gives each test an identity computed in SetUp. Set and Get go through the store's own encoding
// and check, while PutRaw and GetRaw move the bytes as they stand, so a test can write by one
// route and read by the other.
class KeyStore : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    MakeIdentity(m_identity, 0x5E);
  }

  // Writes raw bytes as a value of the identity's key set.
  void PutRaw(const CString& strIdentity, const CString& strName, const std::vector<BYTE>& data) {
    // RegCreateKeyW opens the key if it exists, so several values can be put one after another. A
    // failed ASSERT leaves this helper alone; the calling test is marked as failed but runs on.
    CRegHandle key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, CSecurityKeyStore::KeySetPath(strIdentity, kKeySet), key.Receive()),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.Get(), strName, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  void PutRaw(const CString& strName, const std::vector<BYTE>& data) {
    PutRaw(m_identity.GetIdentityText(), strName, data);
  }
  std::vector<BYTE> GetRaw(UINT nSlot) {
    // dwSize goes in as the room in the buffer and comes back as the stored length, to which the
    // vector is then cut. The bytes are still enciphered.
    std::vector<BYTE> data(CSecurityKeyStore::kValueBytes);
    DWORD dwSize = static_cast<DWORD>(data.size());
    EXPECT_TRUE(CSecurityKeyStore::ReadValue(m_identity.GetIdentityText(), kKeySet, nSlot, data.data(), dwSize));
    data.resize(dwSize);
    return data;
  }
  void Set(UINT nSlot, const CString& strKey) {
    // Set and Get make a new store for each call, so nothing held in a store object carries over
    // from one call to the next.
    CSecurityKeyStore store(m_identity);
    CString strReason;
    ASSERT_EQ(store.SetKey(kKeySet, nSlot, strKey, strReason), ERROR_SUCCESS) << ToUtf8(strReason);
  }
  // Found and accepted are separate answers: a value can be present in its slot and still fail the
  // check. In that case strKey holds the decoded text as it is, digits included.
  struct CRead {
    BOOL bFound;
    BOOL bAccepted;
    std::string strKey;
  };
  CRead Get(UINT nSlot) {
    CSecurityKeyStore store(m_identity);
    CString strKey;
    CRead r{};
    r.bFound = store.GetKey(kKeySet, nSlot, strKey, r.bAccepted);
    r.strKey = ToUtf8(strKey);
    return r;
  }

  CMachineIdentity m_identity;
};

// Copies by length and not up to a zero byte, so a '\0' appended by a test case reaches the
// registry.
std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// The slots are filled in the order 7, 3, 5 and must be listed as 3, 5, 7, which shows that the
// slot number decides and not the order of writing.
TEST_F(KeyStore, StoredKeysComeBackInSlotOrderAndOnlyEnciphered) {
  Set(7, u"seventh key");
  Set(3, u"caf\u00e9 key");
  Set(5, u"seventh key");  // the same key in two slots counts twice
  CStringArray keys;
  CSecurityKeyStore store(m_identity);
  ASSERT_TRUE(store.GetKeys(kKeySet, keys));
  EXPECT_EQ(keys, (CStringArray{u"caf\u00e9 key", u"seventh key", u"seventh key"}));

  // Whole blocks, and nothing of the key readable in them.
  std::vector<BYTE> raw = GetRaw(3);
  // Eight digits, a space, the eight characters of the key and the zero make 18 bytes, which is no
  // multiple of Blowfish's 8-byte block, so the store has to fill the text up before enciphering.
  EXPECT_EQ(raw.size() % 8, 0u);
  EXPECT_EQ(std::string(raw.begin(), raw.end()).find("key"), std::string::npos);

  EXPECT_EQ(store.DeleteKey(kKeySet, 5), ERROR_SUCCESS);
  // Deleting an empty slot is reported as an error and not passed over as done.
  EXPECT_EQ(store.DeleteKey(kKeySet, 5), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // The array still holds three keys from the first call; a count of two shows that GetKeys
  // replaces the contents and does not append.
  ASSERT_TRUE(store.GetKeys(kKeySet, keys));
  EXPECT_EQ(keys.size(), 2u);
}

TEST_F(KeyStore, EmptyOrMissingKeySetYieldsNoKeys) {
  CSecurityKeyStore store(m_identity);
  // Starts with an entry so that the check below proves GetKeys empties the array even when it
  // returns FALSE.
  CStringArray keys{u"left over"};
  EXPECT_FALSE(store.GetKeys(kKeySet, keys));
  EXPECT_TRUE(keys.empty());
  // Eight bytes, one whole cipher block, that no store has enciphered. The slot counts as found,
  // but with no accepted key in the set GetKeys still returns FALSE.
  PutRaw(u"Key 1", Bytes("garbage!"));
  EXPECT_FALSE(store.GetKeys(kKeySet, keys));
  CRead r = Get(1);
  EXPECT_TRUE(r.bFound);
  EXPECT_FALSE(r.bAccepted);
}

// Values written as they stand, then read as the controller reads them.
TEST_F(KeyStore, StoredValuesAreCheckedAsWritten) {
  const std::string k = "abc";  // "XXXXXXXX abc" and its zero: 13 bytes, taken as plaintext
  // A key whose CRC shows a letter, so that its lower-case form differs.
  std::string lk = "Lower case digits";
  while (CrcText(lk).find_first_of("ABCDEF") == std::string::npos) lk += '.';
  // The last column shows what GetKey hands back: for an accepted value the text after the eight
  // digits and the space, for a refused one the whole decoded text. Value names are compared with
  // their case, so "key 3" is not slot 3. "digits alone" carries the right CRC of an empty key and
  // is refused all the same.
  struct Case {
    const char* name;
    const char16_t* valueName;
    std::string data;
    BOOL bFound, bAccepted;
    std::string key;
  } cases[] = {
      {"plaintext of 13 bytes", u"Key 3", CrcText(k) + " " + k + '\0', TRUE, TRUE, k},
      {"plaintext without its zero byte", u"Key 3", CrcText("abcd") + " abcd", TRUE, TRUE, "abcd"},
      {"name in lower case", u"key 3", CrcText(k) + " " + k + '\0', FALSE, FALSE, ""},
      {"CRC in lower case", u"Key 3", CrcText(lk, true) + " " + lk + '\0', TRUE, FALSE, CrcText(lk, true) + " " + lk},
      {"CRC in upper case", u"Key 3", CrcText(lk) + " " + lk + '\0', TRUE, TRUE, lk},
      {"wrong CRC", u"Key 3", "00000000 " + k + '\0', TRUE, FALSE, "00000000 " + k},
      {"no space", u"Key 3", CrcText(k) + "_" + k + '\0', TRUE, FALSE, CrcText(k) + "_" + k},
      {"digits alone", u"Key 3", CrcText("") + " " + '\0', TRUE, FALSE, CrcText("") + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registry value names match without regard to case, so a "Key 3" left by one case could be
    // overwritten by "key 3" and keep its old spelling. The result is ignored because the tree may
    // not exist yet.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TARVOX");
    PutRaw(c.valueName, Bytes(c.data));
    CRead r = Get(3);
    EXPECT_EQ(r.bFound, c.bFound);
    EXPECT_EQ(r.bAccepted, c.bAccepted);
    EXPECT_EQ(r.strKey, c.key);
  }
}

TEST_F(KeyStore, ValuesTooLargeForTheBuffersDoNotHideLaterSlots) {
  PutRaw(u"Key 1", std::vector<BYTE>(600, 'x'));                 // data too long
  PutRaw(CString(u'N', 300), Bytes("short"));                    // name too long
  Set(3, u"third");
  CRead r = Get(3);
  EXPECT_TRUE(r.bFound);
  EXPECT_TRUE(r.bAccepted);
  EXPECT_EQ(r.strKey, "third");
  EXPECT_FALSE(Get(1).bFound);  // an oversized value is no slot
}

TEST_F(KeyStore, FullValueWithoutZeroByteIsReadWithinItsBuffer) {
  // 512 bytes of plaintext with no zero byte: the text ends with the buffer.
  std::string key(503, 'k');
  // Eight digits, a space and 503 characters make 512. The CRC still counts a closing zero byte
  // that the value itself does not hold.
  std::string plain = CrcText(key) + " " + key;
  ASSERT_EQ(plain.size(), 512u);
  std::vector<BYTE> data = Bytes(plain);
  // The cipher starts without a key and gets the one that belongs to this identity and key set, so
  // what is enciphered here by hand can be read back by Get. It is used again for the decoding
  // below.
  CBlowfish cipher(nullptr, 0);
  CSecurityKeyStore(m_identity).SetProtectionKey(kKeySet, cipher);
  ASSERT_TRUE(cipher.Encrypt(data.data(), 512));
  PutRaw(u"Key 4", data);
  CRead r = Get(4);
  EXPECT_TRUE(r.bFound);
  EXPECT_TRUE(r.bAccepted);
  EXPECT_EQ(r.strKey, key);

  // The same in the decoding alone, with data after the buffer's end that
  // must not be read (ASan sees any read past it).
  BYTE abValue[CSecurityKeyStore::kValueBytes];
  std::memset(abValue, 'z', sizeof abValue);
  CString strText;
  // The size passed in is larger than the array, so the decoding has to limit it to the buffer by
  // itself.
  EXPECT_FALSE(CSecurityKeyStore::DecodeValue(abValue, 4096, cipher, strText));
  EXPECT_LE(strText.GetLength(), 512);
}

// The identity enters twice: in the registry path and in the key that enciphers the value. Copying
// the bytes under the other identity's path satisfies the first, so the value is found, but it is
// deciphered with a different key.
TEST_F(KeyStore, ValueCopiedToAnotherIdentityFailsTheCheck) {
  Set(3, u"shared secret");
  std::vector<BYTE> raw = GetRaw(3);
  CMachineIdentity other;
  MakeIdentity(other, 0x5F);
  ASSERT_NE(other.GetIdentityText(), m_identity.GetIdentityText());
  PutRaw(other.GetIdentityText(), u"Key 3", raw);

  CSecurityKeyStore store(other);
  CString strKey;
  // Starts as TRUE, so the FALSE expected below must have been written by GetKey.
  BOOL bAccepted = TRUE;
  EXPECT_TRUE(store.GetKey(kKeySet, 3, strKey, bAccepted));
  EXPECT_FALSE(bAccepted);
  EXPECT_EQ(strKey.Find(u"shared secret"), -1);
  CStringArray keys;
  EXPECT_FALSE(store.GetKeys(kKeySet, keys));
}

TEST_F(KeyStore, ProtectionKeyDependsOnKeySetNameWithoutFamilyPrefix) {
  CSecurityKeyStore store(m_identity);
  // Returns the protection text for a key set name, after checking that the 40 bytes reported are
  // 39 characters and a closing zero.
  auto text = [&](const CString& strName) {
    BYTE ab[CSecurityKeyStore::kProtectionBufferBytes] = {};
    DWORD dwSize = sizeof ab;
    EXPECT_TRUE(store.GetProtectionText(strName, ab, dwSize));
    EXPECT_EQ(dwSize, 40u);
    EXPECT_EQ(ab[39], 0);
    return std::string(reinterpret_cast<const char*>(ab));
  };
  const std::string credflow = text(u"KOR\\CredFlow");
  EXPECT_EQ(credflow.size(), 39u);
  EXPECT_EQ(text(u"CredFlow"), credflow);
  EXPECT_NE(text(u"KOR\\Retry"), credflow);

  // What the fingerprint is taken of.
  CString strSid;
  // The return value is left aside: a failed look-up yields "<unknown>", and the fingerprint is
  // then expected to be taken of that text.
  CSecurityKeyStore::GetMachineSid(strSid);
  CString strExpected;
  CMd5 md5;
  md5.Fingerprint(u"00-1A-2B-3C-4D-5E-CredFlow-" + strSid, strExpected);
  EXPECT_EQ(FromAnsi(credflow), strExpected);

  // One byte short of the 40 needed. The call fails but still reports the required size, so a
  // caller can learn how much room to provide.
  BYTE abSmall[39];
  DWORD dwSize = sizeof abSmall;
  EXPECT_FALSE(store.GetProtectionText(kKeySet, abSmall, dwSize));
  EXPECT_EQ(dwSize, 40u);
}

TEST_F(KeyStore, ChangedSaltsInvalidateStoredKeysAndBadSaltsAreIgnored) {
  Set(2, u"salted");
  ASSERT_TRUE(Get(2).bAccepted);
  SetSetting(CControllerSettings::kFingerprintSalt1, std::string(30, 's'));  // one short: ignored
  SetSetting(CControllerSettings::kFingerprintSalt2, std::string(35, '\xC3'));
  EXPECT_TRUE(Get(2).bAccepted);
  CStringArray warnings;
  // Called for its warnings alone. Each of the two unusable salts must add one, in the order of
  // the settings.
  ReadFingerprintSalts(&warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], u"Warn ..: Settings strFingerprintSalt1 has 30 characters, not 31; the built-in text is used");
  EXPECT_NE(warnings[1].Find(u"Settings strFingerprintSalt2"), -1);

  // A salt of the right length takes effect. m_identity is not computed again, so what changes is
  // the key that the stored value is deciphered with.
  SetSetting(CControllerSettings::kFingerprintSalt1, std::string(31, 's'));
  EXPECT_FALSE(Get(2).bAccepted);
  Set(2, u"salted");  // stored again under the new salts
  EXPECT_TRUE(Get(2).bAccepted);
}

// Refused are an empty key, characters outside the agents' code page, a key one byte over the
// limit, and one with a zero inside, which would end the text early on reading. That last string
// needs its explicit length, or it would be just "a".
TEST_F(KeyStore, KeysThatCannotBeStoredAreRefused) {
  CSecurityKeyStore store(m_identity);
  CString strReason;
  const CString tooLong(u'x', CSecurityKeyStore::kMaxKeyBytes + 1);
  for (const CString& strKey : {CString(), CString(u"\u65e5\u672c"), tooLong, CString(u"a\0b", 3)}) {
    // Emptied on each pass so that a reason left from the previous key cannot satisfy the check.
    strReason.Empty();
    EXPECT_EQ(store.SetKey(kKeySet, 1, strKey, strReason), static_cast<LONG>(ERROR_INVALID_DATA));
    EXPECT_FALSE(strReason.IsEmpty());
  }
  // A slot out of range has its own error code, apart from that of an unusable key.
  EXPECT_EQ(store.SetKey(kKeySet, 10, u"ok", strReason), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(store.SetKey(kKeySet, 1, CString(u'x', CSecurityKeyStore::kMaxKeyBytes), strReason), ERROR_SUCCESS);
  EXPECT_TRUE(Get(1).bAccepted);
}

// The registry would take "key 6" and "Key 6" for the same value, while the store reads the exact
// spelling alone. Writing over the old value without changing its name would leave a key that Get
// cannot find.
TEST_F(KeyStore, SettingASlotReplacesAValueNamedInAnotherCase) {
  PutRaw(u"key 6", Bytes("old"));
  Set(6, u"sixth");
  CRead r = Get(6);
  EXPECT_TRUE(r.bAccepted);
  EXPECT_EQ(r.strKey, "sixth");
}

// Connection threads read the keys at once, the first of them computing the
// identity and looking up the SID.
TEST_F(KeyStore, ThreadsReadTheKeysAtOnce) {
  CString strReason;
  ASSERT_EQ(CSecurityKeyStore().SetKey(kKeySet, 8, u"threaded", strReason), ERROR_SUCCESS);
  CMachineIdentity fresh;  // the same machine, not computed yet
  std::vector<std::thread> threads;
  // Sized before the first thread starts, so the references captured below stay valid, and each
  // thread fills an element of its own without a lock.
  std::vector<CStringArray> results(4);
  for (CStringArray& keys : results) {
    threads.emplace_back([&fresh, &keys] { CSecurityKeyStore(fresh).GetKeys(kKeySet, keys); });
  }
  for (std::thread& t : threads) t.join();
  for (const CStringArray& keys : results) EXPECT_EQ(keys, CStringArray{u"threaded"});
}

TEST(MachineSid, FormatsAuthorityAndSubAuthorities) {
  SID sid{};
  sid.Revision = 1;
  sid.SubAuthorityCount = 4;
  sid.IdentifierAuthority.Value[5] = 5;
  const DWORD subs[] = {21, 1, 2, 3};
  std::memcpy(sid.SubAuthority, subs, sizeof subs);
  EXPECT_EQ(CSecurityKeyStore::FormatSid(&sid), u"S-1-5-21-1-2-3");
  // The authority is six bytes, highest first: 0x010000000002 is 2^40 + 2, or 1099511627778, which
  // does not fit in 32 bits. The sub-authority 0xFFFFFFFF must likewise print as unsigned and not
  // as -1.
  sid.IdentifierAuthority = {{0x01, 0x00, 0x00, 0x00, 0x00, 0x02}};
  sid.SubAuthorityCount = 1;
  sid.SubAuthority[0] = 0xFFFFFFFF;
  EXPECT_EQ(CSecurityKeyStore::FormatSid(&sid), u"S-1-1099511627778-4294967295");
}

TEST(MachineSid, MachineIdDigitsStandForLittleEndianNumbers) {
  BYTE id[16];
  // Each pair of digits is one byte in the order written, so "01000000" gives the bytes 1, 0, 0, 0
  // and the number 1. A newline at the end is allowed, but nothing may follow it.
  ASSERT_TRUE(ParseMachineId("0100000002000000ffffffff0a0b0c0d\n", id));
  EXPECT_EQ(id[0], 1);
  EXPECT_EQ(id[8], 0xFF);
  EXPECT_EQ(id[15], 0x0D);
  for (const char* bad : {"", "0100000002000000ffffffff0a0b0c0", "0100000002000000ffffffff0a0b0c0g",
                          "0100000002000000ffffffff0a0b0c0d0", "0100000002000000ffffffff0a0b0c0d\nx"}) {
    EXPECT_FALSE(ParseMachineId(bad, id)) << bad;
  }

  // The machine's own: S-1-5-21 and three numbers from the first twelve bytes.
  CString strSid;
  if (!CSecurityKeyStore::GetMachineSid(strSid)) {
    EXPECT_EQ(strSid, u"<unknown>");
    GTEST_SKIP() << "no machine id";
  }
  FILE* f = std::fopen("/etc/machine-id", "r");
  ASSERT_NE(f, nullptr);
  char text[64] = {};
  ASSERT_NE(std::fgets(text, sizeof text, f), nullptr);
  std::fclose(f);
  ASSERT_TRUE(ParseMachineId(text, id));
  // The highest byte is made unsigned before the shift, since a value of 0x80 or more moved up by
  // 24 bits does not fit in an int. Bytes 12 to 15 do not enter the SID.
  auto le = [&](int k) { return id[k] | id[k + 1] << 8 | id[k + 2] << 16 | static_cast<unsigned>(id[k + 3]) << 24; };
  EXPECT_EQ(strSid, FormatText(u"S-1-5-21-%u-%u-%u", le(0), le(4), le(8)));
}

}  // namespace
