// The accounts the agent lets a script change: its ChangePassword calls
// against root, the minimum uid and the accounts the configuration allows.
#include <gtest/gtest.h>

#include <pwd.h>

#include <string>

#include "platform/Text.h"
#include "tools/agent/AccountRules.h"

namespace {

std::string SystemAccount() {
  for (const char* name : {"daemon", "bin", "sys"}) {
    const passwd* p = getpwnam(name);
    if (p && p->pw_uid > 0 && p->pw_uid < 1000) return name;
  }
  return std::string();
}

TEST(AccountRules, ScriptsNamingRootOrASystemAccountAreRefused) {
  const std::string sys = SystemAccount();
  ASSERT_FALSE(sys.empty());
  const std::string common = "sub ChangePassword {\n  my ($u, $p) = @_;\n}\n# ChangePassword sets a password\n";
  struct Case {
    std::string script;
    std::string allow;
    DWORD minUid;
    std::string refusal;  // a part of it; empty: accepted
  } cases[] = {
      {common + "ChangePassword('cf_nosuch_zz9', 'x');\n", "", 1000, ""},
      {common + "ChangePassword('root', 'x');\n", "", 1000, "account root is refused (rule: root"},
      {common + "ChangePassword ( \"root\" , 'x');\n", "", 1000, "account root is refused"},
      {common + "&ChangePassword('root','x');\n", "", 0, "account root is refused"},
      {common + "ChangePassword('" + sys + "', 'x');\n", "", 1000, "(rule: minuid 1000, and allowuser"},
      {common + "ChangePassword('" + sys + "', 'x');\n", "", 1, ""},
      {common + "ChangePassword('" + sys + "', 'x');\n", "alice," + sys, 1000, ""},
      {common + "ChangePassword('root', 'x');\n", "root", 1000, ""},
      // Every call counts, not only the first.
      {common + "ChangePassword('cf_nosuch_zz9', 'x');\nChangePassword('root', 'y');\n", "", 1000, "root"},
      // An account that is not a fixed text cannot be checked: refused.
      {common + "ChangePassword($user, 'x');\n", "", 1000, "not a quoted name"},
      {common + "ChangePassword(\"$user\", 'x');\n", "", 1000, "not a quoted name"},
      {common + "ChangePassword('ro' . 'ot', 'x');\n", "", 1000, "not a quoted name"},
      // Other names are not the call.
      {common + "MyChangePassword('root', 'x');\nChangePasswords('root');\n", "", 1000, ""},
      // Quoted texts are read as Perl reads them.
      {common + "ChangePassword('ro\\ot', 'x');\n", "", 1000, ""},
      {common + "ChangePassword('r\\'oot', 'x');\n", "", 1000, ""},
  };
  for (const Case& c : cases) {
    CAccountRules rules;
    rules.m_dwMinUid = c.minUid;
    ASSERT_TRUE(rules.AddAllowed(FromUtf8(c.allow)));
    const std::string refusal = ToUtf8(rules.CheckScript(c.script));
    if (c.refusal.empty())
      EXPECT_EQ(refusal, "") << c.script;
    else
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.script << " -> " << refusal;
  }
}

TEST(AccountRules, RefuseUserNamesFurtherAccountsInAnyCaseUnlessAllowed) {
  struct Case {
    std::string script;
    std::string allow;
    std::string refusal;
  } const cases[] = {
      {"ChangePassword('svc_backup', 'x');\n", "", "account svc_backup is refused (rule: refuseuser"},
      {"ChangePassword('SVC_Backup', 'x');\n", "", "refuseuser"},
      // A Windows account of this computer written ".\\name".
      {"ChangePassword('.\\\\svc_backup', 'x');\n", "", "refuseuser"},
      {"ChangePassword('svc_backup', 'x');\n", "svc_backup", ""},
      {"ChangePassword('cf_nosuch_zz9', 'x');\n", "", ""},
  };
  for (const Case& c : cases) {
    CAccountRules rules;
    ASSERT_TRUE(rules.AddRefused(u"svc_backup kiosk"));
    ASSERT_TRUE(rules.AddAllowed(FromUtf8(c.allow)));
    const std::string refusal = ToUtf8(rules.CheckScript(c.script));
    if (c.refusal.empty())
      EXPECT_EQ(refusal, "") << c.script;
    else
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.script << " -> " << refusal;
  }
}

TEST(AccountRules, AllowUserTakesAccountNamesOnly) {
  CAccountRules rules;
  EXPECT_TRUE(rules.AddAllowed(u"alice, bob  carol"));
  EXPECT_EQ(rules.m_astrAllowed.size(), 3u);
  EXPECT_FALSE(rules.AddAllowed(u"ali/ce"));
}

}  // namespace
