// Whole transfers on file descriptors and temporary files, the one place
// for them: an interrupted call is repeated and a short transfer goes on
// where it stopped.
#ifndef ZARN_BASE_FILE_IO_H
#define ZARN_BASE_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file_descriptor.h"

// Writes the size bytes at data to fd: 0 when all are written, else the
// error that stopped the writing (ENOSPC for a write that took nothing).
int write_fully(int fd, const void *data, std::size_t size);

// Reads up to size bytes into to, from offset of fd (pread_fully) or from
// where fd stands (read_fully): the bytes read, fewer only at the end of
// the file or where error (0 when none) was met.
std::size_t pread_fully(int fd, void *to, std::size_t size, std::uint64_t offset, int &error);
std::size_t read_fully(int fd, void *to, std::size_t size, int &error);

// The folder of temporary files: $TMPDIR, else /tmp.
std::string temporary_directory();

// A temporary file for reading and writing, closed on exec and already
// unlinked, so that it goes with the process however the run ends. name
// is a template ending in six X's, as mkostemp takes it, and becomes the
// name the file had. Invalid, with errno set, when none can be made.
FileDescriptor unlinked_temporary_file(std::string &name);

// The permissions a new file gets from open() with mode 0666 under the
// process's umask.
unsigned new_file_mode();

#endif
