// The settings of a password-filter client (the Samba domain controller's
// hooks and daemon, the Windows filter's service) and the reading of the
// client's configuration file.
//
// CClientConfig is the settings alone: the Linux programs fill it from
// credflow-client.cfg through CClientConfigFile, the Windows service from
// its registry values, and the sending code and the account filter read it.
//
// The file holds one "word value" per line, as the agent's does: a line
// starting with "#" is a comment, blank lines are skipped, the word is matched
// in any case, and the value is the rest of the line with its outer blanks
// removed. A word the client does not know, a value it cannot use or a word
// without a value is an error: the client does not start on a configuration
// it cannot read as meant.
//
//   controller HOST[:PORT]    a controller (port 7260 when left out); one line
//                             each, tried in the order given
//   tls-ca FILE               the site CA's certificate (PEM), which the
//                             controllers' certificates must chain to
//   tls-cert FILE             this client's certificate (PEM); TLS is used
//                             when it is given
//   tls-key FILE              its private key (PEM)
//   timeout N                 seconds one exchange with a controller may take
//                             (1 to 300, default 5)
//   unanswered accept|refuse  what a password check answers when no
//                             controller answers (default accept)
//   queue FILE                the durable queue of changes to forward
//   log FILE                  the log file
//   domain NAME               the domain reported with each account (@SYSTEM);
//                             by default the client asks the system
//   include PATTERN           account names reported, with * and ?; several
//                             lines add up; none: every account
//   exclude PATTERN           account names never reported
//   include-group NAME        only members of these groups are reported
//   exclude-group NAME        members of these groups are never reported
//
// Relative paths are taken from the configuration file's folder.
#pragma once

#include <string_view>

#include "platform/CString.h"
#include "platform/Types.h"

class CClientConfig {
 public:
  static constexpr int kDefaultPort = 7260;
  static constexpr DWORD kDefaultTimeoutSeconds = 5;
  static constexpr DWORD kMaxTimeoutSeconds = 300;

  // The controllers, in the order they are tried, each as "HOST:PORT".
  CStringArray m_astrControllers;
  CString m_strTlsCA;
  CString m_strTlsCert;
  CString m_strTlsKey;
  DWORD m_dwTimeoutSeconds = kDefaultTimeoutSeconds;
  // What a password check answers when no controller answered.
  bool m_bAcceptUnanswered = true;
  CString m_strQueue;
  CString m_strLogFile;
  // The domain's name as the controller gets it; empty: the client asks the
  // system it runs on.
  CString m_strDomain;
  // Account name patterns (* and ?), compared without regard to case.
  CStringArray m_astrInclude;
  CStringArray m_astrExclude;
  // Group names, compared without regard to case.
  CStringArray m_astrIncludeGroups;
  CStringArray m_astrExcludeGroups;

  // TLS is used when this client has a certificate.
  bool UsesTls() const { return !m_strTlsCert.IsEmpty(); }
};

// Reading credflow-client.cfg into a CClientConfig.
class CClientConfigFile {
 public:
  // The file the programs read when no --config is given.
  static constexpr const char16_t* kDefaultPath = u"/etc/opt/kor-credflow/credflow-client.cfg";
  // A larger file is refused unread.
  static constexpr size_t kMaxBytes = 1 << 20;

  // Applies the lines of a configuration text to config, relative paths taken
  // from strBaseFolder. FALSE when any line is in error; astrErrors then
  // holds "line N: reason" for each, and config holds the lines that were
  // good. The "controller" lines of the text replace those config had.
  static BOOL ApplyText(std::string_view text, const CString& strBaseFolder, CClientConfig& config,
                        CStringArray& astrErrors);
  // Reads the file and applies it. A missing or unreadable file is an error.
  static BOOL Read(const CString& strPath, CClientConfig& config, CStringArray& astrErrors);

  // "HOST" or "HOST:PORT" into "HOST:PORT" (the port 7260 when left out);
  // FALSE for an empty host, a port that is not a number from 1 to 65535, or
  // a host with blanks or colons.
  static BOOL ParseController(const CString& strValue, CString& strController);
};
