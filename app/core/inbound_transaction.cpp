#include "app/core/inbound_transaction.h"

#include "smtpserver/smtp_server.h"

#include <utility>

namespace app {

void InboundTransaction::Mail(const std::string& sender, std::string& answer) {
    Abort(); // a new MAIL starts a new envelope, whatever came before it
    if (spool_ && !spool_->Ok()) {
        // Nowhere to keep it: a message accepted now could be lost.
        answer = "451 4.3.0 Cannot store messages now, try again later";
        return;
    }
    slot_ = ring_.Open(SlotEnvelope{sender, "", std::nullopt}, false);
    if (slot_ == 0) {
        // SlotRing::kMaxFilling messages are being received at this very moment: spare slots
        // past the ten stop there, so that a peer cannot make the ring grow without bound.
        answer = "451 4.3.2 Too many messages at once, try again later";
        return;
    }
    ring_.Slot(slot_).bound = handOver_.mailFrom(sender);
}

bool InboundTransaction::Resume() {
    if (!finished_) return false;
    // Never refused: the server has already accepted this RCPT or DATA, and a refusal could
    // not reach the client.
    slot_ = ring_.Open(std::move(*finished_), true);
    finished_.reset();
    return true;
}

void InboundTransaction::Rcpt(const std::string& address, std::string& answer) {
    // Without an envelope (its MAIL was refused) the recipient is refused too, so DATA fails
    // instead of a message being accepted and lost.
    if (slot_ == 0 && !finished_) {
        answer = "503 5.5.1 MAIL first";
        return;
    }
    std::vector<std::string> addresses{address};
    if (address.find('@') == std::string::npos && handOver_.localName)
        addresses = handOver_.localName(address, answer);
    if (addresses.empty()) return; // refused: the envelope stays as it was
    if (slot_ == 0) Resume();
    MessageSlot& slot = ring_.Slot(slot_);
    for (const std::string& resolved : addresses)
        slot.recipientText += (slot.recipientText.empty() ? "" : ",") + resolved;
    slot.pieces.clear();
}

void InboundTransaction::Text(bool lastPart, const std::string& piece) {
    if (slot_ == 0 && !Resume()) return; // no envelope: nothing is being received
    MessageSlot& slot = ring_.Slot(slot_);
    // With a spool the text lives in its file and the delivery reads it from there: a large
    // message is not held in memory as well.
    std::string spoolId;
    if (spool_)
        spoolId = SpoolPiece(slot, lastPart, piece);
    else
        slot.pieces.push_back(piece);
    if (!lastPart) return;
    CompletedMessage completed = ring_.Complete(std::exchange(slot_, 0));
    finished_ = SlotEnvelope{completed.sender, completed.recipientText, completed.bound};
    if (spool_ && spoolId.empty())
        throw smtpserver::ERefuseMessage("451 4.3.0 Could not store the message, try again later");
    handOver_.accepted(std::move(completed), spoolId);
}

std::string InboundTransaction::SpoolPiece(const MessageSlot& slot, bool lastPart,
                                           const std::string& piece) {
    if (!spoolId_) spoolId_ = spool_->Begin(slot.sender, slot.recipientText).value_or("");
    if (!spoolId_->empty() && !spool_->Append(*spoolId_, piece)) spoolId_->clear(); // dropped
    if (!lastPart) return std::string();
    std::string committed = std::move(*spoolId_);
    spoolId_.reset();
    if (!committed.empty() && !spool_->Commit(committed)) committed.clear();
    return committed;
}

void InboundTransaction::Abort() {
    ring_.Release(std::exchange(slot_, 0));
    finished_.reset();
    if (!spoolId_) return;
    if (!spoolId_->empty()) spool_->Discard(*spoolId_); // never confirmed to its client
    spoolId_.reset();
}

} // namespace app
