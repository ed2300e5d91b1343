// The public interface with no device connected and no connection thread
// ever started.  Nothing here opens a device node, so these tests run
// anywhere.
#include "e2e_support.h"

#include <zelp.h>

#include "main.h"

namespace
{

using e2e::Clock;
using e2e::CountThreads;
using e2e::SecondsSince;

TEST(NoDevice, FreeWithoutInitAndTwiceReturnsAtOnceAndStartsNoThread)
{
    // Taken before the calls, so that a thread which either of them leaves running shows as a
    // difference in the last line.
    const int threads = CountThreads();
    const auto start = Clock::now();
    ZELPFree();
    ZELPFree();
    EXPECT_LT(SecondsSince(start), 0.5);
    // A zero handle stands for no recorded connection thread, which is what both calls must leave
    // behind.
    EXPECT_EQ(g_hConnectDeviceThread.load(), pthread_t{0});
    EXPECT_EQ(CountThreads(), threads);
}

TEST(NoDevice, SettingAndCommandCallsFailWithTransferFailed)
{
    EXPECT_EQ(ZELPUpdateSetting(1, 2, 3, 4), 1);
    EXPECT_EQ(ZELPUpdateSettingEx(1, 2, 3, 4, 5), 1);

    unsigned char command[3] = {0x01, 0x02, 0x03};
    // The pattern makes a stray write visible: the loop below expects every byte of the buffer
    // unchanged after both calls that were given it.
    unsigned char reply[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ZELPSendCommand(command, 3, reply, 8), 1);
    EXPECT_EQ(ZELPSendCommand(command, 3, nullptr, 0), 1);
    // The length is passed by address and can come back changed; a failure must leave it at 8.
    int length = 8;
    EXPECT_EQ(ZELPSendCommandEx(command, 3, reply, &length), 1);
    EXPECT_EQ(length, 8) << "a failed transfer leaves the length as it was";
    for (unsigned char byte : reply)
    {
        EXPECT_EQ(byte, 0xAA);
    }
}

TEST(NoDevice, ReadValueGivesNoReadingAndLeavesOutputsUntouched)
{
    // Negative markers in all six outputs show that none of them was written.
    int fields[5] = {-7, -7, -7, -7, -7};
    double value = -7.5;
    // No reading is reported as 2, apart from the 1 of a failed transfer in the test above.
    EXPECT_EQ(ZELPReadValue(&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &value), 2);
    for (int field : fields)
    {
        EXPECT_EQ(field, -7);
    }
    EXPECT_EQ(value, -7.5);
    // Every output pointer may be null, and the result stays the same.
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
}

TEST(NoDevice, IdentityQueriesReportTheZeroBlock)
{
    MODEL_INFORMATION model;
    // The pattern proves that the zeros below were written by the call: without a device it still
    // succeeds and fills the whole record.
    std::memset(&model, 0x5A, sizeof(model));
    EXPECT_EQ(ZELPGetDeviceInformation(&model), 1);
    EXPECT_EQ(model.chModel1, 0);
    EXPECT_EQ(model.chModel2, 0);
    EXPECT_EQ(model.chModel3, 0);
    EXPECT_EQ(model.chModel4, 0);
    EXPECT_EQ(model.nModel5, 0);
    EXPECT_EQ(model.nModel6, 0);

    HW_INFORMATION hw;
    std::memset(&hw, 0x5A, sizeof(hw));
    EXPECT_EQ(ZELPGetHWInformation(&hw), 1);
    EXPECT_EQ(hw.nHW1, 0);
    EXPECT_EQ(hw.nHW2, 0);
    EXPECT_EQ(hw.nHW3, 0);

    const char* serial = ZELPGetSerialNumber();
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial, "T");
    EXPECT_EQ(ZELPGetSerialNumber(), serial) << "the text lives in one library buffer";
}

// Only a null pointer gives 0 here; a missing device gives 1 and a record of zeros, as the test
// before shows.
TEST(NoDevice, NullRecordPointersGiveZero)
{
    EXPECT_EQ(ZELPGetDeviceInformation(nullptr), 0);
    EXPECT_EQ(ZELPGetHWInformation(nullptr), 0);
}

} // namespace
