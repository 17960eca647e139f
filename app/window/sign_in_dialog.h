// Where an account's secret comes from, as the editor says it, and the window's sign-in: the
// browser opened on the provider's page, a dialog that waits for its answer with a cancel,
// and a message that says how it ended. The sign-in itself runs on a thread of the core's
// (SignInTask); the dialog only watches it. GUI thread only.
#pragma once

#include "app/core/credential_commands.h"
#include "app/core/oauth_tokens.h"
#include "app/window/main_window.h"

#include <QWidget>

namespace app {

// The password field's tooltip: which command or sign-in provides the secret instead of the
// field (`mailboxShown` as the editor shows the account's mailbox); empty when the field does.
QString SecretSourceTip(const CredentialCommand& credential, const QString& mailboxShown);
// Signs the mailbox of `tokens` in (`mailboxShown` as the editor shows it), the dialog owned
// by `parent`; returns when it has ended, the outcome told through `options`' boxes.
void SignInWithBrowser(QWidget& parent, const OAuthTokens& tokens, const QString& mailboxShown,
                       const FormOptions& options);

} // namespace app
