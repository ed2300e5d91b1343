// What the built library exports: read from its own dynamic symbol table.
#include "elf_file.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <type_traits>
#include <vector>

#ifndef ZELP_LIBRARY_FILE
#error "ZELP_LIBRARY_FILE must name the built library"
#endif

namespace
{

using zelp_test::DynamicSymbol;
using zelp_test::ElfFile;

// Holds one parsed copy of the library for the whole suite: it is built before the first test,
// only read by the tests, and deleted after the last.
class LibrarySymbols : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { elf_ = new ElfFile(ZELP_LIBRARY_FILE); }
    static void TearDownTestSuite()
    {
        delete elf_;
        elf_ = nullptr;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so an unreadable library shows
    // its parse error instead of a string of missing symbols.
    void SetUp() override { ASSERT_EQ(elf_->error(), "") << ZELP_LIBRARY_FILE; }

    // Checks that every name is a defined, default-visibility, global or weak
    // dynamic symbol of the given kind.
    static void ExpectExported(const std::vector<std::string>& names, unsigned type)
    {
        for (const std::string& name : names)
        {
            const DynamicSymbol* symbol = elf_->defined(name);
            // Recording the failure and going on reports every missing name in one run, and keeps
            // the null pointer from being used below.
            if (symbol == nullptr)
            {
                ADD_FAILURE() << name << " is not exported";
                continue;
            }
            EXPECT_EQ(symbol->type, type) << name;
            // Weak counts as exported because functions defined inside a class are inline, and
            // compilers emit those as weak symbols.
            EXPECT_TRUE(symbol->binding == STB_GLOBAL || symbol->binding == STB_WEAK) << name;
            EXPECT_EQ(symbol->visibility, static_cast<unsigned>(STV_DEFAULT)) << name;
        }
    }

    static ElfFile* elf_;
};

// Null until SetUpTestSuite runs, so nothing may use it while static objects are being built.
ElfFile* LibrarySymbols::elf_ = nullptr;

// These ten and the two in kTypeEncodedFunctions make up the twelve that the messages below speak
// of.
const std::vector<std::string> kBareFunctions = {"ZELPInit",
                                                 "ZELPConnect",
                                                 "ZELPFree",
                                                 "ZELPGetDeviceInformation",
                                                 "ZELPGetSerialNumber",
                                                 "ZELPGetHWInformation",
                                                 "ZELPUpdateSetting",
                                                 "ZELPUpdateSettingEx",
                                                 "ZELPReadValue",
                                                 "ZELPGetVersion"};

// The extensions beside the twelve: C linkage, bare names.
const std::vector<std::string> kExtensionFunctions = {
    "ZELPInitPort",     "ZELPSendRawCommand",   "ZELPSendRawCommandEx", "ZELPGetSearchStatus",
    "ZELPListPorts",    "ZELPGetSearchDetails", "ZELPListPortDetails",  "ZELPProbePort",
    "ZELPSetUsbFilter", "ZELPPortFromName",     "ZELPSetSerialFilter"};

// The names spell out the parameters: 15 is the length of ZELPSendCommand, Ph is unsigned char*, i
// is int, and S_ repeats the earlier pointer type. The second name ends in Pi, an int*, where the
// first ends in i. Changing a parameter type therefore changes the exported name and fails the
// test.
const std::vector<std::string> kTypeEncodedFunctions = {"_Z15ZELPSendCommandPhiS_i",
                                                        "_Z17ZELPSendCommandExPhiS_Pi"};

TEST_F(LibrarySymbols, IsASharedObject)
{
    EXPECT_EQ(elf_->fileType(), static_cast<unsigned>(ET_DYN));
    // A 64-bit test program expects an ELF64 library and a 32-bit one an ELF32 library.
    EXPECT_EQ(elf_->is64(), sizeof(void*) == 8) << "the library is built for the test's target";
}

TEST_F(LibrarySymbols, TenFunctionsUnderTheirBareNames)
{
    ExpectExported(kBareFunctions, STT_FUNC);
}

TEST_F(LibrarySymbols, ExtensionsUnderTheirBareNames)
{
    ExpectExported(kExtensionFunctions, STT_FUNC);
}

TEST_F(LibrarySymbols, RawCommandFunctionsOnlyUnderTypeEncodedNames)
{
    ExpectExported(kTypeEncodedFunctions, STT_FUNC);
    // The count covers undefined entries as well, so even a reference to the bare name would fail
    // here.
    EXPECT_EQ(elf_->symbols().count("ZELPSendCommand"), 0u);
    EXPECT_EQ(elf_->symbols().count("ZELPSendCommandEx"), 0u);
}

// "ZELPx" or a C++ name whose function is "ZELPx"; internal functions that
// merely take a ZELP_ record carry the prefix only in their parameter types.
bool NamesAnInterfaceFunction(const std::string& name)
{
    if (name.rfind("ZELP", 0) == 0)
    {
        return true;
    }
    // Starts just past "_Z" and skips the length digits. For _Z15ZELPSendCommandPhiS_i it stops at
    // 4, where "ZELP" begins. For a member such as _ZN15CAutoResetEvent4WaitEv it stays at 2,
    // because N is not a digit.
    std::size_t i = 2;
    while (name.rfind("_Z", 0) == 0 && i < name.size() &&
           std::isdigit(static_cast<unsigned char>(name[i])))
    {
        ++i;
    }
    // Requiring at least one digit also guards the comparison: for a name shorter than two
    // characters, compare would throw on a start position past the end.
    return i > 2 && name.compare(i, 4, "ZELP") == 0;
}

TEST_F(LibrarySymbols, NoOtherNameCarriesTheInterfacePrefix)
{
    // A new interface function has to be added to one of these three lists, or this test reports
    // it as unexpected.
    std::vector<std::string> expected = kBareFunctions;
    expected.insert(expected.end(), kTypeEncodedFunctions.begin(), kTypeEncodedFunctions.end());
    expected.insert(expected.end(), kExtensionFunctions.begin(), kExtensionFunctions.end());
    for (const auto& entry : elf_->symbols())
    {
        // Names the library only refers to are passed over; the rule concerns what it defines.
        if (entry.second.defined && NamesAnInterfaceFunction(entry.first))
        {
            EXPECT_NE(std::find(expected.begin(), expected.end(), entry.first), expected.end())
                << entry.first << " is exported besides the twelve functions and the extensions";
        }
    }
}

TEST_F(LibrarySymbols, ClassMembersUnderOrdinaryMangledNames)
{
    // C1 and C2 are the complete-object and base-object constructors, D1 and D2 the matching
    // destructors. A class that derives from one of these in another binary calls the base-object
    // forms, so both are required where listed. For CAutoMonitor only the complete-object forms
    // are asked for.
    ExpectExported(
        {
            // CAutoResetEvent
            "_ZN15CAutoResetEventC1Eb",
            "_ZN15CAutoResetEventC2Eb",
            "_ZN15CAutoResetEventD1Ev",
            "_ZN15CAutoResetEventD2Ev",
            "_ZN15CAutoResetEvent8SetEventEv",
            "_ZN15CAutoResetEvent10ResetEventEv",
            "_ZN15CAutoResetEvent4WaitEv",
            "_ZN15CAutoResetEvent11WaitTimeoutEj",
            // CManualResetEvent
            "_ZN17CManualResetEventC1Eb",
            "_ZN17CManualResetEventC2Eb",
            "_ZN17CManualResetEventD1Ev",
            "_ZN17CManualResetEventD2Ev",
            "_ZN17CManualResetEvent8SetEventEv",
            "_ZN17CManualResetEvent10ResetEventEv",
            "_ZN17CManualResetEvent4WaitEv",
            "_ZN17CManualResetEvent11WaitTimeoutEj",
            // CSimpleCriticalSection
            "_ZN22CSimpleCriticalSectionC1Ev",
            "_ZN22CSimpleCriticalSectionC2Ev",
            "_ZN22CSimpleCriticalSectionD1Ev",
            "_ZN22CSimpleCriticalSectionD2Ev",
            "_ZN22CSimpleCriticalSection4LockEv",
            "_ZN22CSimpleCriticalSection6UnlockEv",
            // CAutoMonitor
            "_ZN12CAutoMonitorC1Ev",
            "_ZN12CAutoMonitorD1Ev",
        },
        STT_FUNC);
    // The _ZTV names are the virtual tables, which are data and so are checked as objects, not
    // functions.
    ExpectExported({"_ZTV15CAutoResetEvent", "_ZTV17CManualResetEvent"}, STT_OBJECT);
}

// The scope guard's two operations are defined in its class; they are
// exported like every other member.
TEST_F(LibrarySymbols, ScopeGuardMembersUnderOrdinaryMangledNames)
{
    ExpectExported(
        {"_ZN20CAutoCriticalSectionC1ER22CSimpleCriticalSection", "_ZN20CAutoCriticalSectionD1Ev"},
        STT_FUNC);
}

TEST_F(LibrarySymbols, HelpersUnderOrdinaryMangledNames)
{
    // The mangled name depends on what size_t is on the target: unsigned long is encoded as m,
    // unsigned int as j. ReadTextLine thus ends in Pcm on a typical 64-bit Linux target and in Pcj
    // on a 32-bit one where size_t is unsigned int.
    const std::string sizeCode = std::is_same<size_t, unsigned long>::value ? "m" : "j";
    ExpectExported(
        {
            "_Z7SleepExj",
            "_Z21CreateTimerSetHandleriPFviP9siginfo_tPvE",
            "_Z11CreateTimerii",
            "_Z22WaitForMultipleObjectsjPP6CEventij",
            "_Z15StringTrimRightPc",
            "_Z14StringTrimLeftPc",
            "_Z10StringTrimPc",
            "_Z18ReadFileBinaryDataPKcPPhPj",
            "_Z19WriteFileBinaryDataPKcPhj",
            "_Z7ToInt16i",
            "_Z12ReadTextLineRPhS_Pc" + sizeCode,
            "_Z14ConvertVersionPKc",
            "_Z6DoInitPFvbE",
            "_Z12DoFindDevicei",
            "_Z8ReadDataPhij",
        },
        STT_FUNC);
}

TEST_F(LibrarySymbols, GlobalsUnderTheirNames)
{
    // Variables at global scope keep their plain names under the C++ ABI used here, so no type is
    // encoded and a changed type would not show in the name. The sizes checked below catch some
    // such changes.
    ExpectExported({"g_hDevice", "g_szDevicePath", "g_nPortNumber", "g_hReconnectEvent",
                    "g_hConnectedEvent", "g_APICriticalSection", "g_Callback", "g_AutoMonitor",
                    "g_DeviceHWInfo"},
                   STT_OBJECT);
    // defined() may return null, and an ASSERT ends the test before the next line would
    // dereference it.
    ASSERT_NE(elf_->defined("g_DeviceHWInfo"), nullptr);
    EXPECT_EQ(elf_->defined("g_DeviceHWInfo")->size, 64u);
    ASSERT_NE(elf_->defined("g_szDevicePath"), nullptr);
    EXPECT_EQ(elf_->defined("g_szDevicePath")->size, 512u);
    ASSERT_NE(elf_->defined("g_hDevice"), nullptr);
    EXPECT_EQ(elf_->defined("g_hDevice")->size, 4u);
}

// Only the monitor's stop flag and the serial-number text stay private.
TEST_F(LibrarySymbols, PrivateObjectsAreNotExported)
{
    for (const auto& entry : elf_->symbols())
    {
        const std::string& name = entry.first;
        EXPECT_EQ(name.find("g_bStopMonitor"), std::string::npos) << name;
        // Only data symbols are searched for "serial", because the exported function
        // ZELPGetSerialNumber rightly contains the word.
        if (entry.second.type == STT_OBJECT || entry.second.type == STT_TLS)
        {
            std::string lower;
            for (char ch : name)
            {
                // The cast to unsigned char matters: tolower is undefined for negative values
                // other than EOF, which a plain char can hold.
                lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            }
            EXPECT_EQ(lower.find("serial"), std::string::npos) << name;
        }
        // A static variable inside a function carries that function's name in its own mangled
        // name, beginning _ZZ19ZELPGetSerialNumberE here. Any name that contains the function's
        // name without being equal to it therefore fails.
        if (name != "ZELPGetSerialNumber")
        {
            EXPECT_EQ(name.find("ZELPGetSerialNumber"), std::string::npos) << name;
        }
    }
}

TEST_F(LibrarySymbols, NoSymbolVersions)
{
    // This section and the two tags below describe versions the library defines itself. Versions
    // it needs from other libraries are recorded elsewhere and do not fail the test.
    EXPECT_FALSE(elf_->hasSection(".gnu.version_d"));
    for (uint64_t tag : elf_->dynamicTags())
    {
        EXPECT_NE(tag, static_cast<uint64_t>(DT_VERDEF));
        EXPECT_NE(tag, static_cast<uint64_t>(DT_VERDEFNUM));
    }
}

TEST_F(LibrarySymbols, VersionedFileNames)
{
    EXPECT_EQ(elf_->soname(), "libzelp.so.1");
    const std::string path = ZELP_LIBRARY_FILE;
    // Takes the text after the last slash. Without a slash, npos + 1 wraps to 0 and the whole path
    // is compared.
    EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "libzelp.so.1.0.1.1");

    // The SONAME link beside it leads to the same file.
    const std::string dir = path.substr(0, path.find_last_of('/') + 1);
    // stat follows symbolic links, so both calls describe the final file. Inode numbers are unique
    // only within one device, hence the comparison of both fields.
    struct stat real;
    struct stat link;
    ASSERT_EQ(stat(path.c_str(), &real), 0);
    ASSERT_EQ(stat((dir + "libzelp.so.1").c_str(), &link), 0);
    EXPECT_EQ(real.st_ino, link.st_ino);
    EXPECT_EQ(real.st_dev, link.st_dev);
}

} // namespace
