// Identity block -> MODEL_INFORMATION, HW_INFORMATION and the serial text.
// Every field must be the plain copy of its block byte, and the serial text
// must be the fixed format of those fields, within its buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Protocol.h"
#include "zelp.h"

namespace
{
// Loads the fuzz input into the global identity block, calls the three library getters and
// compares their results with the block bytes. Check aborts at the first mismatch, so the fuzzer
// reports a crash. Model fields are verified first because the expected serial text is built from
// them.
void Check(bool ok, const char* what)
{
    if (!ok)
    {
        fprintf(stderr, "identity decode: %s\n", what);
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t block[DEVICE_HWINFO_SIZE] = {};
    memcpy(block, data, size < sizeof(block) ? size : sizeof(block));
    memcpy(g_DeviceHWInfo, block, sizeof(block));

    MODEL_INFORMATION model;
    // An int field the call left unwritten would hold 0xA5A5A5A5, which is negative and fails its
    // comparison.
    memset(&model, 0xA5, sizeof(model));
    Check(ZELPGetDeviceInformation(&model) == 1, "ZELPGetDeviceInformation result");
    // The cast gives the byte plain char's sign: 0xC8 is -56 where char is signed, not 200.
    Check(model.chModel1 == static_cast<char>(block[6]), "chModel1");
    Check(model.chModel2 == static_cast<char>(block[7]), "chModel2");
    Check(model.chModel3 == static_cast<char>(block[8]), "chModel3");
    Check(model.chModel4 == static_cast<char>(block[9]), "chModel4");
    Check(model.nModel5 == block[11] * 256 + block[12], "nModel5");
    Check(model.nModel5 >= 0 && model.nModel5 <= 65535, "nModel5 range");
    Check(model.nModel6 == block[10], "nModel6");

    HW_INFORMATION hw;
    memset(&hw, 0xA5, sizeof(hw));
    Check(ZELPGetHWInformation(&hw) == 1, "ZELPGetHWInformation result");
    Check(hw.nHW1 == block[14] && hw.nHW2 == block[15] && hw.nHW3 == block[13], "HW fields");

    const char* serial = ZELPGetSerialNumber();
    Check(serial != nullptr, "serial text is null");
    Check(serial == ZELPGetSerialNumber(), "serial buffer moved");
    char expected[64];
    snprintf(expected, sizeof(expected), "T%c%c%02d%02d-%02d%04d", model.chModel1, model.chModel2,
             model.chModel3, model.chModel4, model.nModel6, model.nModel5);
    Check(strcmp(serial, expected) == 0, "serial text differs from its fields");
    // The longest text has both %02d model bytes at -128: 1 + 2 + 4 + 4 + 1 + 3 + 5 = 20.
    Check(strlen(serial) <= 20, "serial text longer than 20 characters");

    memset(g_DeviceHWInfo, 0, sizeof(g_DeviceHWInfo));
    return 0;
}
