// The names of a certificate's subject alternative names extension, read
// from its encoding (the extension's value, a DER sequence of general
// names): the DNS names and the IPv4 addresses, dotted.
//
// The encoding is read with the exact length of every name, so that a name
// with a zero byte inside, which can only be a forgery of the name before
// the zero, is seen and left out; decoders that hand names over as texts
// ending at a zero would pass its first part on. Names of other kinds, and
// addresses of other lengths, are skipped. An encoding that runs past its
// end stops the reading there, with the names read so far.
//
// Used by the Windows TLS engine, whose system's decoding ends names at a
// zero; it has no system type, so that any side may test and fuzz it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

void ReadAlternativeNames(const std::uint8_t* p, std::size_t n, std::vector<std::string>* pDns,
                          std::vector<std::string>* pAddresses);
