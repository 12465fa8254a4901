// credflow-admin status: whether this machine's controller runs, and its
// figures, from the status file it keeps in its data folder
// (service/StatusFile.h).
//
//   status          for a person
//   status --json   one JSON object, for a program
//
// The controller runs when its status file says it runs, its process is
// there and its port is listening. Exit code 0 when it runs, 1 otherwise
// (stopped, ended without a stop, not listening, or no status file), 2 for
// a usage error or a status file this account may not read.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/DataFolder.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tools/admin/Commands.h"

namespace {

const char* const kUsage =
    "Usage: credflow-admin status [--json]\n"
    "\n"
    "Says whether the controller of this machine runs (its status file says so,\n"
    "its process is there and its port is listening) and prints its figures:\n"
    "version, pid, start, port, connections accepted and turned away, requests\n"
    "by kind and answer, the retry list's length and oldest entry, and for each\n"
    "agent its deliveries, last success, last failure and failures in a row.\n"
    "The status file is credflow-status.txt in the folder CREDFLOW_DATA_DIR\n"
    "names, else beside the registry file; the controller rewrites it every two\n"
    "seconds and at every change of state.\n"
    "\n"
    "  --json   the same as one JSON object (\"running\" and \"reason\" first)\n"
    "\n"
    "Return Code: 0 - the controller runs, 1 - it does not, 2 - usage error, or\n"
    "             the status cannot be read (run it as root)\n";

struct CAgentLine {
  std::string agent, label, text;
  std::string delivered, failed, consecutive, lastSuccess, lastFailure;
};

struct CStatus {
  std::map<std::string, std::string> values;            // "version", "pid", ...
  std::map<std::string, std::string> connections;       // "accepted", "turned_away"
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> requests;  // kind, accepted, rejected
  std::string retryEntries = "0", retryOldest = "0";
  std::vector<CAgentLine> agents;
};

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    words.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return words;
    at = tab + 1;
  }
}

CStatus Parse(const std::string& text) {
  CStatus s;
  std::istringstream in(text);
  std::map<std::string, size_t> kinds;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = SplitTabs(line);
    if (w.size() == 2) {
      s.values[w[0]] = w[1];
    } else if (w.size() == 3 && w[0] == "connections") {
      s.connections[w[1]] = w[2];
    } else if (w.size() == 3 && w[0] == "retry") {
      (w[1] == "entries" ? s.retryEntries : s.retryOldest) = w[2];
    } else if (w.size() == 4 && w[0] == "requests") {
      auto it = kinds.find(w[1]);
      if (it == kinds.end()) {
        it = kinds.emplace(w[1], s.requests.size()).first;
        s.requests.push_back({w[1], {"0", "0"}});
      }
      (w[2] == "accepted" ? s.requests[it->second].second.first : s.requests[it->second].second.second) = w[3];
    } else if (w.size() == 9 && w[0] == "agent") {
      s.agents.push_back({w[1], w[7], w[8], w[2], w[3], w[4], w[5], w[6]});
    }
  }
  return s;
}

std::string Value(const CStatus& s, const char* pszName) {
  const auto it = s.values.find(pszName);
  return it == s.values.end() ? std::string() : it->second;
}

long long ToNumber(const std::string& s) {
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    if (n > (1LL << 53)) return 0;
  }
  return n;
}

std::string TimeText(const std::string& strUnix) {
  const long long t = ToNumber(strUnix);
  if (t == 0) return "never";
  return ToUtf8(CTime(static_cast<std::time_t>(t)).Format(u"%d-%B-%Y %H:%M:%S"));
}

// Whether a socket of this host listens on the TCP port: the system's table
// where there is one (no connection is made, so the controller logs
// nothing), else a connection to the loopback address.
bool IsListening(long long nPort) {
  if (nPort <= 0 || nPort > 65535) return false;
  bool bTable = false;
  for (const char* pszTable : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(pszTable);
    if (!in) continue;
    bTable = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state;
      words >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      long long nLocal = 0;
      for (char c : local.substr(colon + 1)) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0 || nLocal > 0xFFFF) {
          nLocal = -1;
          break;
        }
        nLocal = nLocal * 16 + d;
      }
      if (nLocal == nPort) return true;
    }
  }
  if (bTable) return false;
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return false;
  bool bConnected = false;
  {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<WORD>(nPort));
    bConnected = s.IsValid() && connect(s, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) == 0;
    if (s.IsValid()) closesocket(s);
  }
  WSACleanup();
  return bConnected;
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonNumber(const std::string& s) { return std::to_string(ToNumber(s)); }

