#include "asyncsock/socket_endpoint.h"

#include "asyncsock/esocket_exception.h"
#include "asyncsock/resolve.h"

#include "platform/wsa_numbers.h"

#include <arpa/inet.h>
#include <cerrno>

namespace asyncsock {

void TSocketEndpoint::Reset() {
    proto_ = "tcp";
    protoAssigned_ = true;
    addrAssigned_ = false;
    portAssigned_ = false;
    addrResolved_ = portResolved_ = localPortResolved_ = protoResolved_ = false;
    protoNumber_ = IPPROTO_TCP;
    sockType_ = SOCK_STREAM;
    localAddr_ = "0.0.0.0";
    localPort_ = "0";
    localPortNumber_ = 0;
}

void TSocketEndpoint::SetAddr(const std::string& value) {
    addr_ = TrimBlanks(value);
    addrAssigned_ = !addr_.empty();
    addrResolved_ = false;
}

void TSocketEndpoint::SetPort(const std::string& value) {
    port_ = TrimBlanks(value);
    portAssigned_ = !port_.empty();
    portResolved_ = false;
}

void TSocketEndpoint::SetProto(const std::string& value) {
    proto_ = TrimBlanks(value);
    protoAssigned_ = !proto_.empty();
    protoResolved_ = false;
    portResolved_ = false; // a service name resolves per protocol
}

bool TSocketEndpoint::SetLocalAddr(const std::string& value) {
    in_addr address{};
    if (!ParseDottedQuad(value.empty() ? "0.0.0.0" : value, address)) return false;
    localAddr_ = Dotted(address);
    return true;
}

void TSocketEndpoint::SetLocalPort(const std::string& value) {
    localPort_ = TrimBlanks(value);
    localPortResolved_ = false;
}

void TSocketEndpoint::Resolve() {
    if (!protoResolved_) {
        protoNumber_ = AsyncSocketResolveProto(proto_);
        sockType_ = protoNumber_ == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
        protoResolved_ = true;
    }
    if (!portResolved_) {
        sin_.sin_port = htons(AsyncSocketResolvePort(port_, proto_));
        portResolved_ = true;
    }
    if (!addrResolved_) {
        ipv6_ = addr_.find(':') != std::string::npos; // the only text with a colon
        if (ipv6_ && inet_pton(AF_INET6, addr_.c_str(), &sin6_.sin6_addr) != 1)
            throw ESocketException("AsyncSocketResolveHost: '" + addr_ + "' Invalid IPv6 address.");
        if (!ipv6_) sin_.sin_addr = AsyncSocketResolveHost(addr_);
        addrResolved_ = true;
    }
    sin_.sin_family = AF_INET;
    sin6_.sin6_family = AF_INET6;
    sin6_.sin6_port = sin_.sin_port;
}

void TSocketEndpoint::ResolveLocalPort() {
    if (localPortResolved_) return;
    localPortNumber_ = AsyncSocketResolvePort(localPort_.empty() ? "0" : localPort_, proto_);
    localPortResolved_ = true;
}

sockaddr_in TSocketEndpoint::LocalAddress() const {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPortNumber_);
    in_addr address{};
    ParseDottedQuad(localAddr_, address);
    local.sin_addr = address;
    return local;
}

std::string AddressText(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6)
        return Dotted(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof(text));
    return text;
}

uint16_t PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool PeerOf(int fd, sockaddr_storage& address) {
    socklen_t len = sizeof(address);
    return fd != -1 && getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0;
}

bool LocalOf(int fd, sockaddr_storage& address) {
    socklen_t len = sizeof(address);
    return fd != -1 && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0;
}

bool BindListener(int fd, const TSocketEndpoint& endpoint, bool reuseAddr,
                  TSocketFailure& failure) {
    auto fail = [&](const char* function) {
        failure = TSocketFailure{platform::WsaFromErrno(errno), function};
        return false;
    };
    int one = 1;
    const int sockType = endpoint.SockType();
    if (sockType == SOCK_DGRAM && reuseAddr &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return fail("setsockopt(SO_REUSEADDR)");
    // Linux refuses to bind a port that still has connections in TIME_WAIT unless this is
    // set; unlike on Windows it never lets two listeners share a port, so a port held by
    // another program still fails with 10048.
    if (sockType == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // IPv6 alone: IPv4 has a listener of its own, and a client's address is never shown in
    // the mapped form (::ffff:a.b.c.d).
    if (endpoint.Ipv6() && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0)
        return fail("setsockopt(IPV6_V6ONLY)");
    sockaddr_in6 address6 = endpoint.Ipv6Address();
    sockaddr_in address4 = endpoint.Ipv4Address();
    int bound = endpoint.Ipv6()
                    ? ::bind(fd, reinterpret_cast<sockaddr*>(&address6), sizeof(address6))
                    : ::bind(fd, reinterpret_cast<sockaddr*>(&address4), sizeof(address4));
    return bound == 0 || fail("Bind");
}

} // namespace asyncsock
