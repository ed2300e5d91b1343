// What the build target must be: the built library's ELF identity, SONAME and
// dependencies, plain-char signedness in the decoded model information, and
// the public records' layout under the target's C and C++ compilers.
//
// The ZELP_EXPECT_* values come from the target table in CMakeLists.txt.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Protocol.h"
#include "layout.h"
#include "zelp.h"

namespace
{

std::vector<unsigned char> ReadWholeFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parts of an ELF shared object that identify its target.
struct ElfIdentity
{
    std::string error; // empty when the file parsed
    unsigned char elfClass = ELFCLASSNONE;
    unsigned char data = ELFDATANONE;
    unsigned type = ET_NONE;
    unsigned machine = EM_NONE;
    std::uint32_t flags = 0;
    std::string soname;
    std::vector<std::string> needed;
};

template <typename T>
bool ReadAt(const std::vector<unsigned char>& file, std::uint64_t offset, T* out)
{
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// Walks the section headers to the dynamic section and reads DT_SONAME and
// DT_NEEDED from the string table that it links to.  The file is read in the
// byte order of the host that runs the test, which is the target's own.
template <typename Ehdr, typename Shdr, typename Dyn>
void ParseElf(const std::vector<unsigned char>& file, ElfIdentity* id)
{
    Ehdr eh;
    if (!ReadAt(file, 0, &eh))
    {
        id->error = "truncated ELF header";
        return;
    }
    id->type = eh.e_type;
    id->machine = eh.e_machine;
    id->flags = eh.e_flags;
    if (eh.e_shentsize != sizeof(Shdr))
    {
        id->error = "unexpected section header size";
        return;
    }
    std::vector<Shdr> sections(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; ++i)
        if (!ReadAt(file, eh.e_shoff + std::uint64_t{i} * sizeof(Shdr), &sections[i]))
        {
            id->error = "truncated section headers";
            return;
        }
    for (const Shdr& sh : sections)
    {
        if (sh.sh_type != SHT_DYNAMIC)
            continue;
        if (sh.sh_link >= sections.size())
        {
            id->error = "dynamic section links to no string table";
            return;
        }
        const Shdr& strtab = sections[sh.sh_link];
        auto str = [&](std::uint64_t index) -> std::string
        {
            if (index >= strtab.sh_size || strtab.sh_offset + index >= file.size())
                return "<bad string index>";
            const char* begin =
                reinterpret_cast<const char*>(file.data() + strtab.sh_offset + index);
            std::size_t max = std::min<std::uint64_t>(strtab.sh_size - index,
                                                      file.size() - strtab.sh_offset - index);
            return std::string(begin, strnlen(begin, max));
        };
        for (std::uint64_t off = 0; off + sizeof(Dyn) <= sh.sh_size; off += sizeof(Dyn))
        {
            Dyn d;
            if (!ReadAt(file, sh.sh_offset + off, &d) || d.d_tag == DT_NULL)
                break;
            if (d.d_tag == DT_SONAME)
                id->soname = str(d.d_un.d_val);
            else if (d.d_tag == DT_NEEDED)
                id->needed.push_back(str(d.d_un.d_val));
        }
        return;
    }
    id->error = "no dynamic section";
}

ElfIdentity ReadElfIdentity(const char* path)
{
    ElfIdentity id;
    std::vector<unsigned char> file = ReadWholeFile(path);
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    {
        id.error = "not an ELF file";
        return id;
    }
    id.elfClass = file[EI_CLASS];
    id.data = file[EI_DATA];
    if (id.elfClass == ELFCLASS32)
        ParseElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(file, &id);
    else if (id.elfClass == ELFCLASS64)
        ParseElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(file, &id);
    else
        id.error = "unknown ELF class";
    return id;
}

TEST(TargetLibrary, ElfHeaderNamesTheTarget)
{
    SCOPED_TRACE("target " ZELP_EXPECT_TARGET ", file " ZELP_LIBRARY_FILE);
    const ElfIdentity id = ReadElfIdentity(ZELP_LIBRARY_FILE);
    ASSERT_EQ(id.error, "");
    EXPECT_EQ(id.elfClass, ZELP_EXPECT_ELF_CLASS);
    EXPECT_EQ(id.data, ELFDATA2LSB);
    EXPECT_EQ(id.type, unsigned{ET_DYN});
    EXPECT_EQ(id.machine, unsigned{ZELP_EXPECT_ELF_MACHINE});
    // On ARM: EABI version 5 and the float ABI (hard 0x400, soft 0x200).  On
    // RISC-V: compressed instructions (0x1) and the double-float ABI (0x4).
    EXPECT_EQ(id.flags, std::uint32_t{ZELP_EXPECT_ELF_FLAGS})
        << std::hex << "e_flags 0x" << id.flags;
}

TEST(TargetLibrary, SonameAndDependencies)
{
    const ElfIdentity id = ReadElfIdentity(ZELP_LIBRARY_FILE);
    ASSERT_EQ(id.error, "");
    EXPECT_EQ(id.soname, ZELP_EXPECT_SONAME);

    // Only the C++ runtime, the C library (with its threads and realtime
    // parts) and, where the target needs it for 64-bit atomics, libatomic.
    const std::vector<std::string> allowed = {"libstdc++.so.6", "libm.so.6",       "libgcc_s.so.1",
                                              "libc.so.6",      "libpthread.so.0", "librt.so.1"};
    const std::string extra = ZELP_EXPECT_EXTRA_NEEDED;
    for (const std::string& lib : id.needed)
    {
        bool ok = std::find(allowed.begin(), allowed.end(), lib) != allowed.end() || lib == extra ||
                  lib.rfind("ld-linux", 0) == 0 ||
                  // Sanitizer builds (asan and tsan presets) add their runtimes.
                  lib.rfind("libasan.so.", 0) == 0 || lib.rfind("libubsan.so.", 0) == 0 ||
                  lib.rfind("libtsan.so.", 0) == 0;
        EXPECT_TRUE(ok) << "unexpected dependency " << lib;
    }
    EXPECT_NE(std::find(id.needed.begin(), id.needed.end(), "libstdc++.so.6"), id.needed.end());
    if (!extra.empty())
    {
        EXPECT_NE(std::find(id.needed.begin(), id.needed.end(), extra), id.needed.end())
            << extra << " is needed on " ZELP_EXPECT_TARGET;
    }
}

// Plain char is signed on the x86 targets and unsigned on the ARM and RISC-V
// targets; the model information fields are plain char and show it.
class ModelCharFields : public ::testing::Test
{
  protected:
    void SetUp() override { std::memset(g_DeviceHWInfo, 0, sizeof g_DeviceHWInfo); }
    void TearDown() override { std::memset(g_DeviceHWInfo, 0, sizeof g_DeviceHWInfo); }

    static int Expected(unsigned char byte)
    {
        return ZELP_EXPECT_CHAR_SIGNED && byte >= 0x80 ? int{byte} - 256 : int{byte};
    }
};

TEST_F(ModelCharFields, CompilerAgreesWithTargetTable)
{
    EXPECT_EQ(CHAR_MIN < 0, ZELP_EXPECT_CHAR_SIGNED != 0) << "plain char on " ZELP_EXPECT_TARGET;
}

TEST_F(ModelCharFields, ByteC8InChModel3)
{
    g_DeviceHWInfo[8] = 0xC8;
    const int expected = ZELP_EXPECT_CHAR_SIGNED ? -56 : 200;

    MODEL_INFORMATION decoded;
    std::memset(&decoded, 0x55, sizeof decoded);
    GetModelInfo(&decoded);
    EXPECT_EQ(int{decoded.chModel3}, expected);

    MODEL_INFORMATION queried;
    std::memset(&queried, 0x55, sizeof queried);
    ASSERT_EQ(ZELPGetDeviceInformation(&queried), 1);
    EXPECT_EQ(int{queried.chModel3}, expected);
}

TEST_F(ModelCharFields, EveryCharFieldOverByteValues)
{
    for (unsigned char byte : {0x00, 0x41, 0x7F, 0x80, 0xC8, 0xFF})
    {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int{byte});
        for (int i = 6; i <= 9; ++i)
            g_DeviceHWInfo[i] = byte;
        MODEL_INFORMATION mi;
        ASSERT_EQ(ZELPGetDeviceInformation(&mi), 1);
        EXPECT_EQ(int{mi.chModel1}, Expected(byte));
        EXPECT_EQ(int{mi.chModel2}, Expected(byte));
        EXPECT_EQ(int{mi.chModel3}, Expected(byte));
        EXPECT_EQ(int{mi.chModel4}, Expected(byte));
    }
}

// The public records are passed between C and C++ code (and bindings that
// follow the header): both compilers of a target must agree on them, and the
// header promises the same layout on every target.
TEST(PublicRecordLayout, CAndCppAgree)
{
    ASSERT_EQ(zelp_layout_c_count, zelp_layout_cpp_count);
    for (std::size_t i = 0; i < zelp_layout_c_count; ++i)
    {
        const zelp_layout_row& c = zelp_layout_c[i];
        const zelp_layout_row& cpp = zelp_layout_cpp[i];
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.name, cpp.name);
        EXPECT_EQ(c.size, cpp.size);
        EXPECT_EQ(c.align, cpp.align);
        EXPECT_EQ(c.offset, cpp.offset);
    }
}

