// The program's boxes: Chinese buttons, the quit question's rule for Escape, and, without a
// display (the offscreen platform of the service), a line on standard error instead of each
// box, counted as answered with its default button. GUI thread only.
#pragma once

#include "app/window/main_window.h"

#include <QString>
#include <QWidget>

namespace app {

// Fills in the dialogs `options` leaves unset (tests set their own), their boxes owned by
// `window`, and the quit that ends the program's loop.
void SetProgramDialogs(FormOptions& options, QWidget& window);
// True without a display, unless the tests answer the boxes there: no box is shown.
bool HeadlessFor(const FormOptions& options);
// The quit question as the program asks it (only No refuses).
bool AskYesNo(QWidget& parent, const QString& question);

} // namespace app
