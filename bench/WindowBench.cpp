// An idle ProcessWindowMessages (active window, empty queue) against the one PeekMessage that any
// message loop makes per frame.
#include "BenchTimer.h"
#include "QvLib.h"

int main()
{
    const int rounds = 100000;
    ChangeWindowMode(TRUE);
    SetWindowClassName("QvWindowBench");
    SetLogDisabled(1);
    // The benchmark measures the pump, not the wait for activation of a window nobody focuses.
    SetKeepRunningWhileInactive(1);
    if (InitializeLibrary() != 0) return 1;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE)) ProcessWindowMessages();

    double pump = NanosecondsPerOperation(rounds, [](int) { ProcessWindowMessages(); });
    double peer = NanosecondsPerOperation(rounds, [&](int) { PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); });
    Report("ProcessWindowMessages idle", pump, "PeekMessageA", peer);
    TerminateLibrary();
    return 0;
}
