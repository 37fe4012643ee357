// Test seam of the engine: lets unit tests replace the rate-limit wait so
// that the retry path can be exercised without real 30-second waits, shorten
// the transfer time-out so that a reply read too late shows without one
// either, and look at what finished jobs hold while they wait to be printed.
#pragma once

#include <cstddef>
#include <cstdint>

// Receives the wait in seconds that a rate-limited request would take and
// returns the wait to take instead.
using RateLimitWaitFn = int (*)(int seconds);

// Installs `fn`; nullptr restores the real wait.
void set_rate_limit_wait(RateLimitWaitFn fn);

// Gives every transfer a time-out of `ms` milliseconds instead of the real
// 30 seconds; 0 restores the real one. Read when a run starts.
void set_transfer_timeout_ms(long ms);

// The jobs that are done but not printed yet, because an earlier one is not.
struct WaitingJobs {
  int32_t count = 0;
  size_t body_bytes = 0;  // heap bytes of their request and reply buffers
};

// Called on the main thread at the end of every pass of the engine loop;
// nullptr (the default) turns it off.
using PassObserverFn = void (*)(const WaitingJobs& waiting);
void set_pass_observer(PassObserverFn fn);
