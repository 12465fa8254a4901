// The configuration of credflow-agent: credflow-agent.cfg beside the program,
// or the file given with --config.
//
// One "word value" per line, as in the controller's start-up file: a line
// starting with "#" or "!" is a comment, blank lines are skipped, the word is
// matched in any case. Unlike the controller's file, a word the agent does
// not know, a value it cannot use or a word without a value is an error: the
// agent does not start on a configuration it cannot read as meant.
//
//   port N              TCP port to listen on (1 to 65535; 0 = any free one)
//   address A           IPv4 address to listen on (default: every address)
//   keyfile PATH        the key file (default credflow-agent.keys)
//   allow LIST          controller addresses or networks served, as
//                       "Settings strAllowedClients" reads them; several
//                       allow lines add up; none: loopback only
//   type N              the type word reported to the controller, decimal or
//                       0x hexadecimal (default 0x8004: UNIX, LINUX; on
//                       Windows WindowsType())
//   timeout N           seconds a script may run (default 60)
//   idletimeout N       seconds within which the controller's next message
//                       must be whole (default 60)
//   handshaketimeout N  seconds from the accept to a finished handshake
//                       (default 10)
//   failedhandshakes N  handshakes an address may leave unfinished within a
//                       minute (default 30)
//   maxperaddress N     connections of one address served at once
//                       (default 8)
//   binding WORD        require (the default): only controllers that bind
//                       their sessions to the handshake are served; allow:
//                       others too (a controller of the product family)
//   replywindow N       seconds the controller's time in the file names may
//                       be from this host's clock (default 600)
//   workdir PATH        the private working folder (default
//                       credflow-agent-work)
//   perl PATH           the Perl interpreter (default perl, found on PATH;
//                       on Windows TarvoxPerl, which the batch also runs)
//   logfile PATH        a log file, appended to, besides the console
//   maxconnections N    connections served at once (default 16)
//   minuid N            the lowest uid a script may change (default 1000)
//   allowuser NAMES     accounts changed whatever their uid, root included;
//                       several allowuser lines add up (AccountRules.h)
//   refuseuser NAMES    further accounts refused unless allowuser names them
//   salt1, salt2        the fingerprint salts shared with the controller
//   agentlabel,         the two handshake labels shared with the controller
//   controllerlabel
//
// The value is the rest of the line after the word and its blanks, trailing
// blanks removed (a salt keeps them: its length is part of it). Relative
// paths are taken from the configuration file's folder.
#pragma once

#include <string_view>

#include "agent/HandshakeLabels.h"
#include "crypto/FingerprintSalt.h"
#include "platform/CString.h"
#include "platform/Types.h"
#include "tools/agent/AccountRules.h"

class CAgentConfig {
 public:
  static constexpr int kDefaultPort = 7261;
  static constexpr DWORD kDefaultType = 0x8004;
  static constexpr DWORD kDefaultTimeoutSeconds = 60;
  static constexpr DWORD kDefaultIdleSeconds = 60;
  static constexpr int kDefaultMaxConnections = 16;
  static constexpr int kDefaultMaxPerAddress = 8;
  static constexpr DWORD kDefaultHandshakeSeconds = 10;
  static constexpr DWORD kDefaultFailedHandshakes = 30;
  static constexpr DWORD kDefaultReplayWindowSeconds = 600;
  // The bits of a Windows agent's type word.
  static constexpr DWORD kWindowsAgent = 0x2;
  static constexpr DWORD kProcessorIntel = 0x20000;
  static constexpr DWORD kRoleWorkstation = 0x400000;
  static constexpr DWORD kRoleServer = 0x800000;

  // The type word of a Windows agent on this host: the Windows agent bit,
  // Intel for an x86 or x64 processor, and the role of the system
  // (Workstation or Server).
  static DWORD WindowsType();

  // Defaults, with relative paths taken from strBaseFolder.
  explicit CAgentConfig(const CString& strBaseFolder = CString());

  // Applies the lines of a configuration text. FALSE when any line is in
  // error; astrErrors then holds "line N: reason" for each.
  BOOL ApplyText(std::string_view text, CStringArray& astrErrors);
  // Reads the file and applies it. A missing file is an error only when
  // bMustExist; otherwise the defaults stand and bFound is false.
  BOOL ReadFile(const CString& strPath, bool bMustExist, bool& bFound, CStringArray& astrErrors);

  // The configuration file of the running program: its path with ".cfg" in
  // place of its extension.
  static CString DefaultPath();
  // strPath taken from strBase when it is relative.
  static CString Resolve(const CString& strBase, const CString& strPath);

  CString m_strBaseFolder;
  int m_nPort = kDefaultPort;
  DWORD m_dwAddress = 0;  // host byte order; 0 = every address
  CString m_strKeyFile;
  CString m_strAllow;
  DWORD m_dwType = kDefaultType;
  DWORD m_dwTimeoutSeconds = kDefaultTimeoutSeconds;
  DWORD m_dwIdleSeconds = kDefaultIdleSeconds;
  CString m_strWorkDir;
  CString m_strPerl = u"perl";
  CString m_strLogFile;
  int m_nMaxConnections = kDefaultMaxConnections;
  CAccountRules m_accounts;
  int m_nMaxPerAddress = kDefaultMaxPerAddress;
  DWORD m_dwHandshakeSeconds = kDefaultHandshakeSeconds;
  DWORD m_dwFailedHandshakes = kDefaultFailedHandshakes;
  DWORD m_dwReplayWindowSeconds = kDefaultReplayWindowSeconds;
  bool m_bRequireBinding = true;
  CFingerprintSalts m_salts;
  CHandshakeLabels m_labels;

 private:
  // An error text for the line, or empty when it was applied.
  CString ApplyLine(const std::string& word, const std::string& value);
};
