// A socket object's addresses: the property texts it is given (address, port, protocol, local
// address and port) and what they resolve to for Listen and Connect, resolved once and again
// only after a change. Also the texts of a connected socket's ends. Owned by its socket object
// and used on that object's thread.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace asyncsock {

class TSocketEndpoint {
  public:
    TSocketEndpoint() { Reset(); }
    // The defaults of a new or closed socket: protocol "tcp", no address or port, local
    // address 0.0.0.0 and port 0, nothing resolved.
    void Reset();

    // Each text is kept without blanks at its ends; an empty address or port is "not
    // assigned", and a change is resolved anew.
    void SetAddr(const std::string& value);
    void SetPort(const std::string& value);
    void SetProto(const std::string& value);
    // False (nothing changed) when `value` is no dotted quad; empty means 0.0.0.0.
    bool SetLocalAddr(const std::string& value);
    void SetLocalPort(const std::string& value);
    const std::string& Addr() const { return addr_; }
    const std::string& Port() const { return port_; }
    const std::string& Proto() const { return proto_; }
    const std::string& LocalAddr() const { return localAddr_; }
    const std::string& LocalPort() const { return localPort_; }
    bool AddrAssigned() const { return addrAssigned_; }
    bool PortAssigned() const { return portAssigned_; }
    bool ProtoAssigned() const { return protoAssigned_; }

    // Resolves what is not resolved yet: the protocol, the port, and the address (an IPv6
    // literal is an IPv6 listener's address; names and dotted quads are IPv4). Throws
    // ESocketException with the resolver's texts.
    void Resolve();
    // The local port for Connect ("0" when empty). Throws as Resolve does.
    void ResolveLocalPort();
    // Whether Connect binds the local end first (a local port or address was given).
    bool LocalBindWanted() const { return localPortNumber_ != 0 || localAddr_ != "0.0.0.0"; }
    // The local end Connect binds (after ResolveLocalPort).
    sockaddr_in LocalAddress() const;

    // After Resolve.
    bool Ipv6() const { return ipv6_; }
    int SockType() const { return sockType_; }
    int ProtoNumber() const { return protoNumber_; }
    const sockaddr_in& Ipv4Address() const { return sin_; }
    const sockaddr_in6& Ipv6Address() const { return sin6_; }

  private:
    std::string addr_, port_, proto_, localAddr_, localPort_;
    bool addrAssigned_ = false, portAssigned_ = false, protoAssigned_ = true;
    bool addrResolved_ = false, portResolved_ = false, localPortResolved_ = false,
         protoResolved_ = false;
    int protoNumber_ = IPPROTO_TCP;
    int sockType_ = SOCK_STREAM;
    sockaddr_in sin_{};
    // A listening socket on an IPv6 literal address listens there, for IPv6 only.
    sockaddr_in6 sin6_{};
    bool ipv6_ = false;
    uint16_t localPortNumber_ = 0;
};

// An address's host as text: dotted for IPv4, RFC 5952's form for IPv6.
std::string AddressText(const sockaddr_storage& address);
uint16_t PortOf(const sockaddr_storage& address);
// The peer's (getpeername) or the local (getsockname) end of `fd`; false with errno set.
bool PeerOf(int fd, sockaddr_storage& address);
bool LocalOf(int fd, sockaddr_storage& address);

// A failed socket call: its Windows Sockets number and the name the error report gives it.
struct TSocketFailure {
    int code = 0;
    const char* function = "";
};
// Sets a listener's options on `fd` (a socket of the endpoint's kind, after Resolve) and binds
// it to the endpoint's address; false with `failure` set when a step fails.
bool BindListener(int fd, const TSocketEndpoint& endpoint, bool reuseAddr, TSocketFailure& failure);

} // namespace asyncsock
