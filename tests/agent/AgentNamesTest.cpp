#include <gtest/gtest.h>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentTypes.h"

namespace {

TEST(AgentTypeNames, FirstBitInTestingOrderNamesTheWord) {
  struct Case {
    DWORD dwFlags;
    const char16_t* pszAgent;
    const char16_t* pszSystem;
  };
  const Case cases[] = {
      {0x0, u"<unknown>", u""},
      {0x6, u"Windows 2000/NT", u"<unknown>"},
      {0x20, u"<unknown>", u"<unknown>"},
      {0x40, u"<unknown>", u"<unknown>"},
      {0x200, u"<unknown>", u"<unknown>"},
      {0x81, u"None", u"<unknown>"},
      {0x180, u"SNMP", u"<unknown>"},
      {0x400000, u"<unknown>", u"Workstation"},
      {0xC00000, u"<unknown>", u"Workstation"},
      {0x401000, u"<unknown>", u"SUN Solaris"},
      {0x208000, u"<unknown>", u"SGI IRIX"},
      {0x1010000, u"<unknown>", u"Itanium"},
      {0x20802 & 0xE0F800, u"<unknown>", u"Digital UNIX"},
      {0x1000000, u"<unknown>", u"Itanium"},
      {0x800000, u"<unknown>", u"Server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dwFlags);
    EXPECT_EQ(CString(AgentTypeName(c.dwFlags)), CString(c.pszAgent));
    EXPECT_EQ(CString(SystemTypeName(c.dwFlags)), CString(c.pszSystem));
  }
  // The session's masks: Windows with the Solaris bit; MVS has no name.
  EXPECT_EQ(CString(AgentTypeName(0x1002 & AGENT_TYPE_MASK)), CString(u"Windows 2000/NT"));
  EXPECT_EQ(CString(SystemTypeName(0x1002 & AGENT_SYSTEM_MASK)), CString(u"SUN Solaris"));
  EXPECT_EQ(0x80u & AGENT_TYPE_MASK, 0u);
}

TEST(AgentFieldNames, TableCoversTheVocabulary) {
  CAgentMessage msg;
  struct Case {
    DWORD dwType, dwId;
    const char16_t* pszName;
  };
  const Case cases[] = {
      {0, 0, u"<unknown>"},        {0, 1, u"Use Domain"},     {0, 2, u"Connect To Proxy"},
      {1, 0, u"Binary data"},      {2, 0, u"Address"},        {2, 7, u"Error"},
      {2, 21, u"Source"},          {2, 22, u"<unknown>"},     {3, 9, u"Script input"},
      {3, 14, u"Subject names"},   {4, 0, u"Binary data size"}, {4, 17, u"Type"},
      {4, 22, u"Length"},          {5, 7, u"Response"},       {5, 8, u"Section data"},
      {5, 9, u"<unknown>"},        {6, 0, u"<unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dwType << "/" << c.dwId);
    EXPECT_EQ(msg.FieldName(c.dwType, c.dwId), CString(c.pszName));
    EXPECT_EQ(msg.FieldNameByKey(c.dwType * 65536 + c.dwId), CString(c.pszName));
  }
}

}  // namespace
