#pragma once
// Where a window goes (centred in a screen's free area, or over its owner),
// and which title-bar buttons each kind of window has.

#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QWidget>

inline void CentreIn(QWidget* window, const QRect& area) {
  window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
}

// The free area of the window's screen, else of the primary one; empty without a screen.
inline QRect ScreenArea(const QWidget* window) {
  const QScreen* screen = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

// Fixed-size windows: a title and a close button, minimise where the window
// can be put away, never maximise.
namespace WindowDecoration {
// The main window.
inline const Qt::WindowFlags kMain = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                     Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                     Qt::WindowCloseButtonHint;
// The notice window: owned by the main window, kept above it, no task-bar entry.
inline const Qt::WindowFlags kNotice = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                       Qt::WindowCloseButtonHint;
// A news window.
inline const Qt::WindowFlags kNews = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                     Qt::WindowCloseButtonHint;
// The small window of a start that waits: closing it cancels.
inline const Qt::WindowFlags kWaiting = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
}  // namespace WindowDecoration
