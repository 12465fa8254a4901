// credflow-admin keys, run as an administrator runs it, against a registry
// file of its own.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "agent/SecurityKeyStore.h"
#include "tests/registry/Process.h"
#include "tests/registry/RegistryFixture.h"

namespace {

struct CResult {
  int code;
  std::string out, err;
};

// Runs the built tool as a child process on the fixture's registry file. The tests also open the
// store in their own process, which works because both sides use the same file and compute the
// same machine's identity.
class KeysTool : public RegistryFixture {
 protected:
  CResult Keys(std::vector<std::string> args, const std::string& input = std::string()) {
    // The program path and the "keys" command go in front, so a test passes just what follows
    // them. The key and the answers to questions travel through input, not through the arguments.
    args.insert(args.begin(), {std::string(CREDFLOW_MODULE_DIR) + "/credflow-admin", "keys"});
    CChild child(args, {{"CREDFLOW_REGISTRY", m_file}}, input);
    CResult r;
    r.code = child.Finish(r.out, r.err, 30000);
    return r;
  }
};

// Spells bytes as a registry file does after "hex:", so that key text can be searched for in that
// form. "no" becomes "6e,6f", or "6e,00,6f,00" when wide, which is UTF-16 for ASCII text alone.
std::string Hex(const std::string& bytes, bool bWide) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // Taken as unsigned, since a negative char would index before the digit table.
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ',';
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
    if (bWide) s += ",00";
  }
  return s;
}

