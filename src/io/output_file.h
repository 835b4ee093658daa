// An output file that appears whole or not at all: it is written under a
// temporary name in its own folder and renamed to its name by commit(), so
// that a run that stops leaves an existing file as it was and no new file
// half-written.
#ifndef ZARN_IO_OUTPUT_FILE_H
#define ZARN_IO_OUTPUT_FILE_H

#include <string>
#include <string_view>

class OutputFile {
public:
    // Creates the temporary file beside path; FatalError when the folder
    // does not take it.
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
    void flush();
    void write_all(const char *p, std::size_t size);
    [[noreturn]] void fail(const char *what, int error);

    std::string path_, temporary_;
    std::string buffer_;
    int fd_ = -1;
    bool committed_ = false;
};

#endif
