// What the tray tells of failures, for a user who never opens the window: an account whose
// OAuth 2.0 sign-in has lapsed (the one failure only the user can mend) at once, and the
// messages that failed for good once the failures stop coming, so that a burst (twenty of
// cron's messages refused together) is one notification. GUI thread only.
#pragma once

#include "app/core/delivery.h"

#include <QObject>
#include <QTimer>
#include <optional>

namespace shell {
class TTrayIcon;
}

namespace app {

class FailureNotices : public QObject {
  public:
    // Tells through `tray` (which outlives this) when `quietMs` passed without a failure.
    FailureNotices(shell::TTrayIcon& tray, int quietMs, QObject* parent);

    // An outcome the window listed; `notifyFailures` is the user's choice of being told.
    void Note(const DeliveryOutcome& outcome, bool notifyFailures);

  private:
    void TellFailures();

    shell::TTrayIcon& tray_;
    int quietMs_;
    QTimer quiet_;
    // The failures waiting for their notification: how many, and the last one.
    size_t failures_ = 0;
    std::optional<DeliveryOutcome> last_;
};

} // namespace app
