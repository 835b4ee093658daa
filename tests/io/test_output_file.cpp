// An output file appears whole or not at all, and replaces what was at its
// name as a rename does.
#include "io/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// The names in a folder, as one string.
std::string names(const fs::path &dir) {
    std::string all;
    for (const auto &entry : fs::directory_iterator(dir)) all += entry.path().filename().string() + " ";
    return all;
}

}  // namespace

TEST(OutputFile, AppearsOnlyWhenCommitted) {
    const auto dir = fresh_dir("output-new");
    {
        OutputFile out((dir / "a.txt").string());
        out.write("first");
        EXPECT_FALSE(fs::exists(dir / "a.txt"));
    }
    EXPECT_TRUE(fs::is_empty(dir)) << names(dir);  // dropped: no file, no temporary
    {
        OutputFile out((dir / "a.txt").string());
        out.write(std::string(3 << 20, 'x'));  // longer than the buffer
        out.write("end");
        out.commit();
    }
    EXPECT_EQ(read_file(dir / "a.txt"), std::string(3 << 20, 'x') + "end");
    EXPECT_EQ(names(dir), "a.txt ");
    fs::remove_all(dir);
}

// Replacing an existing file: the name gets the new bytes, other names of
// the old file (a hard link) keep the old bytes, a symbolic link at the name
// is replaced itself, nothing else is left in the folder; a folder at the
// name is refused as before.
TEST(OutputFile, ReplacesWhatIsAtItsName) {
    const auto dir = fresh_dir("output-replace");
    write_file(dir / "a.txt", "old");
    fs::create_hard_link(dir / "a.txt", dir / "link.txt");
    write_file(dir / "target.txt", "target");
    fs::create_symlink("target.txt", dir / "sym.txt");
    for (const char *name : {"a.txt", "sym.txt"}) {
        OutputFile out((dir / name).string());
        out.write("new");
        out.commit();
    }
    EXPECT_EQ(read_file(dir / "a.txt"), "new");
    EXPECT_EQ(read_file(dir / "link.txt"), "old");
    EXPECT_FALSE(fs::is_symlink(dir / "sym.txt"));
    EXPECT_EQ(read_file(dir / "sym.txt"), "new");
    EXPECT_EQ(read_file(dir / "target.txt"), "target");
    EXPECT_EQ(fs::status(dir / "a.txt").permissions(), fs::status(dir / "sym.txt").permissions());

    fs::create_directory(dir / "folder");
    std::string refusal;
    try {
        OutputFile out((dir / "folder").string());
        out.commit();
    } catch (const FatalError &error) {
        refusal = error.report;
    }
    EXPECT_EQ(refusal, "Error: Cannot create output file '" + (dir / "folder").string() + "': Is a directory.\n");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(names(dir).size(), std::string("a.txt link.txt target.txt sym.txt folder ").size()) << names(dir);
    fs::remove_all(dir);
}
