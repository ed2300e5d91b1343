/**
 * @file zelp.h
 * @brief Public interface of libzelp.
 *
 * libzelp drives one USB device that the kernel's CDC-ACM driver shows as a
 * terminal node /dev/ttyACM0 ... /dev/ttyACM127.  The library finds the device
 * by sending an identity request to candidate nodes, keeps the connection on a
 * background thread, notices when the device is unplugged, reconnects when it
 * comes back, and reports every change through a callback.
 *
 * The model
 * ---------
 *  - ZELPInit() or ZELPConnect() starts the single connection thread.  It
 *    searches for the device (about once a second while none answers),
 *    reports `true` to the connection callback when one answers, then waits.
 *  - A presence monitor thread (started when the library is loaded) checks
 *    about every 1.2 s whether the connected node still exists.  When it has
 *    gone, the connection ends: the callback gets `false` and the search
 *    starts again.  An unplug is noticed within about 2.7 s plus the time of
 *    the node listings.
 *  - ZELPFree() ends the connection and stops the connection thread.
 *  - While connected, the application reads the device identity
 *    (ZELPGetDeviceInformation, ZELPGetHWInformation, ZELPGetSerialNumber),
 *    sends settings (ZELPUpdateSetting, ZELPUpdateSettingEx), raw commands
 *    (ZELPSendCommand, ZELPSendCommandEx) and reads the current value
 *    (ZELPReadValue).
 *
 * Threads
 * -------
 *  - Every function may be called from any thread.
 *  - The seven device functions (the identity queries, settings and raw
 *    commands; ZELPReadValue only for its exchange) are serialised by one
 *    library-wide lock: at most one request is on the wire at a time, and the
 *    reply read by a call always belongs to the request of that call.
 *  - The connection callback runs on the library's connection thread, never
 *    with a library lock held.  Inside it the application may call every
 *    device function, and also ZELPInit, ZELPConnect and ZELPFree (a ZELPFree
 *    from inside the callback does not wait for the thread it runs on; the
 *    thread ends by itself once the callback returns).  Keep the callback
 *    short: the library does not look for the device while it runs.
 *  - No report reaches the callback after ZELPFree() has returned.
 *
 * Results
 * -------
 *  Nothing is thrown, logged or stored for later: every failure is told by a
 *  function's result.  Command result codes are:
 *    0  success,
 *    1  transfer failed (no device, no room or no reply within the time-out,
 *       an I/O error, a negative length),
 *    2  short transfer (fewer or more bytes than asked for were moved).
 *
 * Time-outs a caller should expect
 * --------------------------------
 *  Every device write waits at most 200 ms for the port and every reply read
 *  at most 200 ms, so a device call returns within about 400 ms once it holds
 *  the lock.  While the connection thread probes a node (at most 500 ms per
 *  node that opens but does not answer) device calls wait for it.
 *
 * Porting notes
 * -------------
 *  The library is built for Linux with glibc on ARM 32-bit (EABI5), AArch64,
 *  i386 and x86-64 and behaves the same on all of them.  The character fields
 *  of MODEL_INFORMATION have the platform's plain `char` type: signed on the
 *  x86 targets, unsigned on the ARM targets, so a byte 0xC8 reads back as -56
 *  or as 200.
 *
 * Linkage
 * -------
 *  Ten functions have C linkage and are found by their bare names (dlsym,
 *  ctypes).  ZELPSendCommand and ZELPSendCommandEx have C++ linkage: their
 *  symbols encode their parameter types (_Z15ZELPSendCommandPhiS_i and
 *  _Z17ZELPSendCommandExPhiS_Pi) and they are declared for C++ only.
 */
#ifndef ZELP_H
#define ZELP_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

/** Version of this header, as ZELPGetVersion() packs it: 1.0.1.1. */
#define ZELP_VERSION 0x01000101

/**
 * Model information of the connected device, decoded from its identity
 * block.  Layout and field order are the same on every target.
 */
typedef struct MODEL_INFORMATION
{
    char chModel1; /**< identity byte 6; 'A' for a connected device */
    char chModel2; /**< identity byte 7; 'V' for a connected device */
    char chModel3; /**< identity byte 8 (plain char: see Porting notes) */
    char chModel4; /**< identity byte 9 */
    int nModel5;   /**< identity bytes 11 and 12, big-endian: 0 to 65535 */
    int nModel6;   /**< identity byte 10: 0 to 255 */
} MODEL_INFORMATION;

/** Hardware information of the connected device. */
typedef struct HW_INFORMATION
{
    int nHW1; /**< identity byte 14: 0 to 255 */
    int nHW2; /**< identity byte 15: 0 to 255 */
    int nHW3; /**< identity byte 13: 0 to 255 */
} HW_INFORMATION;

