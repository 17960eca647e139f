// The window's place on the screen, and the ways the program ends.
#include "app/window/main_window.h"

#include "app/window/program_dialogs.h"

#include <QGuiApplication>
#include <QScreen>
#include <cstdio>
#include <unistd.h>

namespace app {

bool TForm1::Headless() const {
    return HeadlessFor(options_);
}

void TForm1::CentreOnScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    move(frame.topLeft());
}

void TForm1::EndFromSignal() {
    // A signal never waits on a box: a failed save is told on standard error only, and the
    // process ends even from inside a modal box's loop.
    signalled_ = true;
    FormDestroy();
    std::fflush(nullptr);
    ::_exit(0);
}

} // namespace app
