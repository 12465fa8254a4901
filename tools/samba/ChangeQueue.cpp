#include "tools/samba/ChangeQueue.h"

#include "platform/Time.h"

CChangeQueue::CChangeQueue(const CString& strPath) : m_strPath(strPath) {}

CChangeQueue::~CChangeQueue() { Close(); }

BOOL CChangeQueue::Open(DWORD dwWaitMs, CString& strReport, CString& strError) {
  Close();
  strReport.Empty();
  const std::uint64_t nDeadline = GetTickCount64() + dwWaitMs;
  for (;;) {
    CFileException e;
    if (m_lock.Open(m_strPath + u".lock", CFile::modeReadWrite | CFile::modeCreate | CFile::modeNoTruncate |
                                              CFile::shareExclusive | CFile::modeNoInherit,
                    &e))
      break;
    if (e.m_cause != CFileException::sharingViolation) {
      strError = e.GetErrorMessage();
      return FALSE;
    }
    if (GetTickCount64() >= nDeadline) {
      strError = FormatText(u"%s is in use by another process", m_strPath);
      return FALSE;
    }
    Sleep(10);
  }
  auto queue = std::make_unique<CClientQueue>(m_strPath, m_strPath + u".key");
  if (!queue->Open(strReport, strError)) {
    m_lock.Abort();
    return FALSE;
  }
  m_queue = std::move(queue);
  return TRUE;
}

void CChangeQueue::Close() {
  m_queue.reset();
  m_lock.Abort();
}