TEST(PublicRecordLayout, SameOnEveryTarget)
{
    struct Row
    {
        const char* name;
        std::size_t size, align, offset;
    };
    const Row expected[] = {
        {"MODEL_INFORMATION", 12, 4, 0},
        {"MODEL_INFORMATION.chModel1", 1, 0, 0},
        {"MODEL_INFORMATION.chModel2", 1, 0, 1},
        {"MODEL_INFORMATION.chModel3", 1, 0, 2},
        {"MODEL_INFORMATION.chModel4", 1, 0, 3},
        {"MODEL_INFORMATION.nModel5", 4, 0, 4},
        {"MODEL_INFORMATION.nModel6", 4, 0, 8},
        {"HW_INFORMATION", 12, 4, 0},
        {"HW_INFORMATION.nHW1", 4, 0, 0},
        {"HW_INFORMATION.nHW2", 4, 0, 4},
        {"HW_INFORMATION.nHW3", 4, 0, 8},
        {"bool", 1, 1, 0},
        {"ZELP_CONNECTION_CALLBACK", sizeof(void*), alignof(void*), 0},
    };
    ASSERT_EQ(zelp_layout_c_count, std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
    {
        const zelp_layout_row& c = zelp_layout_c[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(c.name, expected[i].name);
        EXPECT_EQ(c.size, expected[i].size);
        EXPECT_EQ(c.align, expected[i].align);
        EXPECT_EQ(c.offset, expected[i].offset);
    }
}

} // namespace
