// What the three programs of a Samba domain controller share: the command
// line's --config, the configuration, the log, the account they run as and
// the domain's name.
//
// The hooks run as root: samba runs the check password script, and
// samba-tool (as root, for the directory's private socket) runs the sync
// script. Before they touch anything else, both take on the account that
// owns the queue's folder (the package's kor-credflow), as the daemon runs,
// so that the queue, its key and the log belong to one account and a fault
// in what they parse does not run as root.
#pragma once

#include <vector>

#include "client/ClientConfig.h"
#include "client/ControllerClient.h"
#include "client/NotifyRequest.h"
#include "platform/CString.h"
#include "platform/Types.h"

// The smb.conf the programs read the domain's name from when the
// configuration does not give it.
constexpr const char16_t* kSambaConfigPath = u"/etc/samba/smb.conf";

// The command line: --config FILE, --help (prints pszHelp), and
// --foreground where pbForeground is given. -1 to go on, else the exit code
// to end with (0 after the help, 1 with a message for a wrong argument).
int ReadClientArguments(const char* pszProgram, const char* pszHelp, int argc, char** argv, CString& strConfig,
                        bool* pbForeground = nullptr);

// Reads --config FILE (or the default file) into config. FALSE with a
// message on standard error, naming the program, when it cannot.
BOOL LoadClientConfig(const char* pszProgram, const CString& strPath, CClientConfig& config);

// The log: lines "YYYY-MM-DD HH:MM:SS PROGRAM[PID]: text" appended to the
// configured log file, and to standard error when bConsole. Never a
// password. FALSE with the reason when the file cannot be opened (the lines
// then go to standard error only, if at all).
BOOL OpenClientLog(const char* pszProgram, const CClientConfig& config, bool bConsole, CString& strError);
void ClientLog(const CString& strText);

// Takes on the account that owns the queue's folder, when this process runs
// as root and that folder belongs to another account. FALSE with the reason
// when that account could not be taken on; nothing is done for an empty
// queue path or a folder root owns.
BOOL RunAsQueueOwner(const CClientConfig& config, CString& strError);

// The domain reported with each account: the configuration's "domain", else
// the "workgroup" of smb.conf (strSambaConfig), upper case; empty when
// neither names one.
CString GetDomainName(const CClientConfig& config, const CString& strSambaConfig = kSambaConfigPath);

// The controllers of the configuration; FALSE with the reason when there
// are none, or when a certificate is given without its key and the CA.
BOOL GetControllers(const CClientConfig& config, std::vector<CControllerAddress>& controllers, CString& strError);
// The transport of the configuration: TLS when it has a certificate, each
// step limited by its "timeout".
CClientTransport GetTransport(const CClientConfig& config);

// A request for the account with the fields every report of this host
// carries: the domain, this host's name and type, the time given.
void PrepareRequest(CNotifyRequest& request, const CString& strAccount, const CString& strDomain, std::int64_t nTime);

// Builds the packet and sends it to one controller (SendToController) or
// through the client's failover (client.Send); the packet is wiped after.
NotifyOutcome SendRequest(CControllerClient& client, const CNotifyRequest& request, CNotifyReply& reply,
                          CStringArray& astrFailures, CString& strError);
