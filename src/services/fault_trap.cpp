#include "services/fault_trap.h"

// Not yet armed: the hooks are in place so that the tool's start-up and end
// steps already call them.
static FaultCallback storedCallback;

void InstallFaultTrap(FaultCallback callback)
{
    storedCallback = callback;
}

void RemoveFaultTrap()
{
}

int32_t LastFaultCode()
{
    return -1;
}
