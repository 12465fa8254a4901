#include "processing/LogonHelper.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/HelperProcess.h"
#include "platform/Module.h"
#include "processing/OldPasswordValidation.h"
#include "script/AppPaths.h"
#include "support/SystemError.h"

namespace {

constexpr BYTE kRequestTag[4] = {'C', 'F', 'L', '1'};
constexpr BYTE kReplyTag[4] = {'C', 'F', 'R', '2'};
constexpr size_t kRequestHeader = 4 + 3 * 2;
// Tag, verdict, state, the domain's status, the reason's length.
constexpr size_t kReplyHeader = 4 + 1 + 1 + 4 + 2;

constexpr const char16_t* kNotChecked = u"The password could not be checked; try again later";

void PutU16(std::vector<BYTE>& out, unsigned v) {
  out.push_back(static_cast<BYTE>(v & 0xFF));
  out.push_back(static_cast<BYTE>(v >> 8));
}
unsigned GetU16(const BYTE* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); }

void PutText(std::vector<BYTE>& out, const CString& s) {
  for (int i = 0; i < s.GetLength(); ++i) PutU16(out, s[i]);
}
CString GetText(const BYTE* p, unsigned n) {
  std::u16string text(n, u'\0');
  for (unsigned i = 0; i < n; ++i) text[i] = static_cast<char16_t>(GetU16(p + 2 * i));
  CString s(text.data(), static_cast<int>(n));
  SecureZero(text.data(), text.size() * sizeof(char16_t));
  return s;
}

// A request's bytes hold the password: wiped when released.
class CWipedBytes {
 public:
  ~CWipedBytes() { SecureZero(m_bytes.data(), m_bytes.size()); }
  std::vector<BYTE>& Get() { return m_bytes; }

 private:
  std::vector<BYTE> m_bytes;
};

CString HelperProgram() {
  CString strPath;
  if (GetEnv(u"CREDFLOW_NTLM_HELPER", strPath) && !strPath.IsEmpty()) return strPath;
  return GetAppPaths().GetModuleDirectory() + u"credflow-ntlm";
}

// The helpers the connection threads share: each one serves one thread at a
// time. A thread takes an idle one, or starts one while fewer than the most
// exist, or waits for one to come free.
class CLogonHelperPool {
 public:
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<CHelperProcess> Acquire(Clock::time_point deadline, unsigned& nGeneration) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_free.wait_until(guard, deadline, [this] { return !m_idle.empty() || m_nCount < kMaxLogonHelpers; })) {
      return nullptr;
    }
    nGeneration = m_nGeneration;
    if (!m_idle.empty()) {
      std::unique_ptr<CHelperProcess> p = std::move(m_idle.back());
      m_idle.pop_back();
      return p;
    }
    ++m_nCount;
    guard.unlock();
    return std::make_unique<CHelperProcess>(HelperProgram());
  }

  // A helper of an earlier generation (before StopAll) is not kept.
  void Release(std::unique_ptr<CHelperProcess> p, unsigned nGeneration) {
    std::unique_ptr<CHelperProcess> old;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (nGeneration == m_nGeneration) {
        m_idle.push_back(std::move(p));
      } else {
        old = std::move(p);
        --m_nCount;
      }
    }
    m_free.notify_one();
  }

  void StopAll() {
    std::vector<std::unique_ptr<CHelperProcess>> idle;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      idle.swap(m_idle);
      m_nCount -= static_cast<int>(idle.size());
      ++m_nGeneration;
    }
    m_free.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_free;
  std::vector<std::unique_ptr<CHelperProcess>> m_idle;
  int m_nCount = 0;
  unsigned m_nGeneration = 0;
};

// Never destroyed: a connection thread may still hold a helper while the
// process ends. The helpers end with the process, when their sockets close.
CLogonHelperPool& Pool() {
  static CLogonHelperPool& pool = *new CLogonHelperPool;
  return pool;
}

}  // namespace

