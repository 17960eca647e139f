// Text at the widget boundary: GBK inside (files, protocol, the core), UTF-8 in the widgets,
// and the list boxes' lines as the files hold them. GUI thread only.
#pragma once

#include "app/core/string_list.h"

#include <QPlainTextEdit>
#include <QString>
#include <string>

namespace app {

QString Gbk(const std::string& gbk);
std::string ToGbk(const QString& text);
// The box's lines as the files will hold them. A line as `shownFrom` has it shown is that
// line's bytes, whatever the widget could not show of them (lines the user did not touch are
// written back as read).
StringList LinesOf(const QPlainTextEdit* box, const StringList& shownFrom = {});
void SetLines(QPlainTextEdit* box, const StringList& lines);
// Lines in a list box as the files will hold them, without converting its text.
size_t LineCount(const QPlainTextEdit* box);

} // namespace app
