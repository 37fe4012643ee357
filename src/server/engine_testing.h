// Test seam of the engine: lets unit tests replace the rate-limit wait so
// that the retry path can be exercised without real 30-second waits.
#pragma once

// Receives the wait in seconds that a rate-limited request would take and
// returns the wait to take instead.
using RateLimitWaitFn = int (*)(int seconds);

// Installs `fn`; nullptr restores the real wait.
void set_rate_limit_wait(RateLimitWaitFn fn);
