// credflow-admin keys: the security keys of this machine's key set
// "KOR\CredFlow", by which the controller proves itself to its agents.
// Messages and exit codes are those of the reg command: 0 when the
// operation completed, 1 when it failed. A key is read from standard input,
// or typed at a prompt without echo; it never appears on the command line,
// on the screen or in the log.
#include <cstdio>
#include <string>

#include "agent/FingerprintSalts.h"
#include "agent/MachineIdentity.h"
#include "agent/SecurityKeyStore.h"
#include "platform/Random.h"
#include "platform/CString.h"
#include "platform/Registry.h"
#include "platform/Terminal.h"
#include "platform/Text.h"
#include "tools/admin/Reg.h"

namespace {

using reg::Err;
using reg::Out;

const char* const kUsage =
    "KEYS Operation [Parameter List]\n"
    "\n"
    "  KEYS GENERATE Slot [/f]  make a random key (144 bits from the system's\n"
    "                         random source, 24 printable characters), store it\n"
    "                         in the slot and print it once, for the agents' key\n"
    "                         files\n"
    "  KEYS SET Slot [/f]     store a key in slot 0 to 9; the key is read from\n"
    "                         standard input, or typed at a prompt without echo;\n"
    "                         a key shorter than 16 characters is stored with a\n"
    "                         warning, one shorter than 8 only with /f\n"
    "  KEYS LIST              the slots that hold a key, whether each passes its\n"
    "                         check, and whether it is shorter than 16 characters\n"
    "                         (no fingerprint: with the public salts, one would\n"
    "                         confirm a guessed key offline)\n"
    "  KEYS DELETE Slot [/f]  remove the key of a slot\n"
    "  KEYS IDENTITY          the identity candidates of this machine, the one\n"
    "                         chosen, and the machine SID\n"
    "\n"
    "  /f  replaces or deletes without prompt; SET stores a key shorter than 8\n"
    "      characters.\n"
    "\n"
    "The keys belong to the key set KOR\\CredFlow of this machine's identity and\n"
    "are stored enciphered under a key derived from that identity, the machine\n"
    "SID and the fingerprint salts; the same values on another machine, or\n"
    "after the salts were changed, do not pass their check.\n"
    "\n"
    "Return Code:\n"
    "\n"
    "  0 - Successful\n"
    "  1 - Failed\n";

const CString kKeySet = CSecurityKeyStore::kControllerKeySet;

int SyntaxError() {
  Err(u"ERROR: Invalid syntax.");
  Err(u"Type \"KEYS /?\" for usage.");
  return reg::kExitFailed;
}

// "0" to "9".
bool ParseSlot(const std::string& strArg, UINT& nSlot) {
  if (strArg.size() != 1 || strArg[0] < '0' || strArg[0] > '9') return false;
  nSlot = static_cast<UINT>(strArg[0] - '0');
  return true;
}

// The slot and the /f flag of "set" and "delete".
bool ParseSlotArgs(const AdminArgs& args, UINT& nSlot, bool& bForce) {
  bool bSlot = false;
  bForce = false;
  for (const std::string& a : args) {
    if (reg::IsOption(a, "f")) {
      bForce = true;
    } else if (!bSlot && ParseSlot(a, nSlot)) {
      bSlot = true;
    } else {
      return false;
    }
  }
  return bSlot;
}

// The warnings about the salt settings go to the console: the tool keeps no log.
CStringArray ReportSaltWarnings() {
  CStringArray astrWarnings;
  ReadFingerprintSalts(&astrWarnings);
  for (const CString& s : astrWarnings) Err(s);
  return astrWarnings;
}

CString KeySetShown(CMachineIdentity& identity) {
  return CString(kRegRootName) + u"\\" + CSecurityKeyStore::KeySetPath(identity.GetIdentityText(), kKeySet);
}

// Keys shorter than this are found by trying words; shorter than the
// least, they are refused unless forced.
constexpr int kGoodKeyLength = 16;
constexpr int kLeastKeyLength = 8;
// A generated key: 24 characters of 64, 144 bits.
constexpr int kGeneratedKeyLength = 24;

// Stores the key in the slot, asking before it replaces one unless forced.
// bQuiet: no completion message (the caller has the output to itself).
int StoreKey(UINT nSlot, const CString& strKey, bool bForce, bool bQuiet = false) {
  CMachineIdentity& identity = GetMachineIdentity();
  identity.Compute();
  CSecurityKeyStore store(identity);
  CString strOld, strReason;
  BOOL bAccepted = FALSE;
  const BOOL bExists = store.GetKey(kKeySet, nSlot, strOld, bAccepted);
  strOld.Wipe();
  if (bExists && !bForce &&
      !reg::Confirm(FormatText(u"Slot %u holds a key already, overwrite(Yes/No)?", nSlot))) {
    return reg::Cancelled();
  }
  LONG r = store.SetKey(kKeySet, nSlot, strKey, strReason);
  if (r == ERROR_INVALID_DATA && !strReason.IsEmpty()) {
    Err(FormatText(u"ERROR: The key cannot be stored: %s.", strReason));
    return reg::kExitFailed;
  }
  if (r == ERROR_SUCCESS && bQuiet) return reg::kExitOk;
  return r == ERROR_SUCCESS ? reg::Completed() : reg::Failed(r);
}

int RunSet(const AdminArgs& args) {
  UINT nSlot = 0;
  bool bForce = false;
  if (!ParseSlotArgs(args, nSlot, bForce)) return SyntaxError();
  ReportSaltWarnings();
  CMachineIdentity& identity = GetMachineIdentity();
  identity.Compute();

  std::string strLine;
  if (!ReadSecretLine("Key: ", strLine)) {
    Err(u"ERROR: No key was given.");
    return reg::kExitFailed;
  }
  CString strKey = FromUtf8(strLine);
  SecureZero(strLine.data(), strLine.size());
  if (IsStdinTerminal()) {
    bool bSame = ReadSecretLine("Type the key again: ", strLine) && FromUtf8(strLine) == strKey;
    SecureZero(strLine.data(), strLine.size());
    if (!bSame) {
      strKey.Wipe();
      Err(u"ERROR: The two keys differ.");
      return reg::kExitFailed;
    }
  }

  // A key that cannot be stored is refused before anything is asked.
  CString strReason;
  {
    std::vector<BYTE> value;
    CBlowfish check(nullptr, 0);
    if (!CSecurityKeyStore::EncodeValue(strKey, check, value, strReason)) {
      strKey.Wipe();
      Err(FormatText(u"ERROR: The key cannot be stored: %s.", strReason));
      return reg::kExitFailed;
    }
    SecureZero(value.data(), value.size());
  }
  // A short key can be found by trying words against what an agent answers
  // any caller.
  if (strKey.GetLength() < kLeastKeyLength && !bForce) {
    strKey.Wipe();
    Err(FormatText(u"ERROR: The key is shorter than %d characters; /f stores it all the same. \"KEYS GENERATE\" "
                   u"makes a random key.",
                   kLeastKeyLength));
    return reg::kExitFailed;
  }
  if (strKey.GetLength() < kGoodKeyLength) {
    Err(FormatText(u"WARNING: The key has %d characters; one shorter than %d can be found by trying words. \"KEYS "
                   u"GENERATE\" makes a random key.",
                   strKey.GetLength(), kGoodKeyLength));
  }

  const int nResult = StoreKey(nSlot, strKey, bForce);
  strKey.Wipe();
  return nResult;
}

int RunGenerate(const AdminArgs& args) {
  UINT nSlot = 0;
  bool bForce = false;
  if (!ParseSlotArgs(args, nSlot, bForce)) return SyntaxError();
  ReportSaltWarnings();
  // 64 characters that every code page and key file line holds as they
  // are: 6 bits each.
  static const char16_t kChars[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  BYTE abRandom[kGeneratedKeyLength];
  if (!FillSystemRandom(abRandom, sizeof abRandom)) {
    Err(u"ERROR: The system's random source gave no bytes.");
    return reg::kExitFailed;
  }
  CString strKey;
  for (BYTE b : abRandom) strKey += kChars[b & 63];
  SecureZero(abRandom, sizeof abRandom);
  const int nResult = StoreKey(nSlot, strKey, bForce, true);
  if (nResult == reg::kExitOk) {
    // Shown once: the line for the key file of every agent that is to
    // serve this controller with this slot.
    Err(FormatText(u"The key of slot %u, for the agents' key files (it is not shown again):", nSlot));
    std::printf("%s\n", ToUtf8(strKey).c_str());
    std::fflush(stdout);
  }
  strKey.Wipe();
  return nResult;
}

int RunList(const AdminArgs& args) {
  if (!args.empty()) return SyntaxError();
  ReportSaltWarnings();
  CMachineIdentity& identity = GetMachineIdentity();
  identity.Compute();
  CRegHandle key;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CSecurityKeyStore::KeySetPath(identity.GetIdentityText(), kKeySet), 0,
                         KEY_QUERY_VALUE, key.Receive());
  if (r != ERROR_SUCCESS) return reg::Failed(r);
  key.Close();

  Out(u"");
  Out(KeySetShown(identity));
  CSecurityKeyStore store(identity);
  CString strKey;
  for (UINT nSlot = 0; nSlot < CSecurityKeyStore::kSlots; ++nSlot) {
    BOOL bAccepted = FALSE;
    if (!store.GetKey(kKeySet, nSlot, strKey, bAccepted)) continue;
    if (bAccepted)
      Out(FormatText(u"    Key %u    accepted%s", nSlot,
                     strKey.GetLength() < kGoodKeyLength ? u"    shorter than 16 characters" : u""));
    else
      Out(FormatText(u"    Key %u    fails the check", nSlot));
    strKey.Wipe();
  }
  Out(u"");
  return reg::kExitOk;
}

int RunDelete(const AdminArgs& args) {
  UINT nSlot = 0;
  bool bForce = false;
  if (!ParseSlotArgs(args, nSlot, bForce)) return SyntaxError();
  CMachineIdentity& identity = GetMachineIdentity();
  identity.Compute();
  CSecurityKeyStore store(identity);
  CString strOld;
  BOOL bAccepted = FALSE;
  const BOOL bExists = store.GetKey(kKeySet, nSlot, strOld, bAccepted);
  strOld.Wipe();
  if (!bExists) return reg::Failed(ERROR_FILE_NOT_FOUND);
  if (!bForce && !reg::Confirm(FormatText(u"Delete the key in slot %u (Yes/No)?", nSlot))) return reg::Cancelled();
  LONG r = store.DeleteKey(kKeySet, nSlot);
  return r == ERROR_SUCCESS ? reg::Completed() : reg::Failed(r);
}

int RunIdentity(const AdminArgs& args) {
  if (!args.empty()) return SyntaxError();
  ReportSaltWarnings();
  CMachineIdentity& identity = GetMachineIdentity();
  identity.Compute();
  CString strSid;
  CSecurityKeyStore::GetMachineSid(strSid);
  Out(FormatText(u"Computer name ...: %s", identity.m_strComputerName));
  Out(FormatText(u"Machine SID .....: %s", strSid));
  Out(FormatText(u"Identity ........: %s", identity.GetIdentityText()));
  Out(FormatText(u"Key set .........: %s", KeySetShown(identity)));
  Out(u"Candidates:");
  for (size_t i = 0; i < identity.m_astrCandidates.size(); ++i) {
    const CString& strCandidate = identity.m_astrCandidates[i];
    Out(FormatText(u"  %u  %s  %s%s", identity.m_anUnitIndexes[i], strCandidate, identity.m_astrDescriptions[i],
                   CMachineIdentity::HasKeySet(strCandidate) ? u"  (has keys)" : u""));
  }
  return reg::kExitOk;
}

}  // namespace

int RunKeys(const AdminArgs& args) {
  if (args.empty() || reg::IsOption(args[0], "?") || reg::IsOption(args[0], "h") || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? reg::kExitFailed : reg::kExitOk;
  }
  AdminArgs rest(args.begin() + 1, args.end());
  for (const std::string& a : rest) {
    if (reg::IsOption(a, "?")) {
      std::fputs(kUsage, stdout);
      return reg::kExitOk;
    }
  }
  const std::string& op = args[0];
  if (reg::IsWord(op, "set")) return RunSet(rest);
  if (reg::IsWord(op, "generate")) return RunGenerate(rest);
  if (reg::IsWord(op, "list")) return RunList(rest);
  if (reg::IsWord(op, "delete")) return RunDelete(rest);
  if (reg::IsWord(op, "identity")) return RunIdentity(rest);
  Err(FormatText(u"ERROR: Invalid argument/option - '%s'.", FromUtf8(op)));
  Err(u"Type \"KEYS /?\" for usage.");
  return reg::kExitFailed;
}
