// The portable part of sealing: the key's holder.
#include "platform/Seal.h"

#include <cstring>

CSealKey& CSealKey::operator=(const CSealKey& o) {
  if (this != &o) {
    std::memcpy(m_ab, o.m_ab, sizeof m_ab);
    m_bSet = o.m_bSet;
  }
  return *this;
}

void CSealKey::Set(const void* p) {
  std::memcpy(m_ab, p, sizeof m_ab);
  m_bSet = true;
}

void CSealKey::Clear() {
  SecureZero(m_ab, sizeof m_ab);
  m_bSet = false;
}
