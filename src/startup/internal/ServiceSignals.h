#pragma once

// The signal side of SystemService, apart so that tests can install it in a child process of their own.

namespace ServiceSignals {

// Blocks SIGTERM and SIGINT in the calling thread. Called first in main, before any thread exists, so that
// every thread inherits the block and a stop signal that comes before the dispositions waits for them
// instead of ending the process.
void BlockStopSignals();

// Creates the stop pipe (once) and installs the five dispositions: SIGTERM and SIGINT write to the pipe,
// SIGPIPE and SIGALRM are caught and dropped, SIGCHLD reaps every ended child without blocking. Then unblocks
// the stop signals in the calling thread, so that one held since the start becomes a stop request.
void Install();
// Starts the thread that calls stop once per stop signal, including signals that came before it ran.
void StartStopThread(void (*stop)());
// Ends and joins that thread; stop signals after this only wait in the pipe.
void EndStopThread();

} // namespace ServiceSignals
