#include "platform/Folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Error.h"
#include "platform/Text.h"

bool IsPrivateDirectory(const CString& strPath) {
  struct stat st {};
  if (lstat(ToUtf8(strPath).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

BOOL CreateUniqueDirectory(const CString& strParent, const CString& strPrefix, CString& strCreated) {
  strCreated.Empty();
  std::string templ = ToUtf8(strParent) + "/" + ToUtf8(strPrefix) + "XXXXXX";
  // mkdtemp creates the folder mode 0700 whatever the umask.
  if (!mkdtemp(templ.data())) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  strCreated = FromUtf8(templ);
  return TRUE;
}

CStringArray ListFiles(const CString& strFolder, const CString& strPrefix) {
  CStringArray names;
  DIR* dir = opendir(ToUtf8(strFolder).c_str());
  if (!dir) return names;
  std::string prefix = ToUtf8(strPrefix);
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    names.push_back(FromUtf8(name));
  }
  closedir(dir);
  return names;
}

BOOL RemoveDirectory(const CString& strPath) {
  if (rmdir(ToUtf8(strPath).c_str()) == 0) return TRUE;
  SetLastErrorFromErrno();
  return FALSE;
}
