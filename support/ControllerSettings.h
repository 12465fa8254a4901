// The controller's read-only settings under
// HKEY_LOCAL_MACHINE\SOFTWARE\Tarvox AG\KORCredFlow\Controller\Settings.
//
// There is no cache of values: every call reads the registry again, so a
// changed value takes effect at its next use. A missing key or value, a value
// longer than the 1024-byte buffer, a registry file that cannot be used:
// every such failure yields the default, never an error. Types are not
// examined (a text read as a number yields its first two characters' codes).
//
// Thread safety: every function may be called from any thread. The one key
// handle is opened on first use; neither opening nor queries take a lock.
#pragma once

#include "platform/CString.h"

// The flags of CControllerSettings::IsOn.
constexpr int SETTING_TEST_MODE = 0;         // "Settings m_bTestMode"
constexpr int SETTING_VALIDATION = 1;        // "Settings m_bValidation"
constexpr int SETTING_VERBOSE = 2;           // "Settings m_nVerbose"
constexpr int SETTING_VERBOSE_ON_ERROR = 3;  // "Settings m_bVerboseOnError"

class CControllerSettings {
 public:
  CControllerSettings() = delete;

  // The settings key, below HKEY_LOCAL_MACHINE.
  static constexpr const char16_t* kKeyPath = u"SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings";

