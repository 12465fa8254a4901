// CSecurityKeyStore: the security keys by which the controller proves itself
// to its agents, kept in the registry of this machine and enciphered under a
// protection key derived from the machine's identity, so that a copy of the
// values is of no use on another machine.
//
// Layout, below HKEY_LOCAL_MACHINE:
//   SOFTWARE\TARVOX\Security Keys\<identity>\KOR            the family key
//   SOFTWARE\TARVOX\Security Keys\<identity>\<key-set name> one key set
// The controller's key set is "KOR\CredFlow". Its values "Key 0" to "Key 9"
// (the name exactly so, letter case included) are the slots. A value of any
// type holds at most 512 bytes:
//   plaintext  "XXXXXXXX <key>" and a zero byte, the eight digits being the
//              upper-case "%08X" of the CRC-32 (CCrc32Checksum, no final
//              inversion) of the key text with its zero byte;
//   stored     the plaintext, zero-padded to whole blocks, enciphered with
//              Blowfish under the protection key. A value whose length is
//              not a multiple of 8 is taken as plaintext.
//
// The protection key of a key-set name is the fingerprint of
// "<identity>-<name>-<machine SID>" (the name without a leading "KOR\"),
// as its 39 ANSI bytes and a zero byte. It is derived at every use and never
// stored; other files of the controller are protected with keys derived the
// same way under key-set names of their own (SetProtectionKey).
//
// The store holds no state but the identity it serves; every read goes to
// the registry afresh. Any number of threads may use it at once. Key texts,
// the buffers they pass through and the protection key are wiped when
// released.
#pragma once

#include <optional>
#include <vector>

#include "agent/MachineIdentity.h"
#include "crypto/Blowfish.h"
#include "platform/CString.h"
#include "platform/Types.h"

// A list of key texts that wipes them when it goes.
class CKeyTexts : public CStringArray {
 public:
  CKeyTexts() = default;
  CKeyTexts(const CKeyTexts&) = delete;
  CKeyTexts& operator=(const CKeyTexts&) = delete;
  ~CKeyTexts() {
    for (CString& s : *this) s.Wipe();
  }
};

class CSecurityKeyStore {
 public:
  static constexpr UINT kSlots = 10;
  static constexpr DWORD kValueBytes = 512;
  static constexpr DWORD kProtectionBytes = 40;
  static constexpr DWORD kProtectionBufferBytes = 128;
  // The longest key text a value can hold (ANSI bytes).
  static constexpr int kMaxKeyBytes = static_cast<int>(kValueBytes) - 10;
  static constexpr const char16_t* kKeySetFormat = u"SOFTWARE\\TARVOX\\Security Keys\\%s\\%s";
  static constexpr const char16_t* kValueNameFormat = u"Key %u";
  static constexpr const char16_t* kFamilyPrefix = u"KOR\\";
  // The key set of the controller's agent connections.
  static constexpr const char16_t* kControllerKeySet = u"KOR\\CredFlow";
  static constexpr const char16_t* kUnknownSid = u"<unknown>";

  // A store for the given identity (computed at each use when not yet).
  explicit CSecurityKeyStore(CMachineIdentity& identity = GetMachineIdentity()) : m_identity(identity) {}

  // The machine SID text ("S-1-5-21-..."), looked up once per process by the
  // computer's own name. FALSE when that failed; strSid is then "<unknown>",
  // which takes the SID's place in every protection key of the process.
  static BOOL GetMachineSid(CString& strSid);
  // "S-1-<authority>-<sub-authority>..." of a SID.
  static CString FormatSid(PSID pSid);

  // Finds the slot's value in the identity's key set and reads its data
  // (at most dwSize bytes) into pBuffer; dwSize becomes the data's size.
  // Values that do not fit the buffers are passed over. FALSE when the key
  // set or the value is missing.
  static BOOL ReadValue(const CString& strIdentity, const CString& strKeySet, UINT nSlot, BYTE* pBuffer,
                        DWORD& dwSize);

  // The protection key of the key-set name as ANSI text with its zero byte
  // (40 bytes). FALSE, with dwSize the size needed, when the buffer is smaller.
  BOOL GetProtectionText(const CString& strKeySet, BYTE* pOut, DWORD& dwSize);
  // Keys the cipher with the protection key of the key-set name.
  void SetProtectionKey(const CString& strKeySet, CBlowfish& cipher);

  // TRUE when the slot's value exists. bAccepted tells whether it decoded and
  // passed its check; strKey is then the key, else the whole decoded text.
  BOOL GetKey(const CString& strKeySet, UINT nSlot, CString& strKey, BOOL& bAccepted);
  // The accepted keys of slots 0 to 9 in slot order (a key in two slots
  // twice). TRUE when there is at least one. pSlots, when given, gets the
  // slot number of each key.
  BOOL GetKeys(const CString& strKeySet, CStringArray& astrKeys, std::vector<UINT>* pSlots = nullptr);

  // Decodes one value read into a kValueBytes buffer (dwSize bytes of data,
  // at most kValueBytes count): deciphered in place with the cipher when its
  // size is a multiple of 8, then checked. Returns the accepted flag; strText
  // as for GetKey.
  static BOOL DecodeValue(BYTE (&abValue)[kValueBytes], DWORD dwSize, const CBlowfish& cipher, CString& strText);
  // The stored form of a key: FALSE with the reason when the key cannot be
  // stored (empty, a character the ANSI code page lacks, a zero character,
  // longer than kMaxKeyBytes).
  static BOOL EncodeValue(const CString& strKey, const CBlowfish& cipher, std::vector<BYTE>& value,
                          CString& strReason);

  // Writes the key into the slot of the identity's key set (creating the key
  // set), as a REG_BINARY value named exactly "Key <slot>". A registry code.
  LONG SetKey(const CString& strKeySet, UINT nSlot, const CString& strKey, CString& strReason);
  // Removes the slot's value. ERROR_FILE_NOT_FOUND when there is none.
  LONG DeleteKey(const CString& strKeySet, UINT nSlot);

  // The key-set path of the identity below HKEY_LOCAL_MACHINE.
  static CString KeySetPath(const CString& strIdentity, const CString& strKeySet);
  CMachineIdentity& Identity() { return m_identity; }

 private:
  // The cipher of the protection key, its schedule made once (SetProtectionKey
  // on a fresh object would make two).
  void MakeProtectionCipher(const CString& strKeySet, std::optional<CBlowfish>& cipher);

  CMachineIdentity& m_identity;
};
