#include "platform/CommandLine.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Characters the interpreter acts on outside quotes.
bool IsSpecial(char16_t c) { return c == u'>' || c == u'<' || c == u'|' || c == u'&' || c == u'^'; }

class CLineParser {
 public:
  CLineParser(const std::u16string& line, CCommandLine& cmd) : m_line(line), m_cmd(cmd) {}

  BOOL Parse() {
    while (m_pos < m_line.size()) {
      char16_t c = m_line[m_pos];
      if (m_quoted) {
        TakeQuoted(c);
        continue;
      }
      if (c == u'"') {
        m_quoted = true;
        m_inWord = true;
        m_wordIsBare = false;
        m_cmd.strText += c;
        ++m_pos;
      } else if (IsBlank(c)) {
        EndWord();
        m_cmd.strText += c;
        ++m_pos;
      } else if (c == u'^') {
        // The escaped character is kept, the caret is not.
        ++m_pos;
        m_wordIsBare = false;
        if (m_pos < m_line.size()) TakeOrdinary(m_line[m_pos++]);
      } else if (c == u'>') {
        if (!TakeRedirection()) return FALSE;
      } else if (c == u'<' || c == u'|' || c == u'&') {
        return FALSE;
      } else {
        TakeOrdinary(c);
        ++m_pos;
      }
    }
    EndWord();
    return TRUE;
  }

 private:
  void TakeQuoted(char16_t c) {
    m_cmd.strText += c;
    ++m_pos;
    if (c == u'"')
      m_quoted = false;
    else
      m_word += c;
  }

  void TakeOrdinary(char16_t c) {
    m_inWord = true;
    m_word += c;
    m_cmd.strText += c;
  }

  void EndWord() {
    if (m_inWord) m_cmd.astrWords.push_back(CString(m_word));
    m_word.clear();
    m_inWord = false;
    m_wordIsBare = true;
  }

  // At a ">" outside quotes. A word that is exactly a handle digit so far
  // ("2" in "2>") is the redirection's handle, not a word.
  BOOL TakeRedirection() {
    CRedirection r;
    if (m_inWord && (m_word == u"1" || m_word == u"2") && m_wordIsBare) {
      r.nStream = m_word[0] - u'0';
      m_word.clear();
      m_inWord = false;
      m_wordIsBare = true;
      m_cmd.strText.Delete(m_cmd.strText.GetLength() - 1, 1);
    } else {
      EndWord();
    }
    ++m_pos;
    if (m_pos < m_line.size() && m_line[m_pos] == u'>') {
      r.bAppend = true;
      ++m_pos;
    }
    if (m_pos < m_line.size() && m_line[m_pos] == u'&') {
      if (m_pos + 1 >= m_line.size()) return FALSE;
      char16_t d = m_line[m_pos + 1];
      if (d != u'1' && d != u'2') return FALSE;
      r.nDuplicate = d - u'0';
      m_pos += 2;
      m_cmd.aRedirections.push_back(r);
      return TRUE;
    }
    while (m_pos < m_line.size() && IsBlank(m_line[m_pos])) ++m_pos;
    // The target: one word, quotes allowed, ended by a blank or an operator.
    bool quoted = false, any = false;
    std::u16string target;
    while (m_pos < m_line.size()) {
      char16_t c = m_line[m_pos];
      if (quoted) {
        if (c == u'"')
          quoted = false;
        else
          target += c;
        ++m_pos;
        continue;
      }
      if (c == u'"') {
        quoted = true;
        any = true;
        ++m_pos;
      } else if (IsBlank(c) || IsSpecial(c)) {
        if (c != u'^') break;
        ++m_pos;
        if (m_pos < m_line.size()) target += m_line[m_pos++];
        any = true;
      } else {
        target += c;
        any = true;
        ++m_pos;
      }
    }
    if (quoted || !any || target.empty()) return FALSE;
    r.strTarget = CString(target);
    m_cmd.aRedirections.push_back(r);
    return TRUE;
  }

  const std::u16string& m_line;
  CCommandLine& m_cmd;
  size_t m_pos = 0;
  bool m_quoted = false;
  bool m_inWord = false;
  // Set while the word so far holds no quoted or escaped character.
  bool m_wordIsBare = true;
  std::u16string m_word;
};

}  // namespace

BOOL ParseCommandLine(const CString& strLine, CCommandLine& cmd) {
  cmd = CCommandLine();
  CLineParser parser(strLine.Str(), cmd);
  return parser.Parse();
}

bool CanQuoteForCommandLine(const CString& strWord) { return strWord.Find(u'"') < 0; }

CString QuoteForCommandLine(const CString& strWord) {
  if (!CanQuoteForCommandLine(strWord)) return strWord;
  bool needs = strWord.IsEmpty();
  for (char16_t c : strWord.Str()) {
    if (IsBlank(c) || IsSpecial(c) || c < u' ') needs = true;
  }
  return needs ? u"\"" + strWord + u"\"" : strWord;
}
