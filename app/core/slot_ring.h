// The ring of ten message slots that decouples receiving (main thread) from relaying (the
// delivery pool). Main-thread only.
//
// A slot is held only while its message is being filled: MAIL opens one for its transaction and
// the end of the message frees it, so a connection that stays open after its message (as mail
// programs do) takes nothing from the others. Transactions never share a slot, and a slot is
// never reused while another transaction is still filling it. The ten rotate as they always did;
// when all ten are being filled at the same moment (32 mail programs submitting at once do that),
// a transaction takes a spare slot past the ten instead of being refused, since every
// transaction's text is its own and deliveries hold copies. Only kMaxFilling transactions at once
// are refused (MAIL gets 451): a peer cannot make the ring grow without bound. Which connection
// fills which slot is the transaction's to know (InboundTransaction), not the ring's.
#pragma once

#include "app/core/accounts.h"
#include "app/core/string_list.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace app {

// The account selected at a transaction's MAIL, which its message goes out through whatever
// later transactions select meanwhile, and the selected sender its record names.
struct BoundAccount {
    Account account;
    std::string listedSender;
};

struct MessageSlot {
    std::string sender;
    std::string recipientText; // comma-joined, no blanks
    StringList pieces;
    std::optional<BoundAccount> bound;
};

// What a delivery is handed when the message is complete: a copy of the recipients and the
// message text itself, moved out of the slot. Nothing reads a delivered slot's text again,
// and a large message must not be held twice (slot and delivery) while it is sent.
struct CompletedMessage {
    int slot = 0; // 1..10, or above for a spare slot
    std::string sender;
    std::string recipientText;
    StringList pieces;
    std::optional<BoundAccount> bound; // unset: the account in force when it is delivered
};

// The envelope a transaction fills a slot with.
struct SlotEnvelope {
    std::string sender;
    std::string recipientText;
    std::optional<BoundAccount> bound;
};

class SlotRing {
  public:
    static constexpr int kSlots = 10;
    // Transactions being filled at once before MAIL is refused; each holds a session, so the
    // descriptor limit bounds them well before this.
    static constexpr int kMaxFilling = 4096;

    SlotRing();

    // Opens the next slot that no transaction is filling (wrapping 10 -> 1), or a spare slot
    // past the ten when all ten are, holding `envelope` and no pieces. Returns its number, or
    // 0 when kMaxFilling are being filled and `spareAllowed` is false.
    int Open(SlotEnvelope envelope, bool spareAllowed);
    // The slot's message, its pieces moved out; the slot is free again.
    CompletedMessage Complete(int n);
    // The slot's transaction went away unfinished: it is free again. 0 is ignored.
    void Release(int n);

    int CurrentSlot() const { return currentSlot_; }
    void ResetCurrentSlot() { currentSlot_ = 0; }
    // Slots 1..10 (and spare slots above, while they exist).
    const MessageSlot& Slot(int n) const { return slots_.at(static_cast<size_t>(n - 1)); }
    // A slot being filled, to fill (Open returned it, and it is neither completed nor released).
    MessageSlot& Slot(int n) { return slots_.at(static_cast<size_t>(n - 1)); }
    // Transactions filling a slot right now.
    size_t Filling() const { return filling_.size(); }

  private:
    bool IsFilling(int slot) const { return filling_.count(slot) != 0; }
    int NextInRotation();

    std::vector<MessageSlot> slots_;
    int currentSlot_ = 0;
    std::unordered_set<int> filling_;
};

} // namespace app
