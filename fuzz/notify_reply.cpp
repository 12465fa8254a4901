// A client reading what a controller sent as its reply: any bytes, the
// first PACKET_SIZE of them as the packet; a first byte of 0xFF instead
// builds a reply packet with a valid checksum around the rest.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/NotifyRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  BYTE packet[PACKET_SIZE] = {};
  if (nSize > 0 && pData[0] == 0xFF) {
    CNotificationPacket::Build(packet, reinterpret_cast<const char*>(pData + 1), nSize - 1, nSize % 2 ? 3 : 5,
                               1766000000, 321);
  } else {
    std::memcpy(packet, pData, nSize < PACKET_SIZE ? nSize : PACKET_SIZE);
  }
  CNotifyReply reply;
  CString strError;
  ReadReplyPacket(packet, reply, strError);
  return 0;
}
