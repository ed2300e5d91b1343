// Trimming, 16-bit sign conversion, text-line scanning and whole-file
// reading and writing.
#include "Utils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// ---------------------------------------------------------------- trimming

struct TrimCase
{
    const char* input;
    const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TrimCase. PrintToString escapes control characters, which keeps a trailing "\r\n" visible in
// a failure message.
void PrintTo(const TrimCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(c.input)) << " -> "
        << ::testing::PrintToString(std::string(c.expected));
}

// Runs a trim function on a private copy, because these functions edit the text in place and a
// string literal must not be written to.
std::string Trimmed(void (*trim)(char*), const char* input)
{
    // The + 1 copies the terminator as well, so "" still gives a one-byte buffer to scan.
    std::vector<char> buffer(input, input + std::strlen(input) + 1);
    trim(buffer.data());
    return std::string(buffer.data());
}

class TrimRight : public ::testing::TestWithParam<TrimCase>
{
};
TEST_P(TrimRight, RemovesTrailingWhiteSpace)
{
    EXPECT_EQ(Trimmed(StringTrimRight, GetParam().input), GetParam().expected);
}
// White space inside the text stays: "a b \r\n" loses three bytes and keeps the space between a
// and b. In "x\x85 " only the final space goes, since trimming stops at the first byte from the
// end that is not white space.
INSTANTIATE_TEST_SUITE_P(Cases, TrimRight,
                         ::testing::Values(TrimCase{"  ", ""}, TrimCase{"a b \r\n", "a b"},
                                           TrimCase{"", ""}, TrimCase{"abc", "abc"},
                                           TrimCase{" x", " x"}, TrimCase{"x \t\n\v\f\r", "x"},
                                           TrimCase{"a  b", "a  b"},
                                           // bytes above 0x7F are not white space
                                           TrimCase{"x\xA0", "x\xA0"},
                                           TrimCase{"x\x85 ", "x\x85"}));

class TrimLeft : public ::testing::TestWithParam<TrimCase>
{
};
TEST_P(TrimLeft, RemovesLeadingWhiteSpace)
{
    EXPECT_EQ(Trimmed(StringTrimLeft, GetParam().input), GetParam().expected);
}
// Only the front is trimmed, so " \t x " keeps its last space. In "\xA0z" the hex escape ends at
// z; a letter from a to f there would be read as part of the number.
INSTANTIATE_TEST_SUITE_P(Cases, TrimLeft,
                         ::testing::Values(TrimCase{" \t x ", "x "}, TrimCase{"   ", ""},
                                           TrimCase{"", ""}, TrimCase{"abc", "abc"},
                                           TrimCase{"\n\r\v\fz", "z"}, TrimCase{"\xA0z", "\xA0z"}));

class TrimBoth : public ::testing::TestWithParam<TrimCase>
{
};
TEST_P(TrimBoth, RemovesWhiteSpaceAtBothEnds)
{
    EXPECT_EQ(Trimmed(StringTrim, GetParam().input), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, TrimBoth,
                         ::testing::Values(TrimCase{"  /dev/ttyACM0\n", "/dev/ttyACM0"},
                                           TrimCase{" \t ", ""}, TrimCase{"", ""},
                                           TrimCase{"a b", "a b"},
                                           TrimCase{"\r\n x y \r\n", "x y"}));

TEST(StringTrimRight, WritesOnlyTheOneTerminatingByte)
{
    // The text ends at index 4. Trimming puts a terminator at index 2 and leaves the space at
    // index 3, the old terminator and both Zs as they were.
    char buffer[] = {'a', 'b', ' ', ' ', '\0', 'Z', 'Z'};
    StringTrimRight(buffer);
    const char expected[] = {'a', 'b', '\0', ' ', '\0', 'Z', 'Z'};
    // memcmp covers the whole array; a string comparison would stop at the new terminator at index
    // 2.
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof(buffer)), 0);
}

TEST(StringTrimLeft, MovesTheRestWithItsTerminator)
{
    char buffer[] = {' ', ' ', 'a', 'b', '\0', 'Z', 'Z'};
    StringTrimLeft(buffer);
    EXPECT_STREQ(buffer, "ab");
    // Index 5 lies behind the original terminator at index 4 and is not part of the text, so the
    // move must leave it unchanged.
    EXPECT_EQ(buffer[5], 'Z');
}

