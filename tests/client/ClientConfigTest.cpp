#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/AccountFilter.h"
#include "client/ClientConfig.h"
#include "platform/Text.h"
#include <unistd.h>

namespace {

CClientConfig Apply(const std::string& text, CStringArray& errors, BOOL& ok) {
  CClientConfig config;
  ok = CClientConfigFile::ApplyText(text, u"/etc/credflow", config, errors);
  return config;
}

TEST(ClientConfigFile, ReadsEveryWordWithCommentsBlanksAndAnyCase) {
  CStringArray errors;
  BOOL ok = FALSE;
  const CClientConfig c = Apply(
      "# the domain's controllers\n"
      "controller 10.1.0.5:7300\r\n"
      "  CONTROLLER   backup.corp.example \n"
      "tls-ca ca.pem\n"
      "tls-cert /etc/ssl/dc1.pem\n"
      "tls-key private/dc1.key\n"
      "timeout 12\n"
      "unanswered Refuse\n"
      "queue /var/opt/kor-credflow/client/queue.dat\n"
      "log client.log\n"
      "domain CORP\n"
      "include a*\ninclude ?ob\nexclude admin*\n"
      "include-group Staff\nexclude-group Domain Admins\n",
      errors, ok);
  ASSERT_TRUE(ok) << (errors.empty() ? "" : ToUtf8(errors[0]));
  EXPECT_EQ(c.m_astrControllers, (CStringArray{u"10.1.0.5:7300", u"backup.corp.example:7260"}));
  EXPECT_EQ(c.m_strTlsCA, u"/etc/credflow/ca.pem");
  EXPECT_EQ(c.m_strTlsCert, u"/etc/ssl/dc1.pem");
  EXPECT_EQ(c.m_strTlsKey, u"/etc/credflow/private/dc1.key");
  EXPECT_TRUE(c.UsesTls());
  EXPECT_EQ(c.m_dwTimeoutSeconds, 12u);
  EXPECT_FALSE(c.m_bAcceptUnanswered);
  EXPECT_EQ(c.m_strQueue, u"/var/opt/kor-credflow/client/queue.dat");
  EXPECT_EQ(c.m_strLogFile, u"/etc/credflow/client.log");
  EXPECT_EQ(c.m_strDomain, u"CORP");
  EXPECT_EQ(c.m_astrInclude, (CStringArray{u"a*", u"?ob"}));
  EXPECT_EQ(c.m_astrExclude, (CStringArray{u"admin*"}));
  EXPECT_EQ(c.m_astrIncludeGroups, (CStringArray{u"Staff"}));
  EXPECT_EQ(c.m_astrExcludeGroups, (CStringArray{u"Domain Admins"}));
}

TEST(ClientConfigFile, DefaultsStandWithoutTheirLines) {
  CStringArray errors;
  BOOL ok = FALSE;
  const CClientConfig c = Apply("controller 127.0.0.1\n", errors, ok);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(c.UsesTls());
  EXPECT_EQ(c.m_dwTimeoutSeconds, CClientConfig::kDefaultTimeoutSeconds);
  EXPECT_TRUE(c.m_bAcceptUnanswered);
  EXPECT_TRUE(c.m_astrInclude.empty());
}

TEST(ClientConfigFile, EachBadLineIsNamedAndTheGoodOnesStillApply) {
  struct Case {
    const char* line;
    const char16_t* error;
  } cases[] = {
      {"colour blue", u"line 2: unknown word \"colour\""},
      {"queue", u"line 2: \"queue\" has no value"},
      {"timeout 0", u"line 2: timeout must be a number of seconds from 1 to 300"},
      {"timeout 301", u"line 2: timeout must be a number of seconds from 1 to 300"},
      {"timeout 5s", u"line 2: timeout must be a number of seconds from 1 to 300"},
      {"unanswered maybe", u"line 2: unanswered must be accept or refuse"},
      {"domain CORP EAST", u"line 2: domain must be one name without blanks"},
      {"controller :7260", u"line 2: controller must be HOST or HOST:PORT, the port a number from 1 to 65535"},
      {"controller dc1:0", u"line 2: controller must be HOST or HOST:PORT, the port a number from 1 to 65535"},
      {"controller dc1:65536", u"line 2: controller must be HOST or HOST:PORT, the port a number from 1 to 65535"},
      {"controller dc1:x", u"line 2: controller must be HOST or HOST:PORT, the port a number from 1 to 65535"},
      {"controller dc1 dc2", u"line 2: controller must be HOST or HOST:PORT, the port a number from 1 to 65535"},
      {"controller a:b:7260", u"line 2: controller must be HOST or HOST:PORT, the port a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    CStringArray errors;
    BOOL ok = TRUE;
    const CClientConfig config = Apply(std::string("timeout 9\n") + c.line + "\nlog x.log\n", errors, ok);
    EXPECT_FALSE(ok) << c.line;
    ASSERT_EQ(errors.size(), 1u) << c.line;
    EXPECT_EQ(errors[0], c.error) << c.line;
    EXPECT_EQ(config.m_strLogFile, u"/etc/credflow/x.log");
  }
}

TEST(ClientConfigFile, ReadsAFileRelativeToItsFolderAndNamesAMissingOne) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("credflow-client-config-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / "credflow-client.cfg";
  std::ofstream(path) << "controller 127.0.0.1:7400\nqueue queue.dat\n";
  CClientConfig config;
  CStringArray errors;
  ASSERT_TRUE(CClientConfigFile::Read(FromUtf8(path.string()), config, errors));
  EXPECT_EQ(config.m_strQueue, FromUtf8((dir / "queue.dat").string()));
  EXPECT_EQ(config.m_astrControllers, (CStringArray{u"127.0.0.1:7400"}));

  errors.clear();
  const CString strMissing = FromUtf8((dir / "none.cfg").string());
  EXPECT_FALSE(CClientConfigFile::Read(strMissing, config, errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], strMissing + u" does not exist");
  std::filesystem::remove_all(dir);
}

TEST(AccountFilter, PatternsMatchStarAndQuestionMarkWithoutRegardToCase) {
  struct Case {
    const char16_t* pattern;
    const char16_t* text;
    bool match;
  } cases[] = {
      {u"alice", u"ALICE", true},   {u"alice", u"alic", false},  {u"a*", u"a", true},
      {u"a*", u"bob", false},       {u"*", u"", true},            {u"?", u"", false},
      {u"?ob", u"Bob", true},       {u"?ob", u"bobb", false},     {u"*svc*", u"web-svc-1", true},
      {u"a*b*c", u"axxbyyc", true}, {u"a*b*c", u"axxbyy", false}, {u"*x", u"xxxxxxxxxxy", false},
      {u"**a", u"ba", true},        {u"\u00e9*", u"\u00c9t\u00e9", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CAccountFilter::Matches(c.pattern, c.text), c.match) << ToUtf8(c.pattern) << " ~ " << ToUtf8(c.text);
}

TEST(AccountFilter, MachineAndKeyAccountsAreNeverReportedWhateverTheSettings) {
  CClientConfig config;
  config.m_astrInclude = {u"*"};
  const CAccountFilter filter(config);
  CString why;
  for (const char16_t* name : {u"WS1$", u"dc1$", u"krbtgt", u"KRBTGT", u"krbtgt_4242", u""})
    EXPECT_FALSE(filter.IsReported(name, {}, &why)) << ToUtf8(name);
  EXPECT_TRUE(filter.IsReported(u"krbtgtfan", {}));
  EXPECT_TRUE(filter.IsReported(u"alice", {}));
  EXPECT_FALSE(filter.NeedsGroups());
}

TEST(AccountFilter, ExclusionsWinOverInclusionsByNameAndByGroup) {
  CClientConfig config;
  config.m_astrInclude = {u"a*", u"b*"};
  config.m_astrExclude = {u"adm*"};
  config.m_astrIncludeGroups = {u"Staff", u"Sales *"};
  config.m_astrExcludeGroups = {u"Domain Admins"};
  const CAccountFilter filter(config);
  EXPECT_TRUE(filter.NeedsGroups());
  struct Case {
    const char16_t* name;
    CStringArray groups;
    bool reported;
    const char16_t* reason;
  } cases[] = {
      {u"alice", {u"staff"}, true, u""},
      {u"bob", {u"Users", u"Sales EMEA"}, true, u""},
      {u"alice", {}, false, u"not a member of an included group"},
      {u"carol", {u"Staff"}, false, u"not included by name"},
      {u"admin2", {u"Staff"}, false, u"excluded by name"},
      {u"alice", {u"Staff", u"domain admins"}, false, u"a member of the excluded group domain admins"},
  };
  for (const Case& c : cases) {
    CString why;
    EXPECT_EQ(filter.IsReported(c.name, c.groups, &why), c.reported) << ToUtf8(c.name);
    EXPECT_EQ(why, c.reason) << ToUtf8(c.name);
  }
}

}  // namespace