TEST_F(KeysTool, SetThenListShowsTheSlotAcceptedAndStoresNoKeyText) {
  const std::string key = "Site key of the north agents";
  CResult set = Keys({"set", "3"}, key + "\n");
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "The operation completed successfully.\n");

  CResult list = Keys({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // No fingerprint: with the public salts it would confirm a guess offline.
  EXPECT_NE(list.out.find("\n    Key 3    accepted\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("Key 0"), std::string::npos);
  EXPECT_EQ(list.out.find(key), std::string::npos);

  std::string file = ReadFile();
  EXPECT_NE(file.find("\"Key 3\"=hex:"), std::string::npos) << file;
  for (const std::string& form : {key, std::string("north"), Hex("north", false), Hex("north", true)})
    EXPECT_EQ(file.find(form), std::string::npos) << form;

  // The controller's reading of the store finds the same key.
  CStringArray keys;
  ASSERT_TRUE(CSecurityKeyStore().GetKeys(CSecurityKeyStore::kControllerKeySet, keys));
  EXPECT_EQ(keys, CStringArray{FromUtf8(key)});
}

TEST_F(KeysTool, ShortKeysAreWarnedAboutOrRefusedAndGenerateMakesARandomOne) {
  struct Case {
    std::string key;
    std::vector<std::string> args;
    int code;
    const char* err;  // the start of standard error
  } cases[] = {
      {"aaa", {"set", "1"}, 1, "ERROR: The key is shorter than 8 characters; /f stores it all the same."},
      {"aaa", {"set", "1", "/f"}, 0, "WARNING: The key has 3 characters; one shorter than 16"},
      {"fifteen-chars-x", {"set", "2"}, 0, "WARNING: The key has 15 characters; one shorter than 16"},
      {"sixteen-chars-xy", {"set", "3"}, 0, ""},
  };
  for (const Case& c : cases) {
    CResult r = Keys(c.args, c.key + "\n");
    EXPECT_EQ(r.code, c.code) << c.key;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.key << ": " << r.err;
  }
  CResult list = Keys({"list"});
  EXPECT_NE(list.out.find("    Key 1    accepted    shorter than 16 characters\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("    Key 3    accepted\n"), std::string::npos) << list.out;

  // generate: printed once on standard output, the store holds the same.
  CResult first = Keys({"generate", "4"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[A-Za-z0-9_-]{24}\n"))) << first.out;
  EXPECT_NE(first.err.find("not shown again"), std::string::npos) << first.err;
  CResult second = Keys({"generate", "5"});
  EXPECT_NE(first.out, second.out);
  CStringArray keys;
  CSecurityKeyStore().GetKeys(CSecurityKeyStore::kControllerKeySet, keys);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(ToUtf8(keys[3]) + "\n", first.out);
  EXPECT_EQ(Keys({"list"}).out.find(first.out.substr(0, 24)), std::string::npos);
  // A slot that holds a key is replaced only when confirmed.
  EXPECT_EQ(Keys({"generate", "5"}, "no\n").code, 1);
}

TEST_F(KeysTool, DamagedSlotIsListedAsFailingTheCheck) {
  ASSERT_EQ(Keys({"set", "2"}, "a-good-key-of-site\n").code, 0);
  CRegHandle key;
  CMachineIdentity& identity = GetMachineIdentity();
  identity.Compute();
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          CSecurityKeyStore::KeySetPath(identity.GetIdentityText(), CSecurityKeyStore::kControllerKeySet),
                          0, KEY_SET_VALUE, key.Receive()),
            ERROR_SUCCESS);
  const BYTE damaged[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(RegSetValueExW(key.Get(), u"Key 4", 0, REG_BINARY, damaged, sizeof damaged), ERROR_SUCCESS);
  CResult list = Keys({"list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("    Key 2    accepted\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("    Key 4    fails the check\n"), std::string::npos) << list.out;
}

TEST_F(KeysTool, ReplaceAndDeleteAskFirstUnlessForced) {
  ASSERT_EQ(Keys({"set", "1"}, "the-first-key-here\n").code, 0);
  CResult r = Keys({"set", "1"}, "the-second-key-here\nno\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Slot 1 holds a key already, overwrite(Yes/No)?"), std::string::npos);
  EXPECT_NE(r.out.find("The operation was cancelled by the user."), std::string::npos);
  EXPECT_EQ(Keys({"set", "1", "/f"}, "the-second-key-here\n").code, 0);
  CStringArray keys;
  CSecurityKeyStore().GetKeys(CSecurityKeyStore::kControllerKeySet, keys);
  EXPECT_EQ(keys, CStringArray{u"the-second-key-here"});

  r = Keys({"delete", "1"}, "yes\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Delete the key in slot 1 (Yes/No)?"), std::string::npos);
  r = Keys({"delete", "1", "/f"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\n");
}

// A key given as an argument counts as bad syntax. Input that ends at once and input with an empty
// line are told apart: the first gives no key, the second an empty one. The bytes E6 97 A5 are one
// character in UTF-8, U+65E5, which Windows-1252 lacks. Listing with nothing stored is an error
// too.
TEST_F(KeysTool, BadRequestsFailWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{"set"}, "", "ERROR: Invalid syntax.\nType \"KEYS /?\" for usage.\n"},
      {{"set", "10"}, "", "ERROR: Invalid syntax.\nType \"KEYS /?\" for usage.\n"},
      {{"set", "3", "my key"}, "", "ERROR: Invalid syntax.\nType \"KEYS /?\" for usage.\n"},
      {{"set", "3"}, "", "ERROR: No key was given.\n"},
      {{"set", "3"}, "\n", "ERROR: The key cannot be stored: the key is empty.\n"},
      {{"set", "3"}, "\xE6\x97\xA5\n",
       "ERROR: The key cannot be stored: the key holds a character that the agents' code page (Windows-1252) does "
       "not have.\n"},
      {{"list"}, "", "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"list", "3"}, "", "ERROR: Invalid syntax.\nType \"KEYS /?\" for usage.\n"},
      {{"rename"}, "", "ERROR: Invalid argument/option - 'rename'.\nType \"KEYS /?\" for usage.\n"},
  };
  for (const Case& c : cases) {
    CResult r = Keys(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // The refused requests must leave no trace: not even an empty key set may have been created in
  // the file.
  EXPECT_EQ(ReadFile().find("Security Keys"), std::string::npos);
  EXPECT_EQ(Keys({"/?"}).code, 0);
}

TEST_F(KeysTool, IdentityShowsCandidatesChoiceAndSid) {
  CResult r = Keys({"identity"});
  EXPECT_EQ(r.code, 0) << r.err;
  CMachineIdentity& identity = GetMachineIdentity();
  // The tool works out the identity in its own process, so the expected texts are computed here
  // from the same machine and not written out.
  identity.Compute();
  CString strSid;
  CSecurityKeyStore::GetMachineSid(strSid);
  EXPECT_NE(r.out.find("Machine SID .....: " + ToUtf8(strSid) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Identity ........: " + ToUtf8(identity.GetIdentityText()) + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("  0  " + ToUtf8(identity.m_astrCandidates[0])), std::string::npos);
}

}  // namespace
