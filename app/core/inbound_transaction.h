// One client session's mail transactions on their way to the core: the envelope it builds
// (MAIL, RCPT), the slot it fills, the spool file its text goes into, and the message handed
// over whole once that file is committed and before the client's "250 OK " goes out. The
// session's server makes one at the session's first command and destroys it when the
// session ends; all it knows of the core is the hand-over.
//
// Runs on the server's thread. It shares the ring and the spool with the other sessions and
// owns the spool file it is writing: a message its client never saw confirmed is discarded.
#pragma once

#include "app/core/slot_ring.h"
#include "store/spool.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

// What a transaction hands to the core; each runs on the server's thread.
struct InboundHandOver {
    // HELO from a peer: whether it may relay.
    std::function<bool(const std::string& peerAddress)> peerAllowed;
    // MAIL accepted: the account its message goes out through.
    std::function<BoundAccount(const std::string& sender)> mailFrom;
    // RCPT to a name without a domain: its addresses, or none with `answer` the refusal.
    // Unset: the name is taken as given.
    std::function<std::vector<std::string>(const std::string& name, std::string& answer)> localName;
    // A message accepted whole, with its spool file's id (empty without a spool).
    std::function<void(CompletedMessage message, const std::string& spoolId)> accepted;
    // A command delay has begun: a moment in which no client waits for a reply.
    std::function<void()> commandDelayed;
};

class InboundTransaction {
  public:
    // `spool` may be null: the text is then held in the ring. The ring, the spool and the
    // hand-over outlive the transaction.
    InboundTransaction(SlotRing& ring, store::Spool* spool, const InboundHandOver& handOver)
        : ring_(ring), spool_(spool), handOver_(handOver) {}
    ~InboundTransaction() { Abort(); }
    InboundTransaction(const InboundTransaction&) = delete;
    InboundTransaction& operator=(const InboundTransaction&) = delete;

    // MAIL: a new envelope in the next slot, bound to the account the core selects. `answer`
    // becomes a 451 when the message could not be kept or too many are being received.
    void Mail(const std::string& sender, std::string& answer);
    // RCPT: adds to the envelope (a local name as the core resolves it); a 503 without one.
    // After a message the same envelope goes on, in a slot of its own.
    void Rcpt(const std::string& address, std::string& answer);
    // A piece of message text; the last one hands the message over. A second DATA of the
    // same envelope is a message of its own. Throws smtpserver::ERefuseMessage when the
    // message could not be stored.
    void Text(bool lastPart, const std::string& piece);
    // The session ended: an unfinished slot is free again, an unconfirmed spool file gone.
    void Abort();

    // The slot being filled, 0 between messages.
    int Slot() const { return slot_; }

  private:
    // Reopens the last message's envelope in a slot of its own; false without one.
    bool Resume();
    // Writes a piece to the spool file; the committed id at the last part.
    std::string SpoolPiece(const MessageSlot& slot, bool lastPart, const std::string& piece);

    SlotRing& ring_;
    store::Spool* spool_;
    const InboundHandOver& handOver_;
    int slot_ = 0;
    // The last completed message's envelope, which a RCPT or DATA without MAIL goes on with.
    std::optional<SlotEnvelope> finished_;
    // The spool file being written; empty: it could not be.
    std::optional<std::string> spoolId_;
};

} // namespace app
