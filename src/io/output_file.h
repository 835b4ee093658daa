// An output file that appears whole or not at all: a regular file, or a
// name where nothing is, is written under a temporary name in its own
// folder and renamed to its name by commit(), so that a run that stops
// leaves an existing file as it was and no new file half-written (a
// termination signal removes the temporary file too). A symbolic link at
// the name, to a regular file or to nothing, is replaced itself, as a
// rename does; its target is left as it is.
//
// A FIFO or a character device (a terminal, /dev/null), at the name or
// where a symbolic link leads (/dev/stdout into a pipe), is written
// through instead: a rename would put a regular file in its place. A FIFO
// is opened as any writer opens one: the open waits for its reader. A directory, any
// other kind of file, and a regular file that is the process's standard
// input, output or error (the report would be lost) are refused.
#ifndef ZARN_IO_OUTPUT_FILE_H
#define ZARN_IO_OUTPUT_FILE_H

#include <string>
#include <string_view>

#include "base/file_descriptor.h"
#include "base/termination.h"

class OutputFile {
public:
    // Creates the temporary file beside path, or opens what path names for
    // writing through; FatalError when path is refused or the folder does
    // not take the file.
    explicit OutputFile(std::string path);
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // Removes the temporary file unless commit() has run.
    ~OutputFile();

    const std::string &path() const { return path_; }
    // Buffered writing; FatalError when the system refuses the bytes.
    void write(std::string_view text);
    // Writes what is buffered, closes the file and gives it its name.
    void commit();

private:
    bool open_through();
    void flush();
    void write_all(const char *p, std::size_t size);
    [[noreturn]] void fail(const char *what, int error);
    [[noreturn]] void refuse(const std::string &why);

    std::string path_;
    SignalRemovedFile temporary_;  // none when written through
    std::string buffer_;
    FileDescriptor fd_;
    bool committed_ = false;
};

#endif
