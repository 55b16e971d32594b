// The fault trap: a process-wide vectored exception handler that turns an
// unexpected exception in the tool's own run into a call of its callback.
#pragma once

#include <stdint.h>

typedef void (*FaultCallback)(void);

void InstallFaultTrap(FaultCallback callback);
void RemoveFaultTrap();
int32_t LastFaultCode();  // -1 while no fault is being handled
