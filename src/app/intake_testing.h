// Test seam of the intake: lets unit tests stand in for the read system call,
// so that a file that is cut, grows, is rewritten or fails part way through a
// read can be made to happen at a chosen moment.
#pragma once

#include <sys/types.h>

#include <cstddef>

using FileReadFn = ssize_t (*)(int fd, void* buf, size_t count);

// Installs fn for every read of read_file; nullptr restores read(2).
void set_file_read(FileReadFn fn);
