#include "app/window/sign_in_dialog.h"

#include "app/core/sign_in_task.h"

#include <QProgressDialog>
#include <QTimer>
#include <chrono>
#include <thread>

namespace app {

QString SecretSourceTip(const CredentialCommand& credential, const QString& mailboxShown) {
    switch (credential.kind) {
    case CredentialCommand::Kind::OAuth:
        return QString::fromUtf8("以 OAuth 2.0 登录 ") +
               QString::fromStdString(credential.oauth->Provider().name) +
               QString::fromUtf8(" 发送，不用此栏 (vantrosmtp --sign-in ") + mailboxShown +
               QStringLiteral(")");
    case CredentialCommand::Kind::Password:
        return QString::fromUtf8("密码由 [secretcommand] 中的命令提供，不用此栏");
    case CredentialCommand::Kind::Token:
        return QString::fromUtf8("OAuth 2.0 令牌由 [tokencommand] 中的命令提供，不用此栏");
    case CredentialCommand::Kind::None:
        break;
    }
    return QString();
}

void SignInWithBrowser(QWidget& parent, const OAuthTokens& tokens, const QString& mailboxShown,
                       const FormOptions& options) {
    const OAuthProvider& provider = tokens.Provider();
    SignInTask task(provider, tokens.Mailbox(), tokens.Store(), LibcurlPoster());
    QProgressDialog waiting(QString::fromUtf8("正在等待浏览器中的登录 (") +
                                QString::fromStdString(provider.name) + QStringLiteral(")..."),
                            QString::fromUtf8("取消"), 0, 0, &parent);
    waiting.setObjectName(QStringLiteral("SignInWaiting"));
    waiting.setWindowTitle(QString::fromUtf8("登录"));
    waiting.setMinimumDuration(0);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &waiting, [&] {
        std::string address = task.Address();
        // The address, for a browser the opener did not reach (copy it from the tooltip).
        if (!address.empty()) waiting.setToolTip(QString::fromStdString(address));
        if (task.Done()) waiting.reset();
    });
    watch.start(100);
    waiting.exec();
    watch.stop();
    if (!task.Done()) task.Cancel();
    // A cancel is seen within a quarter second.
    while (!task.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SignInOutcome outcome = task.Outcome();
    if (outcome.ok)
        options.inform(QString::fromUtf8("登录"), QString::fromUtf8("已登录: ") + mailboxShown,
                       QString::fromUtf8("保存在: ") + QString::fromStdString(outcome.where));
    else
        options.showError(QString::fromUtf8("未登录: ") + QString::fromStdString(outcome.reason));
}

} // namespace app
