// The domain logon of an old-password check, run in the helper program
// "credflow-ntlm" of the module directory (the environment variable
// CREDFLOW_NTLM_HELPER may name another), so that a fault in the security
// library costs that check and not the controller.
//
// Connection threads share a few long-lived helpers, each serving one check
// at a time; a helper that ended is started again for the next check. A
// check that the helper could not carry out (it could not be started, it
// ended, or it did not answer within the time limit) is a failed check.
//
// What crosses to the helper is bounded: the names within the limits of
// AccountNamesWithinLimits, the password within a request field's length.
// The helper inherits the controller's environment when it starts
// (NTLM_USER_FILE, CREDFLOW_GSSAPI_LIBRARY).
#pragma once

#include <vector>

#include "platform/CString.h"
#include "processing/OldPasswordValidation.h"

// The longest password a request field holds.
constexpr int kMaxLogonPasswordChars = 1023;
// The longest reason a check gives.
constexpr int kMaxLogonMessageChars = 511;
// The longest a check may take, waiting for a free helper included.
constexpr DWORD kLogonCheckTimeLimitMs = 30000;
// Helpers running at most at the same time.
constexpr int kMaxLogonHelpers = 4;

// A helper's answer: the verdict, its reason, and what the domain said of the
// account (LogonState, with the domain's status).
struct CLogonVerdict {
  BOOL bResult = FALSE;
  LogonState state = LogonState::kNone;
  DWORD dwNtStatus = 0;
  CString strMessage;
};

// The messages between the controller and the helper. A request holds the
// domain, user name and password, a reply a CLogonVerdict. Encode
// refuses texts beyond the bounds above; Decode refuses anything that is not
// exactly one well-formed message within them.
bool EncodeLogonRequest(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                        std::vector<BYTE>& message);
bool DecodeLogonRequest(const BYTE* p, size_t n, CString& strDomain, CString& strUserName, CString& strPassword);
bool EncodeLogonReply(const CLogonVerdict& verdict, std::vector<BYTE>& message);
bool DecodeLogonReply(const BYTE* p, size_t n, CLogonVerdict& verdict);
// The largest messages either way.
size_t MaxLogonRequestBytes();
size_t MaxLogonReplyBytes();

// CheckDomainLogon in a helper. TRUE when the password is confirmed. When
// the helper gave a verdict, strMessage is its reason and strFailure empty;
// when it could not give one, strMessage is the reason the client gets and
// strFailure says for the log what happened.
BOOL CheckDomainLogonInHelper(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                              CString& strMessage, CString& strFailure);
// The same, with the account's state and the domain's status (kNone and 0
// when the helper gave no verdict).
BOOL CheckDomainLogonInHelper(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                              CString& strMessage, CString& strFailure, LogonState& state, DWORD& dwNtStatus);

// Ends the running helpers; the next check starts them again, with the
// environment as it is then.
void StopLogonHelpers();

// The helper program's work: serves checks on its standard input until the
// controller closes it. Returns the exit status.
int RunLogonHelper();
