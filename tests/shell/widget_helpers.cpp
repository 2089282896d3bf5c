/*
 * Waits on a condition by pumping the Qt event loop in short slices, capped at 5 s, and finds
 * visible top-level windows by objectName for Part to search inside.
 */
#include "widget_helpers.h"

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>

namespace lumo::testing {

bool Until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The check comes after done(), so a condition that is already true returns at once, and a
        // timeout returns false.
        if (timer.elapsed() > 5000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(2000);
    }
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    return true;
}

QWidget* Window(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == name) return w;
    return nullptr;
}

}  // namespace lumo::testing
