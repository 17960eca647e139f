// Protocol, port and host resolution for Listen and Connect (each throws ESocketException with
// the texts below; nothing else), and the name look-ups of LookupHost and ReverseDnsLookup.
#pragma once

#include "platform/text.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace asyncsock {

// Throws "AsyncSocketResolveProto: Invalid Protocol." or
// "AsyncSocketResolveProto: Cannot convert protocol '%s', Error #%d".
int AsyncSocketResolveProto(const std::string& text);

// Port number in host order. Throws "AsyncSocketResolvePort: Invalid Port.",
// "AsyncSocketResolvePort: Invalid Proto." or
// "AsyncSocketResolvePort: Cannot convert port '%s', Error #%d".
uint16_t AsyncSocketResolvePort(const std::string& port, const std::string& proto);

// IPv4 address. Blocks for a host name. Throws "AsyncSocketResolveHost: '<text>' Invalid
// Hostname.", "... Invalid IP address." or
// "AsyncSocketResolveHost: Cannot convert host address '%s', Error #%d".
in_addr AsyncSocketResolveHost(const std::string& text);

// The IPv4 addresses of a host name, dotted, into `addresses` (replaced); blocks. Returns 0
// or the resolver's failure as a Windows Sockets number.
int LookupIpv4Addresses(const std::string& name, std::vector<std::string>& addresses);
// The name of an address (it must have one) into `names` (replaced); blocks. Returns as above.
int LookupHostName(in_addr address, std::vector<std::string>& names);

// Removes every byte of value 0x20 or below at both ends.
using platform::TrimBlanks;

// Dotted-quad form as the host resolver accepts it: optional blanks around, four parts of at
// most 255, no leading dot. Stores the address on success.
bool ParseDottedQuad(const std::string& text, in_addr& address);
// An IPv4 address as a dotted quad.
std::string Dotted(in_addr address);

} // namespace asyncsock
