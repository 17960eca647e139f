// The relay's inbound side: the SMTP server, the ring of slots and one transaction for each
// session (InboundTransaction), from a client's HELO to the message it hands over whole. The
// core sees a transaction only through its hand-over: whether a peer may relay, the account
// chosen for a sender at MAIL, the addresses a local name stands for at RCPT, and the
// message, accepted whole once its spool file is committed and before the client's "250 OK "
// goes out. A message that cannot be kept is refused with a 4xx instead of confirmed.
//
// Runs on the thread that made it (that thread's loop drives the server); it owns the server,
// the ring and the transactions, and shares the spool with the core.
#pragma once

#include "app/core/inbound_transaction.h"
#include "smtpserver/smtp_server.h"
#include "store/spool.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace app {

class InboundServer {
  public:
    struct Listening {
        std::string address = "0.0.0.0";
        std::string address6; // empty: no IPv6 listener
        std::string port = "Smtp";
    };

    // `spool` may be null: texts are then held in the ring.
    InboundServer(const Listening& listening, std::shared_ptr<store::Spool> spool,
                  InboundHandOver handOver);

    // Throws the socket layer's exception when it cannot listen.
    void Start();
    // No new sessions; transactions being received are not confirmed.
    void Stop() { server_.SetActive(false); }
    bool Active() const { return server_.Active(); }
    // The IPv6 address listened on too, or empty (none wanted, or it failed: Ipv6Problem).
    std::string ListeningIpv6() const;
    const std::string& Ipv6Problem() const { return server_.Ipv6Problem(); }
    void SetReplyDelay(int ms) { server_.DelayAfterCmd = ms; }
    const SlotRing& Ring() const { return ring_; }

  private:
    // The session's transaction, made at its first MAIL, RCPT or text.
    InboundTransaction& TransactionOf(asyncsock::TAsyncSocket* client);

    std::shared_ptr<store::Spool> spool_;
    InboundHandOver handOver_;
    SlotRing ring_;
    // One per session that has begun one; gone when the session ends.
    std::unordered_map<asyncsock::TAsyncSocket*, InboundTransaction> transactions_;
    // Last: its events reach the members above until it is gone.
    smtpserver::TSmtpServer server_;
};

} // namespace app