/**
 * Connection callback: called with true when a device has been connected and
 * with false when the connection has ended.  It runs on the connection
 * thread, with no library lock held.  Every true report is followed by
 * exactly one false report before the next true report.
 */
typedef void (*ZELP_CONNECTION_CALLBACK)(bool connected);

#ifdef __cplusplus
extern "C"
{
#endif

    /**
     * Starts looking for the device on every node /dev/ttyACM0 to /dev/ttyACM127
     * and reports connections to `callback` (which may be NULL: then nobody is
     * told).  If the connection thread already runs, only the callback is
     * replaced and the search is widened to every node; the current state is not
     * reported again.  A stop request left over from an earlier ZELPFree() is
     * discarded.
     *
     * Does not block.  May be called from any thread and from the callback.
     *
     * @return true when the connection thread runs; false when it could not be
     *         created (callback and settings stay in place, a later call tries
     *         again), or when the call came from the callback while another
     *         thread was stopping the library in ZELPFree().
     */
    bool ZELPInit(ZELP_CONNECTION_CALLBACK callback);

    /**
     * Looks for the device on /dev/ttyACM`nPort` (or on every node when nPort is
     * -1) and waits until it is connected, at most `nTimeout` milliseconds.
     * Installs the library's own callback, which replaces any installed with
     * ZELPInit(): after a successful ZELPConnect the application gets no reports.
     *
     * Blocks for up to `nTimeout` ms; on time-out it then calls ZELPFree(), which
     * waits for the current search pass, so a failing call can take up to about
     * one second (plus a scan) longer.  A time-out of 0 only tests once.
     * While a connection is already up the call waits its full time-out, then
     * ends that connection and returns 0.
     *
     * @return 1 when a connection was reported within the time-out, else 0 (the
     *         connection thread has then been stopped and every callback removed).
     */
    int ZELPConnect(int nPort, unsigned int nTimeout);

    /**
     * Ends the connection, stops the connection thread and waits for it to end.
     * On return the port is closed, the identity is all zero and no further
     * report reaches any callback.  The final false report, if any, goes to the
     * callback only if it fires before this call has removed the callback.
     *
     * Blocks while the thread finishes its current search pass (up to about one
     * second plus a scan) and while another thread holds the device lock.
     * Returns at once when no thread runs.  Safe to call more than once and from
     * several threads.  Called from the callback, it does not wait for the
     * thread it runs on.
     */
    void ZELPFree(void);

    /**
     * Fills `pModelInfo` from the identity of the connected device.  Sends
     * nothing to the device.  With no device connected every field is 0.
     *
     * Blocks only for the device lock.
     *
     * @return 1 when the record was filled; 0 when `pModelInfo` is NULL (nothing
     *         is written).
     */
    int ZELPGetDeviceInformation(MODEL_INFORMATION* pModelInfo);

    /**
     * Returns the serial number of the connected device as text, formatted from
     * its model information as "T%c%c%02d%02d-%02d%04d" (for example
     * "TAV0517-220042"); with no device connected the text is "T".
     *
     * The text lives in one buffer owned by the library (never NULL, the same
     * address on every call); every call overwrites it.  Copy it before another
     * thread may call this function again.  Do not write to it or free it.
     *
     * Blocks only for the device lock.
     */
    const char* ZELPGetSerialNumber(void);

    /**
     * Fills `pHWInfo` from the identity of the connected device.  Sends nothing
     * to the device.  With no device connected every field is 0.
     *
     * Blocks only for the device lock.
     *
     * @return 1 when the record was filled; 0 when `pHWInfo` is NULL.
     */
    int ZELPGetHWInformation(HW_INFORMATION* pHWInfo);

    /**
     * Sends the 8-byte setting frame 00 P1 P2 P3 P4 00 01 00 (the low 8 bits of
     * each parameter).  Reads no reply.
     *
     * Blocks for the device lock and at most 200 ms for the port.
     *
     * @return command result code: 0 sent, 1 no device or the port did not take
     *         the frame within 200 ms, 2 only part of it was taken.
     */
    int ZELPUpdateSetting(int nParam1, int nParam2, int nParam3, int nParam4);

    /**
     * As ZELPUpdateSetting(), with a fifth parameter: the frame is
     * 00 P1 P2 P3 P4 P5 01 00.
     *
     * @return command result code (0, 1 or 2), as ZELPUpdateSetting().
     */
    int ZELPUpdateSettingEx(int nParam1, int nParam2, int nParam3, int nParam4, int nParam5);

    /**
     * Reads the device's current value: sends the reading request (one byte
     * 0x14) and decodes the reply.  Any output pointer may be NULL.  On success
     * the five fields (reply bytes 1 to 5, 0 to 255) and the value (reply bytes
     * 25 and 26, big-endian, divided by 100 when field 1 is 3 or 4 and by 1000
     * otherwise) are stored; on failure no output is written.
     *
     * Blocks for the device lock, at most 200 ms for the port and at most 200 ms
     * for the reply.
     *
     * @return 0 when a reading was delivered; 2 when none was (no device, no or
     *         a short reply, a reply that does not start with 0x14).  Never 1.
     */
    int ZELPReadValue(int* pnField1, int* pnField2, int* pnField3, int* pnField4, int* pnField5,
                      double* pdValue);

    /**
     * @return the library version packed as major << 24 | minor << 16 |
     *         patch << 8 | build: 0x01000101 (16777473) for 1.0.1.1.  Takes no
     *         lock and needs no device.
     */
    int ZELPGetVersion(void);

    /* ------------------------------------------------------------------ */
    /* Extensions: C linkage, callable from C, C++ and ctypes alike.       */
    /* ------------------------------------------------------------------ */

    /**
     * As ZELPInit(), but looks for the device on /dev/ttyACM`nPort` only (or on
     * every node when nPort is -1) and keeps to that node: after an unplug the
     * library waits for the device on the same node and never connects to a
     * device on another one.  If the connection thread already runs, the
     * callback is replaced and the node takes effect at the next search pass;
     * the current state is not reported again.
     *
     * Use it instead of ZELPConnect() followed by ZELPInit() (which widens the
     * search to every node) when a program wants one node and its own
     * callback.  A later ZELPInit() widens the search again.
     *
     * Blocks as ZELPInit().  May be called from any thread and from the
     * callback.
     *
     * @return as ZELPInit(): true when the connection thread runs.
     */
    bool ZELPInitPort(int nPort, ZELP_CONNECTION_CALLBACK callback);

    /**
     * ZELPSendCommand() under a C name: sends `nCommandLength` bytes of
     * `pCommand` and, when `pReply` is not NULL and `nReplyLength` is not 0,
     * reads one reply of up to `nReplyLength` bytes.  Same results, time-outs,
     * locking and threading rules as ZELPSendCommand(); the command is not
     * written to.
     *
     * @return command result code: 0 all went through; 1 no device, a
     *         time-out, an I/O error or a negative length; 2 the command was
     *         taken only in part (nothing is then read) or the reply was
     *         shorter than asked for.
     */
    int ZELPSendRawCommand(const unsigned char* pCommand, int nCommandLength,
                           unsigned char* pReply, int nReplyLength);

    /**
     * ZELPSendCommandEx() under a C name: as ZELPSendRawCommand(), with the
     * reply length passed by pointer (on entry the length wanted, on return the
     * length received when it differs).  Same results as ZELPSendCommandEx().
     *
     * @return command result code (0, 1 or 2).
     */
    int ZELPSendRawCommandEx(const unsigned char* pCommand, int nCommandLength,
                             unsigned char* pReply, int* pnReplyLength);

    /** What a search pass found, in ZELP_SEARCH_STATUS::nResult. */
    enum ZELP_SEARCH_RESULT
    {
        ZELP_SEARCH_NONE = 0,      /**< no search pass has ended yet */
        ZELP_SEARCH_FOUND = 1,     /**< the device answered on nPort */
        ZELP_SEARCH_NO_NODE = 2,   /**< no /dev/ttyACM node of those searched exists */
        ZELP_SEARCH_NO_ACCESS = 3, /**< node nPort exists but could not be opened
                                        (nError: EACCES when the user may not) */
        ZELP_SEARCH_BUSY = 4,      /**< node nPort is held by another program
                                        (an exclusive lock) and was left alone */
        ZELP_SEARCH_NO_ANSWER = 5  /**< nodes opened, none answered as the device
                                        (nPort: the first of them) */
    };

    /**
     * What the last search pass of the connection thread saw.  When the device
     * was not found, nResult names the likeliest reason, in this order:
     * a node that could not be opened, a busy node, nodes that gave no or a
     * wrong answer, no node at all.
     */
    typedef struct ZELP_SEARCH_STATUS
    {
        int nResult;      /**< a ZELP_SEARCH_RESULT */
        int nPort;        /**< the node nResult is about, -1 when none */
        int nError;       /**< errno of that node's failed open, else 0 */
        int nNodes;       /**< nodes of the pass that exist */
        int nNoAccess;    /**< of them, nodes that could not be opened */
        int nBusy;        /**< nodes held by another program */
        int nSilent;      /**< nodes that opened and did not answer */
        int nWrongAnswer; /**< nodes that answered, but not as the device */
    } ZELP_SEARCH_STATUS;

    /**
     * Copies what the last finished search pass saw into `pStatus`.  The
     * status outlives the pass and the connection thread: after a failed
     * ZELPConnect() it tells why no device was found.  A pass that finds the
     * device gives ZELP_SEARCH_FOUND.
     *
     * Does not block (a short internal lock).  Any thread.
     *
     * @return 1 when `pStatus` was filled, 0 when it is NULL.
     */
    int ZELPGetSearchStatus(ZELP_SEARCH_STATUS* pStatus);

    /** State of one node, in ZELP_PORT_INFO::nState. */
    enum ZELP_PORT_STATE
    {
        ZELP_PORT_DEVICE = 1,     /**< free, and the device answered (szDeviceSerial) */
        ZELP_PORT_CONNECTED = 2,  /**< this process's own connection (szDeviceSerial) */
        ZELP_PORT_OTHER = 3,      /**< free, but no or a wrong answer: another device */
        ZELP_PORT_NOT_PROBED = 4, /**< free, not asked (ZELP_LIST_PROBE not given) */
        ZELP_PORT_BUSY = 5,       /**< held by another program (exclusive lock) */
        ZELP_PORT_NO_ACCESS = 6   /**< exists but cannot be opened (nError) */
    };

    /** Flags of ZELPListPorts(). */
    enum ZELP_LIST_FLAGS
    {
        ZELP_LIST_PROBE = 1 /**< ask every free node for its identity */
    };

    /** One /dev/ttyACM node, as ZELPListPorts() found it. */
    typedef struct ZELP_PORT_INFO
    {
        int nPort;               /**< n of /dev/ttyACMn */
        char szPath[32];         /**< "/dev/ttyACMn" */
        int nState;              /**< a ZELP_PORT_STATE */
        int nError;              /**< errno of the failed open (ZELP_PORT_NO_ACCESS), else 0 */
        int nHolderPid;          /**< ZELP_PORT_BUSY: a process holding the lock, 0 unknown */
        int nVendorId;           /**< USB vendor id from sysfs, -1 unknown */
        int nProductId;          /**< USB product id from sysfs, -1 unknown */
        char szManufacturer[64]; /**< USB manufacturer string from sysfs, "" unknown */
        char szProduct[64];      /**< USB product string from sysfs, "" unknown */
        char szUsbSerial[64];    /**< USB serial string from sysfs, "" unknown */
        char szDeviceSerial[32]; /**< the device's serial number text (as ZELPGetSerialNumber())
                                      for ZELP_PORT_DEVICE and ZELP_PORT_CONNECTED, else "" */
    } ZELP_PORT_INFO;

    /**
     * Lists the nodes /dev/ttyACM0 to /dev/ttyACM127 that exist, in ascending
     * order, with what sysfs says about each and whether it can be opened or
     * is held by another program.  With ZELP_LIST_PROBE in `nFlags`, every free
     * node is also asked for its identity the way a search asks it (line set
     * to raw 115200 baud, the identity request written); without it nothing is
     * written to any node.  The node of this process's own connection is
     * reported from its identity and not touched.
     *
     * Blocks: without ZELP_LIST_PROBE, a few system calls per node.  With it,
     * up to 500 ms for each free node that does not answer, and for the device
     * lock before each probe.  Any thread; not from the connection callback
     * while probing is wanted (the search it would wait for runs there).
     *
     * @return the number of nodes that exist (it may exceed `nMaxPorts`; the
     *         first `nMaxPorts` are filled), or -1 when `pPorts` is NULL and
     *         `nMaxPorts` is not 0.
     */
    int ZELPListPorts(ZELP_PORT_INFO* pPorts, int nMaxPorts, int nFlags);

#ifdef __cplusplus
} /* extern "C" */