  // Value names (the whole text is the name, "Settings " included).
  static constexpr const char16_t* kTestMode = u"Settings m_bTestMode";
  static constexpr const char16_t* kValidation = u"Settings m_bValidation";
  static constexpr const char16_t* kVerbose = u"Settings m_nVerbose";
  static constexpr const char16_t* kVerboseOnError = u"Settings m_bVerboseOnError";
  static constexpr const char16_t* kScriptMain = u"Settings m_nScriptMain";
  static constexpr const char16_t* kScriptValid = u"Settings m_nScriptValid";
  static constexpr const char16_t* kLogfileFolder = u"Settings LogfileFolder";
  // The time limit of one Perl run, in seconds (script/ScriptRunner.h).
  static constexpr const char16_t* kScriptTimeout = u"Settings m_nScriptTimeout";
  // Client addresses served by the listener (listener/AllowedClients.h);
  // empty: the loopback network only.
  static constexpr const char16_t* kAllowedClients = u"Settings strAllowedClients";
  // TLS on the client port (listener/ClientTransport.h): the server's
  // certificate and key (PEM files; on Windows the certificate may be the
  // thumbprint of one in the machine store), the site CA that client
  // certificates must chain to, the names a client certificate may carry
  // (blank-separated; empty: any the CA signed), an optional revocation
  // list; which transports a request may come over (0 plain, 1
  // forward-needs-tls, 2 tls-only) and the addresses that may still forward
  // over a plain connection in mode 1 (as strAllowedClients reads them;
  // empty: none).
  static constexpr const char16_t* kTlsCertificate = u"Settings strTlsCertificate";
  static constexpr const char16_t* kTlsKey = u"Settings strTlsKey";
  static constexpr const char16_t* kTlsClientCA = u"Settings strTlsClientCA";
  static constexpr const char16_t* kTlsAllowedNames = u"Settings strTlsAllowedNames";
  static constexpr const char16_t* kTlsCrl = u"Settings strTlsCrl";
  static constexpr const char16_t* kClientTransport = u"Settings m_nClientTransport";
  static constexpr const char16_t* kPlainForwardClients = u"Settings strPlainForwardClients";
  // Seconds a client has to send its request, and the shorter time for a
  // client whose address is not allowed; missing or 0: the listener's
  // defaults (listener/Connection.h).
  static constexpr const char16_t* kReceiveTimeout = u"Settings m_nReceiveTimeout";
  static constexpr const char16_t* kRefusedReceiveTimeout = u"Settings m_nRefusedReceiveTimeout";
  // Connections served at once; missing or 0: the listener's default
  // (listener/ServerThread.h).
  static constexpr const char16_t* kMaxConnections = u"Settings m_nMaxConnections";
  // Connections served at once from one client address; missing or 0: the
  // listener's default.
  static constexpr const char16_t* kMaxConnectionsPerAddress = u"Settings m_nMaxConnectionsPerAddress";
  // The metrics file of the controller's figures in the Prometheus text
  // format (service/StatusFile.h); missing or empty: none is written.
  static constexpr const char16_t* kMetricsFile = u"Settings strMetricsFile";
  // Old-password checks: failed checks for one account, and from one client
  // address, within the window (seconds) that lock further checks out for
  // the lock-out time (seconds). A limit of 0 is no limit.
  static constexpr const char16_t* kOldPasswordAccountFailures = u"Settings m_nOldPasswordAccountFailures";
  static constexpr const char16_t* kOldPasswordAddressFailures = u"Settings m_nOldPasswordAddressFailures";
  static constexpr const char16_t* kOldPasswordFailureWindow = u"Settings m_nOldPasswordFailureWindow";
  static constexpr const char16_t* kOldPasswordLockout = u"Settings m_nOldPasswordLockout";
  // The two fingerprint salt texts every agent of the site shares
  // (agent/FingerprintSalts.h): 31 and 35 ASCII characters.
  static constexpr const char16_t* kFingerprintSalt1 = u"Settings strFingerprintSalt1";
  static constexpr const char16_t* kFingerprintSalt2 = u"Settings strFingerprintSalt2";
  // The two handshake labels every agent of the site shares
  // (agent/HandshakeLabels.h): five printable ASCII characters each.
  static constexpr const char16_t* kAgentLabel = u"Settings strAgentLabel";
  static constexpr const char16_t* kControllerLabel = u"Settings strControllerLabel";
  // Time limits of an agent session, in seconds: connecting (the TCP
  // connection and the handshake together), and each reply, whole, from the
  // request sent to the reply's last byte (the reply to a script run waits
  // for the script).
  static constexpr const char16_t* kAgentConnectTimeout = u"Settings m_nAgentConnectTimeout";
  static constexpr const char16_t* kAgentReplyTimeout = u"Settings m_nAgentReplyTimeout";
  // 1: replies after the handshake are taken in any mode (a warning is
  // logged); 0, the default: a reply not in the session mode is refused.
  static constexpr const char16_t* kAgentAllowPlainReplies = u"Settings m_bAgentAllowPlainReplies";
  // Agents (addresses and networks, as "Settings strAllowedClients" lists
  // them; empty: none) whose sessions must be bound to their handshake
  // (agent/SessionBinding.h). An agent that announces binding is bound
  // whether listed or not.
  static constexpr const char16_t* kAgentsRequiringBinding = u"Settings strAgentsRequiringBinding";
  // Formats taking the digit 0 to 4.
  static constexpr const char16_t* kMainFormat = u"Settings strMain%d";
  static constexpr const char16_t* kValidationFormat = u"Settings strValidation%d";
  // Platform numbered 0 AS/400, 1 MVS, 2 UNIX, 3 VMS, 4 Windows.
  static constexpr const char16_t* kCommonFormat = u"Settings strCommon%d";
  static constexpr const char16_t* kCustomFormat = u"Settings strCustom%d";

  // The first 4 bytes of the value as a little-endian number, or dwDefault.
  static DWORD ReadDWORD(LPCWSTR lpszName, DWORD dwDefault);
  // The value as zero-terminated UTF-16 text (at most 511 characters), or
  // strDefault.
  static CString ReadString(LPCWSTR lpszName, const CString& strDefault);
  // TRUE when the flag's value is present and its first 4 bytes are not all
  // zero; FALSE when zero, missing or unreadable, and for an unknown flag.
  static BOOL IsOn(int nSetting);
  // The script file chosen by "Settings m_nScriptMain" among
  // "Settings strMain0".."4" (an index of 5 or more takes 0); when that text
  // is empty, "Scripts/Main_Analysis.txt" in the module directory. Never empty;
  // neither checked for existence nor expanded.
  static CString GetMainScriptFile();
  // The same with "Settings m_nScriptValid", "Settings strValidation%d" and
  // "Scripts/Pwd_Validation.txt".
  static CString GetValidationScriptFile();
};
