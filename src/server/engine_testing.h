// Test seam of the engine: lets unit tests replace the rate-limit sleep so
// that the retry path can be exercised without real 30-second waits.
#pragma once

using RateLimitSleepFn = void (*)(int seconds);

// Installs `fn` as the rate-limit sleep; nullptr restores the real sleep.
void set_rate_limit_sleep(RateLimitSleepFn fn);
