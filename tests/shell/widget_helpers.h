// Finding and waiting for lumoSh's windows in a test or the docs renderer,
// by their objectName (see shell/gui/dialogs.cpp).
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

namespace lumo::testing {

// Runs the event loop until `done`, at most 5 s; then lets pending layouts
// and paints settle.
bool Until(const std::function<bool()>& done);
// The visible top-level window of that name, or nullptr.
QWidget* Window(const QString& name);

// A part of a visible window, or nullptr.
template <typename T>
T* Part(const QString& window, const QString& name) {
    QWidget* w = Window(window);
    return w ? w->findChild<T*>(name) : nullptr;
}

}  // namespace lumo::testing
