/*
 * Looks the code up once, at construction; the object then just holds the result.
 */
#include "listener/SocketErrorText.h"

#include "platform/SocketError.h"

CSocketErrorText::CSocketErrorText(int nCode) : m_nCode(nCode) {
  m_bKnown = GetSocketErrorText(nCode, m_strText) ? TRUE : FALSE;
}
