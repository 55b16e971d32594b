// Reference: the floor for size, a console program that only calls ExitProcess.
#include <windows.h>

extern "C" void ReferenceMain()
{
    ExitProcess(0);
}
