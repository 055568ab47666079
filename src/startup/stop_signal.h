// SIGTERM stops the daemon in order: the handler sets the stop flag and
// wakes the blocked accept with a "TERM" connection to the daemon's own port.
#pragma once

#include <cstdint>

// The listening port, stored by start-up just before it forks.
void setDaemonPort(int port);

// Handler for SIGHUP, SIGTERM, SIGINT and SIGQUIT; only SIGTERM does anything.
void onSignal(int signalNumber);