void PrintJson(const CStatus& s, bool bRunning, const std::string& strReason) {
  std::string o;
  // Appends "name":value, with a comma before every member but an object's first.
  bool bFirst = true;
  auto member = [&o, &bFirst](const char* pszName, const std::string& strValue) {
    if (!bFirst) o += ',';
    bFirst = false;
    o += Json(pszName);
    o += ':';
    o += strValue;
  };
  o += '{';
  member("running", bRunning ? "true" : "false");
  member("reason", Json(strReason));
  member("version", Json(Value(s, "version")));
  member("pid", JsonNumber(Value(s, "pid")));
  member("state", Json(Value(s, "state")));
  member("started", JsonNumber(Value(s, "started")));
  member("updated", JsonNumber(Value(s, "updated")));
  member("address", Json(Value(s, "address")));
  member("port", JsonNumber(Value(s, "port")));
  std::string connections = "{";
  for (const auto& [k, v] : s.connections) {
    if (connections.size() > 1) connections += ',';
    connections += Json(k);
    connections += ':';
    connections += JsonNumber(v);
  }
  connections += '}';
  member("connections", connections);
  std::string requests = "{";
  for (const auto& [kind, counts] : s.requests) {
    if (requests.size() > 1) requests += ',';
    requests += Json(kind);
    requests += ":{\"accepted\":";
    requests += JsonNumber(counts.first);
    requests += ",\"rejected\":";
    requests += JsonNumber(counts.second);
    requests += '}';
  }
  requests += '}';
  member("requests", requests);
  std::string retry = "{\"entries\":";
  retry += JsonNumber(s.retryEntries);
  retry += ",\"oldest\":";
  retry += JsonNumber(s.retryOldest);
  retry += '}';
  member("retry", retry);
  std::string agents = "[";
  for (const CAgentLine& a : s.agents) {
    if (agents.size() > 1) agents += ',';
    std::string one;
    std::swap(one, o);
    bFirst = true;
    o += '{';
    member("agent", Json(a.agent));
    member("label", Json(a.label));
    member("delivered", JsonNumber(a.delivered));
    member("failed", JsonNumber(a.failed));
    member("consecutive_failures", JsonNumber(a.consecutive));
    member("last_success", JsonNumber(a.lastSuccess));
    member("last_failure", JsonNumber(a.lastFailure));
    member("last_failure_text", Json(a.text));
    o += '}';
    agents += o;
    std::swap(one, o);
    bFirst = false;
  }
  agents += ']';
  member("agents", agents);
  o += "}\n";
  std::fputs(o.c_str(), stdout);
}

void PrintForPerson(const CStatus& s, bool bRunning, const std::string& strReason) {
  std::string o;
  auto add = [&o](std::initializer_list<std::string> parts) {
    for (const std::string& p : parts) o += p;
  };
  auto connections = [&s](const char* pszName) {
    const auto it = s.connections.find(pszName);
    return it == s.connections.end() ? std::string("0") : it->second;
  };
  add({"KOR CredFlow Controller ", Value(s, "version"), ": ", bRunning ? "running" : "not running", " (", strReason,
       ")\n"});
  add({"Started .......: ", TimeText(Value(s, "started")), "\n"});
  add({"Status of .....: ", TimeText(Value(s, "updated")), "\n"});
  add({"Connections ...: ", connections("accepted"), " accepted, ", connections("turned_away"), " turned away\n"});
  add({"Requests ......: accepted rejected\n"});
  for (const auto& [kind, counts] : s.requests) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "  %-13s %9s %8s\n", kind.c_str(), counts.first.c_str(), counts.second.c_str());
    o += buf;
  }
  add({"Retry list ....: ", s.retryEntries, " entries"});
  if (ToNumber(s.retryOldest) != 0) add({", the oldest queued ", TimeText(s.retryOldest)});
  o += "\n";
  if (s.agents.empty()) o += "Agents ........: no delivery yet\n";
  for (const CAgentLine& a : s.agents) {
    add({"Agent .........: ", a.agent, " (", a.label, "): ", a.delivered, " delivered, ", a.failed, " failed, ",
         a.consecutive, " failed in a row\n"});
    add({"  last success : ", TimeText(a.lastSuccess), "\n"});
    add({"  last failure : ", TimeText(a.lastFailure), a.text.empty() ? std::string() : ": " + a.text, "\n"});
  }
  std::fputs(o.c_str(), stdout);
}

}  // namespace

int RunStatus(const AdminArgs& args) {
  bool bJson = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      bJson = true;
    } else if (a == "-?" || a == "/?" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "ERROR: Invalid syntax.\n%s", kUsage);
      return 2;
    }
  }
  CString strFolder, strError;
  if (!GetDataFolder(strFolder, strError)) {
    std::fprintf(stderr, "ERROR: %s\n", ToUtf8(strError).c_str());
    return 1;
  }
  const CString strPath = JoinPath(strFolder, u"credflow-status.txt");
  std::string text;
  const int nRead = ReadWholeFile(strPath, 1 << 20, text, strError);
  if (nRead <= 0) {
    if (nRead < 0) {
      // Not a verdict: the service's data folder is its account's and root's.
      std::fprintf(stderr, "ERROR: The status cannot be read (run it as root or as the service's account): %s\n",
                   ToUtf8(strError).c_str());
      return 2;
    }
    const std::string strReason = "no status file " + ToUtf8(strPath) + ": the controller has not run here";
    if (bJson) PrintJson(CStatus(), false, strReason);
    else std::printf("KOR CredFlow Controller: not running (%s)\n", strReason.c_str());
    return 1;
  }
  const CStatus s = Parse(text);
  const long long nPid = ToNumber(Value(s, "pid"));
  const std::string strPort = Value(s, "port");
  const std::string strAddress = Value(s, "address") + ":" + strPort;
  bool bRunning = false;
  std::string strReason;
  if (Value(s, "state") == "stopped") {
    strReason = "stopped at " + TimeText(Value(s, "updated"));
  } else if (nPid <= 0 || nPid > 0x7FFFFFFF || !IsProcessAlive(static_cast<DWORD>(nPid))) {
    strReason = "process " + Value(s, "pid") + " has ended without a stop: killed or crashed; its last status is of " +
                TimeText(Value(s, "updated"));
  } else if (Value(s, "state") == "stopping" || Value(s, "state") == "starting") {
    strReason = "process " + Value(s, "pid") + " is " + Value(s, "state");
  } else if (!IsListening(ToNumber(strPort))) {
    strReason = "process " + Value(s, "pid") + " is there, but nothing listens on port " + strPort;
  } else {
    bRunning = true;
    strReason = "pid " + Value(s, "pid") + ", " + Value(s, "state") + ", listening on " + strAddress;
  }
  if (bJson) PrintJson(s, bRunning, strReason);
  else PrintForPerson(s, bRunning, strReason);
  return bRunning ? 0 : 1;
}
