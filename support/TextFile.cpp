#include "support/TextFile.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/LogFile.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// The number of bytes a text takes in the ANSI code page: one per code unit,
// one per surrogate pair.
size_t AnsiLength(std::u16string_view text) {
  size_t n = text.size();
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] >= 0xD800 && text[i] < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      --n;
      ++i;
    }
  }
  return n;
}

// Files hold script text and script output, which may hold a password: the
// buffers are wiped before they are released.
// Only the bytes that were used are wiped: most files are far smaller than
// the buffers.
class CWipedBuffer {
 public:
  explicit CWipedBuffer(size_t n) : m_bytes(new char[n]), m_nSize(n) {}
  ~CWipedBuffer() { SecureZero(m_bytes.get(), m_nUsed); }
  char* Data() { return m_bytes.get(); }
  size_t Size() const { return m_nSize; }
  void Used(size_t n) {
    if (n > m_nUsed) m_nUsed = n;
  }

 private:
  std::unique_ptr<char[]> m_bytes;
  size_t m_nSize;
  size_t m_nUsed = 0;
};

void Append(CStringArray& arrLines, const std::string& bytes) {
  if (arrLines.size() == arrLines.capacity()) arrLines.reserve(arrLines.size() + CTextFile::kGrowthStep);
  arrLines.push_back(FromAnsi(bytes));
}

}  // namespace

CTextFile::CTextFile(const CString& strPath) : m_strPath(strPath) {}

CTextFile::~CTextFile() = default;

void CTextFile::ReadLines(CStringArray& arrLines) {
  arrLines.clear();
  m_bOK = 0;

  CFile file;
  CFileException error;
  bool opened = false;
  for (int nAttempt = 0; nAttempt < kOpenAttempts; ++nAttempt) {
    if (file.Open(m_strPath, CFile::modeRead | CFile::shareDenyNone, &error)) {
      if (nAttempt != 0) {
        m_strError.Format(u"File locked for at least %u ms", static_cast<unsigned>(nAttempt) * kLockWaitMs);
        GetMainLog().WriteError(FormatText(u"Opened %s -", m_strPath), m_strError);
      }
      opened = true;
      break;
    }
    if (error.m_cause == CFileException::sharingViolation) {
      if (nAttempt == 0) {
        GetMainLog().WriteError(FormatText(u"Error %u opening %s -", 11u, m_strPath), error.GetErrorMessage());
      }
      Sleep(kLockWaitMs);
    }
    // Any other failure is tried again at once: a file that is being
    // replaced may be missing for a moment.
  }
  if (!opened) {
    m_strError = error.GetErrorMessage();
    GetMainLog().WriteError(FormatText(u"Error opening %s -", m_strPath), m_strError);
    return;
  }

  std::string line;
  bool bAfterCR = false;
  try {
    // Chunks of 1 MiB; a smaller file needs no more than its own size (and
    // one byte to see its end), which spares a large allocation per read of
    // the small output files of a script run.
    // (at least a page, for files whose length the system does not know).
    std::uint64_t nLength = file.GetLength();
    // The list grows in steps of kGrowthStep lines, but never takes more at
    // first than a file of this length can fill: the output files of a
    // script run hold a few lines, and a list of 25,000 empty texts is
    // close to a megabyte taken and given back at every read.
    arrLines.reserve(static_cast<size_t>(std::min<std::uint64_t>(kGrowthStep, nLength + 1)));
    CWipedBuffer chunk(nLength < kReadChunk ? std::max<size_t>(static_cast<size_t>(nLength) + 1, 4096) : kReadChunk);
    for (;;) {
      UINT n = file.Read(chunk.Data(), static_cast<UINT>(chunk.Size()));
      chunk.Used(n);
      if (n == 0) break;
      const char* p = chunk.Data();
      for (UINT i = 0; i < n; ++i) {
        char c = p[i];
        if (c == '\r') {
          Append(arrLines, line);
          line.clear();
          bAfterCR = true;
        } else if (c == '\n') {
          // The LF of a CR LF pair ends nothing more; a lone LF ends a line.
          if (!bAfterCR) {
            Append(arrLines, line);
            line.clear();
          }
          bAfterCR = false;
        } else {
          line.push_back(c);
          bAfterCR = false;
        }
      }
    }
    if (!line.empty()) Append(arrLines, line);
    m_bOK = 1;
  } catch (const CFileException& e) {
    m_strError = e.GetErrorMessage();
    GetMainLog().WriteError(FormatText(u"Error reading from %s -", m_strPath), m_strError);
  }
  SecureZero(line.data(), line.size());
  file.Abort();
}

void CTextFile::WriteLines(const CStringArray& arrLines) {
  CFile file;
  CFileException error;
  if (!file.Open(m_strPath, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive, &error)) {
    m_strError = error.GetErrorMessage();
    GetMainLog().WriteError(FormatText(u"Error creating %s", m_strPath), m_strError);
    m_bOK = 0;
    return;
  }
  m_bOK = 1;
  CWipedBuffer buffer(kWriteBuffer);
  size_t used = 0;
  try {
    for (size_t i = 0; i < arrLines.size(); ++i) {
      std::u16string_view text = arrLines[i].Str();
      size_t bytes = AnsiLength(text);
      if (bytes > kMaxLineBytes) bytes = 0;
      // Flushing at 64 KiB leaves room for one more line of at most 64 KiB;
      // its CR LF could still overrun the buffer, so make room first.
      if (used + bytes + 2 > buffer.Size()) {
        file.Write(buffer.Data(), static_cast<UINT>(used));
        used = 0;
      }
      if (bytes > 0) used += WideToAnsiBuffer(text, buffer.Data() + used, bytes);
      if (i + 1 < arrLines.size()) {
        buffer.Data()[used++] = '\r';
        buffer.Data()[used++] = '\n';
      }
      buffer.Used(used);
      if (used >= kFlushAt) {
        file.Write(buffer.Data(), static_cast<UINT>(used));
        used = 0;
      }
    }
    if (used > 0) file.Write(buffer.Data(), static_cast<UINT>(used));
  } catch (const CFileException& e) {
    m_strError = e.GetErrorMessage();
    GetMainLog().WriteError(FormatText(u"Error writing %u bytes to %s -", static_cast<unsigned>(used), m_strPath),
                            m_strError);
    m_bOK = 0;
  }
  file.Abort();
}
