// The request parser behind the checksum: the fuzzer's bytes become the body
// of a packet enciphered with a valid key and checksum, as a client sends it.
// A first byte of 0xFF instead hands the rest to the parser as a raw packet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "listener/NotificationPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  BYTE packet[PACKET_SIZE] = {};
  if (nSize > 0 && pData[0] == 0xFF) {
    std::memcpy(packet, pData + 1, nSize - 1 < PACKET_SIZE ? nSize - 1 : PACKET_SIZE);
  } else {
    CNotificationPacket::Build(packet, reinterpret_cast<const char*>(pData), nSize, 0x18, 1766000000, 321);
  }
  CNotificationPacket request(packet, TRUE);
  if (request.m_bValid) {
    // Every field converts, whatever bytes it holds.
    CString s = request.GetUserName() + request.GetSystem() + request.GetPassword() + request.GetTimestamp() +
                request.GetHostName() + request.GetHostType() + request.GetHostUser();
    s.Wipe();
  }
  return 0;
}
