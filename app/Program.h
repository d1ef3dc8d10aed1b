#pragma once
#include <functional>

// The program's start: single-instance guard, then the windows and the
// message loop. Returns the exit status (0 in both paths).
int ProgramMain(int argc, char** argv);

// Called after the main window has come to the front at a later start's
// request; lets a test see the request arrive.
void SetRaiseObserver(std::function<void()> observer);
