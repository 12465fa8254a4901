#include "agent/AgentFields.h"

#include <unordered_map>

namespace {

struct FieldRow {
  DWORD dwType;
  DWORD dwId;
  LPCTSTR pszName;
};

// The vocabulary, identifiers numbered from 0 within each type. Flag 0 and
// number array 9 have no name.
const FieldRow kFields[] = {
    {0, 1, u"Use Domain"},
    {0, 2, u"Connect To Proxy"},
    {1, 0, u"Binary data"},
    {2, 0, u"Address"},
    {2, 1, u"Category"},
    {2, 2, u"Computer"},
    {2, 3, u"Event log"},
    {2, 4, u"Text"},
    {2, 5, u"Username"},
    {2, 6, u"Server title"},
    {2, 7, u"Error"},
    {2, 8, u"DOS file errors"},
    {2, 9, u"DOS file input"},
    {2, 10, u"DOS file output"},
    {2, 11, u"Script file errors"},
    {2, 12, u"Script file input"},
    {2, 13, u"Script file output"},
    {2, 14, u"Local time"},
    {2, 15, u"System time"},
    {2, 16, u"Time zone"},
    {2, 17, u"Title"},
    {2, 18, u"Authorization Server"},
    {2, 19, u"Signature"},
    {2, 20, u"Action"},
    {2, 21, u"Source"},
    {3, 0, u"Comments"},
    {3, 1, u"DOS errors"},
    {3, 2, u"DOS input"},
    {3, 3, u"DOS output"},
    {3, 4, u"Drive names"},
    {3, 5, u"Drive types"},
    {3, 6, u"Members"},
    {3, 7, u"Names"},
    {3, 8, u"Script errors"},
    {3, 9, u"Script input"},
    {3, 10, u"Script output"},
    {3, 11, u"System info"},
    {3, 12, u"Search info"},
    {3, 13, u"Fingerprints"},
    {3, 14, u"Subject names"},
    {4, 0, u"Binary data size"},
    {4, 1, u"Buffer type"},
    {4, 2, u"Connection"},
    {4, 3, u"Count 1"},
    {4, 4, u"Count 2"},
    {4, 5, u"Count 3"},
    {4, 6, u"Entries read"},
    {4, 7, u"Message"},
    {4, 8, u"Milliseconds"},
    {4, 9, u"More data"},
    {4, 10, u"Number of processors"},
    {4, 11, u"Port"},
    {4, 12, u"Resume handle"},
    {4, 13, u"Status"},
    {4, 14, u"Time (seconds)"},
    {4, 15, u"total entries"},
    {4, 16, u"Window"},
    {4, 17, u"Type"},
    {4, 18, u"Reply to sender"},
    {4, 19, u"Instance"},
    {4, 20, u"Domain ID"},
    {4, 21, u"Offset"},
    {4, 22, u"Length"},
    {5, 0, u"Drive free"},
    {5, 1, u"Drive size"},
    {5, 2, u"Identifiers"},
    {5, 3, u"Types"},
    {5, 4, u"Drive used"},
    {5, 5, u"Challenge"},
    {5, 6, u"Key"},
    {5, 7, u"Response"},
    {5, 8, u"Section data"},
};
static_assert(sizeof kFields / sizeof kFields[0] == 72);

const std::unordered_map<DWORD, LPCTSTR>& FieldTable() {
  static const std::unordered_map<DWORD, LPCTSTR> s_table = [] {
    std::unordered_map<DWORD, LPCTSTR> table;
    for (const FieldRow& row : kFields) table.emplace(AgentFieldKey(row.dwType, row.dwId), row.pszName);
    return table;
  }();
  return s_table;
}

// Built with the other process-wide objects, before any thread starts.
[[maybe_unused]] const auto& s_fieldTableAtStartUp = FieldTable();

}  // namespace

LPCTSTR AgentFieldName(DWORD dwKey) {
  const auto& table = FieldTable();
  auto it = table.find(dwKey);
  return it == table.end() ? u"<unknown>" : it->second;
}