size_t MaxLogonRequestBytes() {
  return kRequestHeader + 2 * static_cast<size_t>(kMaxDomainChars + kMaxUserNameChars + kMaxLogonPasswordChars);
}
size_t MaxLogonReplyBytes() { return kReplyHeader + 2 * static_cast<size_t>(kMaxLogonMessageChars); }

bool EncodeLogonRequest(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                        std::vector<BYTE>& message) {
  SecureZero(message.data(), message.size());
  message.clear();
  if (strDomain.GetLength() > kMaxDomainChars || strUserName.GetLength() > kMaxUserNameChars ||
      strPassword.GetLength() > kMaxLogonPasswordChars) {
    return false;
  }
  message.reserve(MaxLogonRequestBytes());
  // Byte by byte: GCC 12 at -O3 takes a range insert into the reserved
  // storage for an overflow.
  for (BYTE b : kRequestTag) message.push_back(b);
  PutU16(message, static_cast<unsigned>(strDomain.GetLength()));
  PutU16(message, static_cast<unsigned>(strUserName.GetLength()));
  PutU16(message, static_cast<unsigned>(strPassword.GetLength()));
  PutText(message, strDomain);
  PutText(message, strUserName);
  PutText(message, strPassword);
  return true;
}

bool DecodeLogonRequest(const BYTE* p, size_t n, CString& strDomain, CString& strUserName, CString& strPassword) {
  if (n < kRequestHeader || std::char_traits<char>::compare(reinterpret_cast<const char*>(p),
                                                            reinterpret_cast<const char*>(kRequestTag), 4) != 0) {
    return false;
  }
  unsigned nDomain = GetU16(p + 4), nUser = GetU16(p + 6), nPassword = GetU16(p + 8);
  if (nDomain > static_cast<unsigned>(kMaxDomainChars) || nUser > static_cast<unsigned>(kMaxUserNameChars) ||
      nPassword > static_cast<unsigned>(kMaxLogonPasswordChars) ||
      n != kRequestHeader + 2 * static_cast<size_t>(nDomain + nUser + nPassword)) {
    return false;
  }
  const BYTE* q = p + kRequestHeader;
  strDomain = GetText(q, nDomain);
  strUserName = GetText(q + 2 * nDomain, nUser);
  strPassword = GetText(q + 2 * (nDomain + nUser), nPassword);
  return true;
}

bool EncodeLogonReply(const CLogonVerdict& verdict, std::vector<BYTE>& message) {
  message.clear();
  if (verdict.strMessage.GetLength() > kMaxLogonMessageChars || static_cast<BYTE>(verdict.state) > kMaxLogonState) {
    return false;
  }
  for (BYTE b : kReplyTag) message.push_back(b);
  message.push_back(verdict.bResult ? 1 : 0);
  message.push_back(static_cast<BYTE>(verdict.state));
  PutU16(message, verdict.dwNtStatus & 0xFFFF);
  PutU16(message, verdict.dwNtStatus >> 16);
  PutU16(message, static_cast<unsigned>(verdict.strMessage.GetLength()));
  PutText(message, verdict.strMessage);
  return true;
}

bool DecodeLogonReply(const BYTE* p, size_t n, CLogonVerdict& verdict) {
  if (n < kReplyHeader || std::char_traits<char>::compare(reinterpret_cast<const char*>(p),
                                                          reinterpret_cast<const char*>(kReplyTag), 4) != 0) {
    return false;
  }
  unsigned nMessage = GetU16(p + 10);
  if (p[4] > 1 || p[5] > kMaxLogonState || nMessage > static_cast<unsigned>(kMaxLogonMessageChars) ||
      n != kReplyHeader + 2 * size_t{nMessage}) {
    return false;
  }
  verdict.bResult = p[4] ? TRUE : FALSE;
  verdict.state = static_cast<LogonState>(p[5]);
  verdict.dwNtStatus = GetU16(p + 6) | (static_cast<DWORD>(GetU16(p + 8)) << 16);
  verdict.strMessage = GetText(p + kReplyHeader, nMessage);
  return true;
}

