/* The public header used from C11: every C declaration compiles, the types
 * are usable, and the version query links and answers. */
#include <zelp.h>

#include <stddef.h>
#include <stdio.h>

/* Only OnConnection writes this, giving the callback a body that uses its bool argument. */
static int g_nReports;

/* Assigning this to a ZELP_CONNECTION_CALLBACK below makes the compiler check that a plain C
   function taking bool fits the callback type. */
static void OnConnection(bool bConnected)
{
    g_nReports += bConnected ? 1 : 0;
}

/* Returns 0 when every check holds; the first mismatch prints one line to stderr and returns 1.
   The typed pointers are themselves checks, since a declaration that differs from the type written
   here draws a compiler diagnostic, and the casts to void keep unused variables quiet. */
int main(void)
{
    /* Each C-linkage function, with its declared type. */
    bool (*init)(ZELP_CONNECTION_CALLBACK) = ZELPInit;
    int (*connect)(int, unsigned int) = ZELPConnect;
    void (*release)(void) = ZELPFree;
    int (*modelInfo)(MODEL_INFORMATION*) = ZELPGetDeviceInformation;
    const char* (*serial)(void) = ZELPGetSerialNumber;
    int (*hwInfo)(HW_INFORMATION*) = ZELPGetHWInformation;
    int (*setting)(int, int, int, int) = ZELPUpdateSetting;
    int (*settingEx)(int, int, int, int, int) = ZELPUpdateSettingEx;
    int (*readValue)(int*, int*, int*, int*, int*, double*) = ZELPReadValue;
    int (*version)(void) = ZELPGetVersion;
    ZELP_CONNECTION_CALLBACK callback = OnConnection;
    /* The extensions, callable from C. */
    bool (*initPort)(int, ZELP_CONNECTION_CALLBACK) = ZELPInitPort;
    int (*raw)(const unsigned char*, int, unsigned char*, int) = ZELPSendRawCommand;
    int (*rawEx)(const unsigned char*, int, unsigned char*, int*) = ZELPSendRawCommandEx;
    int (*searchStatus)(ZELP_SEARCH_STATUS*) = ZELPGetSearchStatus;
    int (*listPorts)(ZELP_PORT_INFO*, int, int) = ZELPListPorts;
    int (*portFromName)(const char*) = ZELPPortFromName;
    int (*searchDetails)(ZELP_SEARCH_DETAILS*) = ZELPGetSearchDetails;
    int (*listDetails)(ZELP_PORT_DETAILS*, int, int) = ZELPListPortDetails;
    int (*probePort)(int, ZELP_PORT_DETAILS*) = ZELPProbePort;
    bool (*usbFilter)(const char*) = ZELPSetUsbFilter;
    bool (*serialFilter)(const char*) = ZELPSetSerialFilter;
    ZELP_SEARCH_STATUS status;
    ZELP_SEARCH_DETAILS details;
    ZELP_PORT_INFO ports[2];

    MODEL_INFORMATION model = {0, 0, 0, 0, 0, 0};
    HW_INFORMATION hw = {0, 0, 0};
    (void)init;
    (void)connect;
    (void)release;
    (void)modelInfo;
    (void)serial;
    (void)hwInfo;
    (void)setting;
    (void)settingEx;
    (void)readValue;
    (void)callback;
    (void)initPort;
    (void)raw;
    (void)rawEx;
    (void)listPorts;
    /* The call goes through the pointer, so the function has to link and run as well: the trailing
       3 of the path must come back as the number 3. */
    if (portFromName("/dev/ttyACM3") != 3)
    {
        fprintf(stderr, "ZELPPortFromName(\"/dev/ttyACM3\") is not 3\n");
        return 1;
    }
    (void)ports;
    (void)listDetails;
    (void)probePort;
    /* The first versions of the sized records keep their sizes. */
    if (offsetof(ZELP_SEARCH_DETAILS, nClosing) + sizeof(int) != ZELP_SEARCH_DETAILS_SIZE_1 ||
        offsetof(ZELP_PORT_DETAILS, nHolderPid) + sizeof(int) != ZELP_PORT_DETAILS_SIZE_1 ||
        sizeof(ZELP_SEARCH_DETAILS) != ZELP_SEARCH_DETAILS_SIZE_2)
    {
        fprintf(stderr, "the first versions of the sized records changed\n");
        return 1;
    }
    /* The size goes in before the call. It equals ZELP_SEARCH_DETAILS_SIZE_2, as the check above
       has just established. */
    details.nSize = (int)sizeof(details);
    /* The operands run left to right and stop at the first failure. The details are read once,
       before either filter is set, so the later nOtherSerial tests look at that same reading: a
       count of 0 with -1 in the first port slot. Each filter must take a well-formed text and
       NULL, and refuse a malformed one, such as a serial with a trailing newline. */
    if (searchDetails(&details) != 1 || details.Status.nResult != ZELP_SEARCH_NONE ||
        details.nHolderKind != ZELP_HOLDER_NONE || !usbFilter("1209:0001") || usbFilter("x") ||
        !usbFilter(NULL) || !serialFilter("TAV0517-220042") || serialFilter("TAV0517-220042\n") ||
        details.nOtherSerial != 0 || details.nOtherSerialPorts[0] != -1 || !serialFilter(NULL))
    {
        fprintf(stderr, "the search details or the USB filter from C\n");
        return 1;
    }
    /* ZELPInit, ZELPConnect and ZELPInitPort are only assigned above, not called, so the status
       must still be ZELP_SEARCH_NONE. */
    if (searchStatus(&status) != 1 || status.nResult != ZELP_SEARCH_NONE)
    {
        fprintf(stderr, "no search has run, yet the status says %d\n", status.nResult);
        return 1;
    }
    (void)model;
    (void)hw;

    /* The literal, 0x01000101, pins the linked library's answer, and the second comparison ties
       the header's ZELP_VERSION to it, so neither can change alone. */
    if (version() != 16777473 || ZELPGetVersion() != ZELP_VERSION)
    {
        fprintf(stderr, "ZELPGetVersion() returned %d\n", ZELPGetVersion());
        return 1;
    }
    return 0;
}