// ---------------------------------------------------------------- ToInt16

struct Int16Case
{
    int input;
    int expected;
};

void PrintTo(const Int16Case& c, std::ostream* os)
{
    *os << c.input << " -> " << c.expected;
}

class ToInt16Conversion : public ::testing::TestWithParam<Int16Case>
{
};
TEST_P(ToInt16Conversion, ReadsTwosComplement)
{
    EXPECT_EQ(ToInt16(GetParam().input), GetParam().expected) << "input " << GetParam().input;
}
// Inputs above 0x7FFF come out 65536 lower: 0xFFFF is 65535 and gives -1, 0x8000 gives -32768. The
// result is not cut to 16 bits: 0x10000 + 0x8000 is 98304 and gives 32768, where a cast to a
// 16-bit type would give -32768.
INSTANTIATE_TEST_SUITE_P(Cases, ToInt16Conversion,
                         ::testing::Values(Int16Case{0xFFFF, -1}, Int16Case{0x8000, -32768},
                                           Int16Case{0x7FFF, 32767}, Int16Case{0, 0},
                                           Int16Case{-5, -5}, Int16Case{0x10000, 0},
                                           Int16Case{0x10000 + 0x8000, 32768},
                                           Int16Case{-32768, -32768}));

// ---------------------------------------------------------------- ReadTextLine

