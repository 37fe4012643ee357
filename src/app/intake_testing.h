// Test seam of the intake: lets unit tests stand in for the read system call,
// so that a file that is cut, grows, is rewritten or fails part way through a
// read can be made to happen at a chosen moment, and for the file system's
// type, so that a pseudo-file's short read can be staged on any disk.
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>

using FileReadFn = ssize_t (*)(int fd, void* buf, size_t count);

// Installs fn for every read of read_file; nullptr restores read(2).
void set_file_read(FileReadFn fn);

using FileSystemStatFn = int (*)(int fd, struct statfs* out);

// Installs fn in place of fstatfs(2), which tells whether a file that reads
// short lies on a pseudo file system; nullptr restores fstatfs(2).
void set_file_system_stat(FileSystemStatFn fn);
