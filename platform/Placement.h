#pragma once
// Where a window goes: centred in an area (a screen's free area, or its owner).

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