/**
 * Sends the raw command `pCommand` (`nCommandLength` bytes) and, when
 * `pReply` is not NULL and `nReplyLength` is not 0, reads one reply of up to
 * `nReplyLength` bytes into `pReply`.  The library adds nothing to the
 * command and interprets nothing in the reply.  Input the device sent
 * earlier and nobody read (a late reply) is taken as the start of this reply.
 *
 * Blocks for the device lock, at most 200 ms for the port and at most 200 ms
 * for the reply.  C++ linkage (see Linkage above).
 *
 * @return command result code: 0 all went through; 1 no device, a time-out,
 *         an I/O error or a negative length; 2 the command was taken only in
 *         part (nothing is then read) or the reply had another length.
 */
int ZELPSendCommand(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                    int nReplyLength);

/**
 * As ZELPSendCommand(), with the reply length passed by pointer: on entry the
 * length wanted, on return the length received when it differs (result 2).
 * After a failed transfer (result 1) it is left as it was.  Nothing is read
 * when `pReply` or `pnReplyLength` is NULL; a wanted length of 0 waits up to
 * 200 ms for input and consumes none (0 when input came, 1 when none did).
 *
 * @return command result code (0, 1 or 2).
 */
int ZELPSendCommandEx(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                      int* pnReplyLength);
#endif /* __cplusplus */

#endif /* ZELP_H */
