#include "app/window/box_text.h"

#include "platform/gbk.h"

#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <map>

namespace app {

QString Gbk(const std::string& gbk) {
    return QString::fromStdString(platform::GbkToUtf8(gbk));
}
std::string ToGbk(const QString& text) {
    return platform::Utf8ToGbk(text.toStdString());
}

size_t LineCount(const QPlainTextEdit* box) {
    // The document's own block count: the same number LinesOf gives, at no cost however long
    // the list has grown. A line end typed after the last line opens no line of its own.
    const QTextDocument* document = box->document();
    if (document->isEmpty()) return 0;
    size_t blocks = static_cast<size_t>(document->blockCount());
    return document->lastBlock().text().isEmpty() ? blocks - 1 : blocks;
}

StringList LinesOf(const QPlainTextEdit* box, const StringList& shownFrom) {
    QString text = box->toPlainText();
    if (text.isEmpty()) return {};
    QStringList parts = text.split(QChar('\n'));
    if (parts.back().isEmpty()) parts.removeLast(); // the final line end ends a line
    // Each line of `shownFrom` by how the widget shows it, earlier ones first among equals.
    std::multimap<QString, const std::string*> shown;
    for (const std::string& line : shownFrom) shown.emplace(Gbk(line), &line);
    StringList lines;
    lines.reserve(static_cast<size_t>(parts.size()));
    for (const QString& line : parts) {
        auto same = shown.find(line);
        if (same == shown.end()) {
            lines.push_back(ToGbk(line));
            continue;
        }
        lines.push_back(*same->second);
        shown.erase(same);
    }
    return lines;
}

void SetLines(QPlainTextEdit* box, const StringList& lines) {
    QStringList converted;
    for (const std::string& line : lines) converted << Gbk(line);
    box->setPlainText(converted.join(QChar('\n')));
}

} // namespace app