BOOL CheckDomainLogonInHelper(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                              CString& strMessage, CString& strFailure) {
  LogonState state = LogonState::kNone;
  DWORD dwNtStatus = 0;
  return CheckDomainLogonInHelper(strDomain, strUserName, strPassword, strMessage, strFailure, state, dwNtStatus);
}

BOOL CheckDomainLogonInHelper(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                              CString& strMessage, CString& strFailure, LogonState& state, DWORD& dwNtStatus) {
  strMessage.Empty();
  strFailure.Empty();
  state = LogonState::kNone;
  dwNtStatus = 0;
  // Names that cannot be an account's are answered here; nothing beyond the
  // limits crosses to the helper.
  if (!AccountNamesWithinLimits(strDomain, strUserName, strMessage)) return FALSE;
  CWipedBytes request;
  if (!EncodeLogonRequest(strDomain, strUserName, strPassword, request.Get())) {
    strMessage = u"Invalid username or password";
    return FALSE;
  }

  const auto deadline = CLogonHelperPool::Clock::now() + std::chrono::milliseconds(kLogonCheckTimeLimitMs);
  unsigned nGeneration = 0;
  std::unique_ptr<CHelperProcess> pHelper = Pool().Acquire(deadline, nGeneration);
  if (!pHelper) {
    strFailure.Format(u"No old-password check was free within %d seconds", kLogonCheckTimeLimitMs / 1000);
    strMessage = kNotChecked;
    return FALSE;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CLogonHelperPool::Clock::now());
  std::vector<BYTE> reply;
  CHelperProcess::Result result = pHelper->Call(request.Get().data(), request.Get().size(), reply,
                                                MaxLogonReplyBytes(),
                                                static_cast<DWORD>(left.count() > 0 ? left.count() : 1));
  BOOL bResult = FALSE;
  CLogonVerdict verdict;
  switch (result) {
    case CHelperProcess::Result::kOk:
      if (DecodeLogonReply(reply.data(), reply.size(), verdict)) {
        bResult = verdict.bResult;
        strMessage = verdict.strMessage;
        state = verdict.state;
        dwNtStatus = verdict.dwNtStatus;
        break;
      }
      pHelper->Stop();
      strFailure = u"The old-password check gave an answer that could not be read; it was ended";
      break;
    case CHelperProcess::Result::kStartFailed:
      strFailure.Format(u"The old-password check could not be started - %s", CSystemError().m_strText);
      break;
    case CHelperProcess::Result::kEnded:
      strFailure = u"The old-password check ended without a verdict";
      break;
    case CHelperProcess::Result::kTimedOut:
      strFailure.Format(u"The old-password check gave no verdict within %d seconds; it was ended",
                        kLogonCheckTimeLimitMs / 1000);
      break;
  }
  Pool().Release(std::move(pHelper), nGeneration);
  if (!strFailure.IsEmpty()) {
    strMessage = kNotChecked;
    state = LogonState::kNone;
    dwNtStatus = 0;
    return FALSE;
  }
  return bResult;
}

void StopLogonHelpers() { Pool().StopAll(); }

int RunLogonHelper() {
  return ServeHelperRequests(MaxLogonRequestBytes(), [](const BYTE* p, size_t n, std::vector<BYTE>& reply) {
    CString strDomain, strUserName, strPassword;
    if (!DecodeLogonRequest(p, n, strDomain, strUserName, strPassword)) return false;
    CLogonVerdict verdict;
    verdict.bResult =
        CheckDomainLogon(strDomain, strUserName, strPassword, verdict.strMessage, verdict.state, verdict.dwNtStatus);
    strPassword.Wipe();
    verdict.strMessage = verdict.strMessage.Left(kMaxLogonMessageChars);
    return EncodeLogonReply(verdict, reply);
  });
}
