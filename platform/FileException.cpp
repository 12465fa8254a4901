// The class library's texts of file failures, the same on both sides.
#include "platform/File.h"

#include "platform/Text.h"

CString CFileException::GetErrorMessage() const {
  const char16_t* fmt;
  switch (m_cause) {
    case none: fmt = u"No error occurred."; break;
    case fileNotFound: fmt = u"%s was not found."; break;
    case badPath: fmt = u"%s contains an incorrect path."; break;
    case tooManyOpenFiles: fmt = u"%s could not be opened because there are too many open files."; break;
    case accessDenied: fmt = u"Access to %s was denied."; break;
    case invalidFile: fmt = u"An incorrect file handle was associated with %s."; break;
    case removeCurrentDir: fmt = u"%s could not be removed because it is the current directory."; break;
    case directoryFull: fmt = u"%s could not be created because the directory is full."; break;
    case badSeek: fmt = u"Seek failed on %s"; break;
    case hardIO: fmt = u"A hardware I/O error was reported while accessing %s."; break;
    case sharingViolation: fmt = u"Sharing violation while accessing %s."; break;
    case lockViolation: fmt = u"Locking violation while accessing %s."; break;
    case diskFull: fmt = u"Disk full while accessing %s."; break;
    case endOfFile: fmt = u"An attempt was made to access %s past its end."; break;
    default: fmt = u"An unknown error occurred while accessing %s."; break;
  }
  return FormatText(fmt, m_strFileName.IsEmpty() ? CString(u"an unnamed file") : m_strFileName);
}
