#pragma once
// The program's start: single-instance guard, then the windows and the
// message loop. Returns the exit status (0 in both paths).
int ProgramMain(int argc, char** argv);