struct LineCase
{
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::string input;
    // Size of the line buffer including the terminator: at most lineSize - 1 characters of a line
    // are kept.
    size_t lineSize;
    // Expected texts in order. Blank input lines have no entry, because ReadTextLine skips them.
    std::vector<std::string> lines;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadTextLineSequence : public ::testing::TestWithParam<LineCase>
{
};

// Reads every line, checking each result and the buffer around it.
TEST_P(ReadTextLineSequence, GivesEachLineWithContentThenFalse)
{
    const LineCase& c = GetParam();
    std::vector<unsigned char> data(c.input.begin(), c.input.end());
    data.push_back(0xEE); // after the end: never read
    // The extra byte gives data() real storage to point at even for an empty input, while end
    // keeps that byte outside the range passed on.
    unsigned char* cursor = data.data();
    unsigned char* const end = data.data() + c.input.size();

    constexpr size_t kCanary = 8;
    std::vector<char> line(c.lineSize + kCanary);
    for (const std::string& expected : c.lines)
    {
        // Refilled before each call, so that zeros or text left by the previous line cannot
        // satisfy the checks below.
        std::fill(line.begin(), line.end(), 'X');
        ASSERT_TRUE(ReadTextLine(cursor, end, line.data(), c.lineSize)) << "expected " << expected;
        EXPECT_EQ(std::string(line.data()), expected);
        // Behind the text: the zero fill, or white space cut off by the one
        // terminator that trimming writes.
        for (size_t i = expected.size(); i < c.lineSize; ++i)
        {
            // The cast is needed because isspace is undefined for negative values other than EOF,
            // and a plain char above 0x7F may be negative.
            EXPECT_TRUE(line[i] == '\0' || std::isspace(static_cast<unsigned char>(line[i])))
                << "byte " << i << " of the line buffer";
        }
        // Holds for a cut line too: with lineSize 8, "ABCDEFG" fills bytes 0 to 6 and byte 7 is
        // the terminator.
        EXPECT_EQ(line[c.lineSize - 1], '\0');
        for (size_t i = c.lineSize; i < line.size(); ++i)
        {
            EXPECT_EQ(line[i], 'X') << "written past lineSize";
        }
        // Left on the line's end or at the end of the data.
        ASSERT_LE(cursor, end);
        EXPECT_TRUE(cursor == end || *cursor == '\r' || *cursor == '\n');
    }
    std::fill(line.begin(), line.end(), 'X');
    // One more call must return false and move the cursor to the end, even if blank lines are
    // still ahead of it. For OnlyBlankLines this is the very first call.
    EXPECT_FALSE(ReadTextLine(cursor, end, line.data(), c.lineSize));
    EXPECT_EQ(cursor, end);
    for (size_t i = 0; i < c.lineSize; ++i)
    {
        EXPECT_EQ(line[i], '\0');
    }
}

// LongLineIsCut keeps 7 characters for size 8 and drops H to T, so the second call gives "next"
// and not the rest of the first line. CutLineKeepsTrailingTrim cuts to the 5 characters "ab   "
// first and trims them afterwards. ExactFit shows that 7 characters fit whole while the eighth is
// lost. With size 1 only the terminator fits, yet "abc" and "d" still count as lines and return
// true with empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTextLineSequence,
    ::testing::Values(
        LineCase{"MixedLineEnds", "abc\r\n   \r\n\r\n  def  \nxyz", 64, {"abc", "  def", "xyz"}},
        LineCase{"LongLineIsCut", "ABCDEFGHIJKLMNOPQRST\nnext", 8, {"ABCDEFG", "next"}},
        LineCase{"CutLineKeepsTrailingTrim", "ab     cdefgh\n", 6, {"ab"}},
        LineCase{"Empty", "", 16, {}}, LineCase{"OnlyBlankLines", "\r\n\r\n   \t\n \r", 16, {}},
        LineCase{"NoFinalLineEnd", "only", 16, {"only"}},
        LineCase{"CrAndLfEachEndALine", "a\rb\nc\r\n", 16, {"a", "b", "c"}},
        LineCase{"TrailingWhiteSpaceAtEnd", "x \t", 16, {"x"}},
        LineCase{"ExactFit", "1234567\n12345678\n", 8, {"1234567", "1234567"}},
        LineCase{"SizeOneGivesEmptyLines", "abc\nd", 1, {"", ""}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(ReadTextLine, CutLineLeavesCursorOnItsEnd)
{
    std::string text = "ABCDEFGHIJKLMNOPQRST\nnext";
    std::vector<unsigned char> data(text.begin(), text.end());
    unsigned char* cursor = data.data();
    char line[8];
    ASSERT_TRUE(ReadTextLine(cursor, data.data() + data.size(), line, sizeof(line)));
    // The letters A to T take indexes 0 to 19, so the line end is at 20. The cursor passes the
    // dropped letters although only 7 were stored.
    EXPECT_EQ(cursor, data.data() + 20);
    EXPECT_EQ(*cursor, '\n');
}

TEST(ReadTextLine, CursorAtEndGivesFalseAndAZeroLine)
{
    unsigned char data[] = {'a', 'b'};
    unsigned char* cursor = data + sizeof(data);
    char line[16];
    std::memset(line, 'X', sizeof(line));
    EXPECT_FALSE(ReadTextLine(cursor, data + sizeof(data), line, sizeof(line)));
    EXPECT_EQ(cursor, data + sizeof(data));
    for (char ch : line)
    {
        EXPECT_EQ(ch, '\0');
    }
}

TEST(ReadTextLine, ZeroLineSizeGivesFalseAndWritesNothing)
{
    unsigned char data[] = {'a', 'b', '\n'};
    unsigned char* cursor = data;
    char line[4];
    std::memset(line, 'X', sizeof(line));
    // Size 0 leaves no room even for a terminator, so nothing may be written. Unlike the false
    // result at the end of the data, this one leaves the cursor where it was.
    EXPECT_FALSE(ReadTextLine(cursor, data + sizeof(data), line, 0));
    EXPECT_EQ(cursor, data);
    for (char ch : line)
    {
        EXPECT_EQ(ch, 'X');
    }
}

// ---------------------------------------------------------------- files

class FileTest : public ::testing::Test
{
  protected:
    // Gives each test its own directory, so tests running in parallel cannot meet in the same file
    // names.
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
        // mkdtemp requires the six X characters at the very end.
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelp-unit-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        dir_ = buffer.data();
    }
    void TearDown() override
    {
        // The files go first because rmdir removes only an empty directory. Unlinking a path that
        // was registered but not created just fails, and the result is ignored.
        for (const std::string& path : created_)
        {
            unlink(path.c_str());
        }
        rmdir(dir_.c_str());
    }
    // Creates nothing: it registers the name for TearDown and returns the full path. A file made
    // in dir_ without it stays behind and makes rmdir fail.
    std::string Path(const std::string& name)
    {
        created_.push_back(dir_ + "/" + name);
        return created_.back();
    }
    // Reads through a stream and not through ReadFileBinaryData, so the writing function is
    // checked independently. A file that cannot be opened gives an empty string.
    static std::string Contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void Put(const std::string& path, const std::string& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string dir_;
    std::vector<std::string> created_;
};

// Bytes that a text-mode or NUL-terminated path would damage.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
    {
        // 7 and 256 share no factor, so every full block of 256 bytes holds each byte value once,
        // before the prefix below goes in. i / 256 shifts each block against the one before: index
        // 0 gives 0, index 256 gives 1793 & 0xFF = 1.
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    // Without this check, replace would make a one-byte string four bytes long. The explicit
    // length 4 below keeps the text from ending at its NUL.
    if (size >= 4)
    {
        bytes.replace(0, 4, std::string("\r\n\0\x1A", 4));
    }
    return bytes;
}

// FileTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FileRoundTrip : public FileTest, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(FileRoundTrip, WrittenBytesReadBackUnchanged)
{
    const std::string path = Path("data.bin");
    std::string bytes = Pattern(GetParam());
    std::vector<unsigned char> out(bytes.begin(), bytes.end());
    // For size 0 a null pointer goes in, and the call must still succeed and leave an empty file.
    ASSERT_TRUE(WriteFileBinaryData(path.c_str(), out.empty() ? nullptr : out.data(),
                                    static_cast<unsigned int>(out.size())));
    EXPECT_EQ(Contents(path), bytes);

    unsigned char* data = nullptr;
    // Differs from every size in the table, so a size that was not stored is noticed.
    unsigned int size = 12345;
    ASSERT_TRUE(ReadFileBinaryData(path.c_str(), &data, &size));
    ASSERT_NE(data, nullptr) << "the caller always gets a buffer to free";
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), bytes);
    // The buffer belongs to the caller and is released with free, not delete[].
    free(data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileRoundTrip,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{4096},
                                           size_t{(1u << 20) + 3}));

TEST_F(FileTest, WriteReplacesAnExistingLongerFile)
{
    const std::string path = Path("existing.bin");
    Put(path, std::string(100, 'q'));
    unsigned char bytes[] = {'a', 'b', 'c'};
    ASSERT_TRUE(WriteFileBinaryData(path.c_str(), bytes, 3));
    // Without truncation the file would still hold 97 of the old 'q' bytes behind "abc".
    EXPECT_EQ(Contents(path), "abc");
    ASSERT_TRUE(WriteFileBinaryData(path.c_str(), bytes, 0));
    EXPECT_EQ(Contents(path), "");
}

TEST_F(FileTest, WriteIntoAMissingDirectoryFails)
{
    unsigned char bytes[] = {'a'};
    EXPECT_FALSE(WriteFileBinaryData((dir_ + "/missing/file.bin").c_str(), bytes, 1));
}

TEST_F(FileTest, ReadOfAMissingFileLeavesOutputsUntouched)
{
    unsigned char sentinel = 0;
    // Pointing at a local variable tells "left alone" from "set to null". A missing file leaves
    // both outputs alone, whereas the large file and the FIFO below set data to null.
    unsigned char* data = &sentinel;
    unsigned int size = 777;
    EXPECT_FALSE(ReadFileBinaryData((dir_ + "/missing.bin").c_str(), &data, &size));
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(size, 777u);
}

// A file of 4 GiB or more does not fit the 32-bit length.
class LargeFile : public FileTest, public ::testing::WithParamInterface<long long>
{
};

TEST_P(LargeFile, IsRefusedWithNoBuffer)
{
    const std::string path = Path("sparse.bin");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Growing a file with ftruncate leaves a hole, so no 4 GiB are written. The result is kept so
    // that fd is closed before a possible skip.
    const bool sized = ftruncate(fd, static_cast<off_t>(GetParam())) == 0;
    close(fd);
    if (!sized)
    {
        GTEST_SKIP() << "the file system here does not hold a sparse file of that length";
    }
    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    unsigned int size = 0;
    EXPECT_FALSE(ReadFileBinaryData(path.c_str(), &data, &size));
    EXPECT_EQ(data, nullptr);
}

// Cut to 32 bits, these lengths would become 0 and 5 and pass for small files.
INSTANTIATE_TEST_SUITE_P(Lengths, LargeFile, ::testing::Values(4294967296LL, 4294967296LL + 5));

// A pipe has no length to seek to.
TEST_F(FileTest, ReadOfAFifoFailsWithNoBuffer)
{
    const std::string path = Path("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Held open for reading and writing, so opening the FIFO does not block.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // With bytes waiting in the pipe, a failure cannot be put down to an empty one.
    ASSERT_EQ(write(fd, "hello", 5), 5);
    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    unsigned int size = 0;
    EXPECT_FALSE(ReadFileBinaryData(path.c_str(), &data, &size));
    EXPECT_EQ(data, nullptr);
    // Closed only after the call: with no writer left, opening the FIFO for reading could block.
    close(fd);
}

TEST_F(FileTest, ReadOfADirectoryFailsWithNoBuffer)
{
    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    unsigned int size = 0;
    const bool result = ReadFileBinaryData(dir_.c_str(), &data, &size);
    EXPECT_FALSE(result);
    if (result)
    {
        free(data);
    }
    else if (data != &sentinel)
    {
        // Two outcomes are accepted on failure: data untouched, or data set to null.
        EXPECT_EQ(data, nullptr);
    }
}

// sysfs attributes report a length of a whole page but deliver only their
// text: the read comes up short.
TEST(ReadFileBinaryData, ShortReadFailsWithNoBuffer)
{
    const char* candidates[] = {"/sys/kernel/uevent_seqnum", "/sys/devices/system/cpu/online",
                                "/sys/devices/system/cpu/possible", "/sys/power/state"};
    const char* chosen = nullptr;
    for (const char* candidate : candidates)
    {
        const int fd = open(candidate, O_RDONLY);
        if (fd < 0)
        {
            continue;
        }
        const off_t length = lseek(fd, 0, SEEK_END);
        // Back to the start, or the read would begin at the end and deliver nothing, making any
        // ordinary file look short.
        lseek(fd, 0, SEEK_SET);
        char buffer[8192];
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        close(fd);
        // Picks a file whose reported length is larger than what one read delivers, such as 4096
        // reported and 4 bytes read. A failed read, with got at -1, does not count.
        if (length > 0 && got >= 0 && got < length)
        {
            chosen = candidate;
            break;
        }
    }
    if (chosen == nullptr)
    {
        GTEST_SKIP() << "no file here reports more bytes than it delivers";
    }
    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    unsigned int size = 0;
    EXPECT_FALSE(ReadFileBinaryData(chosen, &data, &size)) << chosen;
    EXPECT_EQ(data, nullptr) << chosen;
}

// True inside the test launcher's private /dev, into which /dev/full is
// bind-mounted: the machine's own /dev is never written to.
bool PrivateDevFullAvailable()
{
    const char* privateDev = std::getenv("ZELP_PRIVATE_DEV");
    struct stat info;
    // The order matters: info is looked at only after stat succeeded. The character device check
    // rules out an ordinary file of that name, which would accept the write.
    return privateDev != nullptr && std::strcmp(privateDev, "1") == 0 &&
           stat("/dev/full", &info) == 0 && S_ISCHR(info.st_mode);
}

class FullDevice : public ::testing::TestWithParam<unsigned int>
{
};

TEST_P(FullDevice, WriteThatDoesNotFitFails)
{
    if (!PrivateDevFullAvailable())
    {
        GTEST_SKIP() << "no private /dev with /dev/full here";
    }
    std::vector<unsigned char> bytes(GetParam(), 'x');
    EXPECT_FALSE(WriteFileBinaryData("/dev/full", bytes.data(), GetParam()));
}

// Small writes fail only when the buffer is flushed at the close, large ones
// at once.
INSTANTIATE_TEST_SUITE_P(Sizes, FullDevice, ::testing::Values(1u, 100u, 65536u));

} // namespace
