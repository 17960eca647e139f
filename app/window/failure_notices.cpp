#include "app/window/failure_notices.h"

#include "app/window/box_text.h"
#include "shell/tray_icon.h"

namespace app {

FailureNotices::FailureNotices(shell::TTrayIcon& tray, int quietMs, QObject* parent)
    : QObject(parent), tray_(tray), quietMs_(quietMs) {
    quiet_.setSingleShot(true);
    connect(&quiet_, &QTimer::timeout, this, [this] { TellFailures(); });
}

void FailureNotices::Note(const DeliveryOutcome& outcome, bool notifyFailures) {
    if (outcome.signInNeeded) {
        tray_.Notify(QString::fromUtf8("需要重新登录"),
                     Gbk(outcome.mailbox) +
                         QString::fromUtf8(" 的 OAuth 2.0 登录已失效，请重新登录 (sign in again)"));
        return;
    }
    if (outcome.relayed || !notifyFailures) return;
    quiet_.start(quietMs_);
    ++failures_;
    last_ = outcome;
}

void FailureNotices::TellFailures() {
    if (!last_) return;
    QString subject =
        last_->subject.empty() ? QString::fromUtf8("（无主题）") : Gbk(last_->subject);
    QString detail = QString::fromUtf8("「%1」发给 %2 失败：%3")
                         .arg(subject, Gbk(last_->recipientText), Gbk(last_->reason));
    if (failures_ == 1)
        tray_.Notify(QString::fromUtf8("邮件发送失败"), detail);
    else
        tray_.Notify(QString::fromUtf8("%1 封邮件发送失败").arg(failures_),
                     QString::fromUtf8("最后一封：") + detail +
                         QString::fromUtf8("。详见发送失败记录。"));
    failures_ = 0;
    last_.reset();
}

} // namespace app
