#include "app/core/slot_ring.h"

namespace app {

SlotRing::SlotRing() : slots_(kSlots) {}

int SlotRing::NextInRotation() {
    int candidate = currentSlot_ > kSlots ? 0 : currentSlot_;
    for (int tries = 0; tries < kSlots; ++tries) {
        candidate = candidate < kSlots ? candidate + 1 : 1;
        if (!IsFilling(candidate)) return currentSlot_ = candidate;
    }
    return 0;
}

int SlotRing::Open(SlotEnvelope envelope, bool spareAllowed) {
    int chosen = NextInRotation();
    if (chosen == 0) {
        if (!spareAllowed && static_cast<int>(filling_.size()) >= kMaxFilling) return 0;
        for (int n = kSlots + 1; n <= static_cast<int>(slots_.size()) && chosen == 0; ++n)
            if (!IsFilling(n)) chosen = n;
        if (chosen == 0) {
            slots_.emplace_back();
            chosen = static_cast<int>(slots_.size());
        }
    }
    MessageSlot& slot = Slot(chosen);
    slot.sender = std::move(envelope.sender);
    slot.recipientText = std::move(envelope.recipientText);
    slot.bound = std::move(envelope.bound);
    slot.pieces.clear();
    filling_.insert(chosen);
    return chosen;
}

CompletedMessage SlotRing::Complete(int n) {
    MessageSlot& slot = Slot(n);
    filling_.erase(n);
    CompletedMessage done{n, slot.sender, slot.recipientText, std::move(slot.pieces), slot.bound};
    slot.pieces.clear();
    return done;
}

void SlotRing::Release(int n) {
    filling_.erase(n);
}

} // namespace app
