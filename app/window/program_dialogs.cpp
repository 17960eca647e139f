#include "app/window/program_dialogs.h"

#include "platform/text.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>

namespace app {

namespace {

const char* const kYes = "是(&Y)";
const char* const kNo = "否(&N)";
const char* const kOk = "确定";
const char* const kCancel = "取消";

// Without a display (the offscreen platform of the service) a box would wait for an answer
// nobody can give: its words go to standard error as one line instead, and it counts as
// answered with its default button.
bool NoDisplay() {
    return QGuiApplication::platformName() == QStringLiteral("offscreen");
}

void SayInsteadOfBox(const QString& caption, const QString& text, const QString& detail,
                     const char* answer) {
    QString line = "vantrosmtp: message box \"" + caption + "\": " + text;
    if (!detail.isEmpty()) line += " (" + detail + ")";
    if (answer) line += QString(" [answered ") + answer + "]";
    std::fprintf(stderr, "%s\n", platform::EscapeControls(line.toStdString()).c_str());
}

void ChineseOk(QMessageBox& box) {
    box.setStandardButtons(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QString::fromUtf8(kOk));
}

void SetHeadlessDialogs(FormOptions& options) {
    const QString title = QString::fromUtf8(kTitle);
    if (!options.confirm)
        options.confirm = [title](const QString& question) {
            SayInsteadOfBox(title, question, QString(), kYes);
            return true;
        };
    if (!options.askText)
        options.askText = [](const QString& caption, const QString& prompt,
                             const QString&) -> std::optional<QString> {
            SayInsteadOfBox(caption, prompt, QString(), kCancel);
            return std::nullopt;
        };
    if (!options.inform)
        options.inform = [](const QString& caption, const QString& text, const QString& detail) {
            SayInsteadOfBox(caption, text, detail, kOk);
        };
    if (!options.showError)
        options.showError = [title](const QString& text) {
            SayInsteadOfBox(title, text, QString(), kOk);
        };
}

} // namespace

void SetProgramDialogs(FormOptions& options, QWidget& window) {
    if (HeadlessFor(options)) SetHeadlessDialogs(options);
    if (!options.confirm)
        options.confirm = [&window](const QString& question) { return AskYesNo(window, question); };
    if (!options.askText)
        options.askText = [&window](const QString& caption, const QString& prompt,
                                    const QString& initial) -> std::optional<QString> {
            QInputDialog dialog(&window);
            dialog.setWindowTitle(caption);
            dialog.setLabelText(prompt);
            dialog.setTextValue(initial);
            dialog.setOkButtonText(QString::fromUtf8(kOk));
            dialog.setCancelButtonText(QString::fromUtf8(kCancel));
            if (dialog.exec() != QDialog::Accepted) return std::nullopt;
            return dialog.textValue();
        };
    if (!options.inform)
        options.inform = [](const QString& caption, const QString& text, const QString& detail) {
            QMessageBox box(QMessageBox::Information, caption, text);
            ChineseOk(box);
            box.setDetailedText(detail); // empty: no details button
            box.exec();
        };
    if (!options.showError)
        options.showError = [&window](const QString& text) {
            QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kTitle), text,
                            QMessageBox::NoButton, &window);
            ChineseOk(box);
            box.exec();
        };
    if (!options.quit)
        options.quit = [] {
            // Queued: it takes effect when the loop runs, also if it has not started yet.
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        };
}

bool HeadlessFor(const FormOptions& options) {
    return NoDisplay() && !options.boxesOffscreen;
}

bool AskYesNo(QWidget& parent, const QString& question) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(kTitle), question,
                    QMessageBox::Yes | QMessageBox::No, &parent);
    box.button(QMessageBox::Yes)->setText(QString::fromUtf8(kYes));
    box.button(QMessageBox::No)->setText(QString::fromUtf8(kNo));
    // Only No refuses: Escape or the title bar's close button let the close go ahead.
    box.setEscapeButton(QMessageBox::Yes);
    box.exec();
    return box.clickedButton() != box.button(QMessageBox::No);
}

} // namespace app
