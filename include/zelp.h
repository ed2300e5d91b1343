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
 *  - ZELPInit(), ZELPInitPort() or ZELPConnect() starts the single connection
 *    thread.  It searches for the device, reports `true` to the connection
 *    callback when one answers, then waits for the connection to end.
 *  - The search probes /dev/ttyACM0 to /dev/ttyACM127 in turn (or one node).
 *    After a pass that found nothing it pauses for one second, or less: a
 *    new /dev/ttyACM node ends the pause at once, so a device plugged in
 *    while the library searches is tried as soon as its node appears
 *    (measured on the virtual device: a few milliseconds).  A node that
 *    cannot be opened yet (udev has not given it its group) is tried again
 *    as soon as its attributes change, and at the next pass.
 *    ZELPGetSearchStatus() and ZELPGetSearchDetails() tell what the last
 *    pass saw.
 *  - While connected, a hang-up of the port ends the connection at once: an
 *    unplug, or a carrier drop (the device side closed its end).  A node
 *    that goes away without a hang-up is noticed by the presence monitor,
 *    which looks for the node's name in /dev about every 1.2 s (three looks
 *    per check, read in-process), within about 2.7 s.  Either way the port
 *    is closed, the identity is zeroed, the callback gets `false` and the
 *    search starts again.
 *  - A carrier drop leaves the node in place, and the device is still
 *    plugged in: the node stays this process's.  The library keeps a
 *    descriptor open for it, with its exclusive lock and its lock file (see
 *    "Living on a machine"), for up to 10 s, reads its modem lines every
 *    20 ms or so (TIOCMGET) during the search's pause and between the
 *    search's probes, and probes the device on that descriptor the moment
 *    the carrier (CD) is back, with the same checks as any probe (the USB
 *    filter, the serial filter, other programs' lock files).  Measured on
 *    the kernel's driver in a VM: true about 15 ms after the device side
 *    opened again, within 100 ms.  Meanwhile the node is not probed,
 *    ZELPGetSearchStatus() gives ZELP_SEARCH_NO_CARRIER for it and the
 *    listings ZELP_PORT_NO_CARRIER; the other nodes are searched as before.
 *    The node is let go (descriptor closed, lock file removed) at once when
 *    the device is unplugged (else its node number would stay taken and it
 *    would come back under another one), after the 10 s (the ordinary
 *    search then finds the device within a pass of its return), at
 *    ZELPFree(), unload or exit, when the device that answers on it is not
 *    kept (another serial number, no answer), and when a device is kept on
 *    another node.  A node without modem lines (a pty) is closed at once,
 *    as on an unplug.  The false report does not wait for the node to be
 *    opened anew: that is the search's first look at it, right after.
 *  - ZELPFree() ends the connection and stops the connection thread; it ends
 *    the search under way at once, its pause and its probe included.
 *  - While connected, the application reads the device identity
 *    (ZELPGetDeviceInformation, ZELPGetHWInformation, ZELPGetSerialNumber),
 *    sends settings (ZELPUpdateSetting, ZELPUpdateSettingEx), raw commands
 *    (ZELPSendRawCommand, ZELPSendRawCommandEx; from C++ also
 *    ZELPSendCommand, ZELPSendCommandEx) and reads the current value
 *    (ZELPReadValue).  ZELPListPorts() lists the nodes without connecting.
 *  - Several of our devices on one machine: ZELPSetSerialFilter() keeps the
 *    library to the one with a given serial number, on whichever node it is.
 *
 * Threads
 * -------
 *  - Every function may be called from any thread.
 *  - The device functions (the identity queries, settings, raw commands,
 *    ZELPReadValue for its exchange, and ZELPListPorts for each node) are
 *    serialised by one library-wide lock: at most one request is on the wire
 *    at a time.  The library does not frame replies: a reply that arrives
 *    after its call gave up waiting stays queued and is read as the start of
 *    the next call's reply.
 *  - Device calls and the search's probes take that lock in the order they
 *    asked for it: a probe waits only for the calls that were waiting when it
 *    asked, however tight the application's loops.  The end of a connection
 *    goes first, so a stop or an unplug waits only for the call under way.
 *    [Promise.ProbesGetTheirTurnBetweenDeviceCallsInTightLoops,
 *    Promise.FreeWaitsForTheCallUnderWayNotForTheQueue]
 *  - The connection callback runs on the library's connection thread, never
 *    with a library lock held.  Inside it the application may call every
 *    device function, and also ZELPInit, ZELPInitPort and ZELPFree (a ZELPFree
 *    from inside the callback does not wait for the thread it runs on; the
 *    thread ends by itself once the callback returns).  ZELPFree followed by
 *    ZELPInit inside the callback restarts the library: on a false report
 *    the search simply goes on, on a true report that connection ends first.
 *    ZELPConnect from inside the callback cannot succeed: the connection it
 *    waits for would be reported on the thread that is waiting, so it fails
 *    after its whole time-out and stops the library.
 *  - The callback must neither throw (it is called from C) nor block: while
 *    it runs the library neither watches the connection nor looks for the
 *    device.  Record the new state and wake a thread of your own.
 *  - Every true report is followed by exactly one false report before the
 *    next true report.  No report reaches the callback after ZELPFree() has
 *    returned.
 *
 * Living on a machine
 * -------------------
 *  Most machines carry other CDC-ACM devices (boards, modems, probes).  What
 *  the library does to nodes that are not its device's:
 *  - What it opens.  A search opens each /dev/ttyACM node it tries (one node
 *    with ZELPInitPort or ZELPConnect(n)); ZELPListPorts() with
 *    ZELP_LIST_PROBE and ZELPProbePort() open the free nodes they describe.
 *    ZELPListPorts() and ZELPListPortDetails() without it open no node (they
 *    read sysfs, /proc/locks and the lock folders).  Under a USB filter
 *    (ZELPSetUsbFilter()) nodes of other USB ids, and nodes without USB ids,
 *    are never opened.
 *  - What it honours.  A node another program holds is left exactly as it
 *    is, counted as busy and named with its holder (ZELPGetSearchDetails(),
 *    ZELPListPortDetails()): a lock file LCK..ttyACMn in /run/lock or
 *    /var/lock whose pid runs (read before the open; the HDB form, a pid
 *    right-aligned in ten characters, or the old 4-byte binary pid),
 *    exclusive mode (TIOCEXCL, read right after the open and before anything
 *    else, also as root, whose open passes it; where the mode cannot be read
 *    the node is probed), and an exclusive lock (flock(LOCK_EX | LOCK_NB),
 *    taken before a byte is written or a setting changed).  The lock is
 *    held for as long as the library keeps the port, so a second process (or
 *    a second program that locks its port) never talks to the same device.
 *  - What it writes.  A free node receives the identity request
 *    (12 55 AA 00 00) and nothing else, with its line set to raw 115200 baud
 *    for the probe.
 *  - What it restores.  Every node opened and not kept (no answer, a wrong
 *    answer, a listing's probe, a node rejected for any reason) gets its
 *    exact line settings back (tcsetattr, TCSANOW) before it is closed.  A
 *    restore cannot undo the open and close themselves: opening a CDC-ACM
 *    node raises DTR and RTS and closing it drops them, which resets many
 *    boards, once a second while the library searches.  Set a USB filter
 *    where such boards share the machine.
 *  - What it leaves.  While connected, the library keeps a lock file of its
 *    own for the port, in the same form, in the first lock folder it may
 *    write (for programs that look only at lock files), and removes it when
 *    that port closes (ZELPFree, an unplug, unload or exit).  After a
 *    carrier drop the port's node is still its device's: the lock file and
 *    the exclusive lock stay while the library waits for the carrier's
 *    return (see The model), and go when it lets the node go.  A process that
 *    is killed leaves it behind with a pid that no longer runs, which holds
 *    nothing.  Another user's stale lock file in a sticky folder cannot be
 *    replaced: the library then connects without one (the trace says so; the
 *    exclusive lock still holds).  A forked child neither inherits nor
 *    removes it.
 *  - A new node that cannot be opened yet (udev has not given it its group)
 *    is tried again as soon as its mode, owner, group or ACL changes.
 *  - Closing a CDC-ACM port whose device stopped reading would wait for the
 *    driver's closing wait (30 s).  The library turns that wait off where it
 *    may (CAP_SYS_ADMIN) and otherwise leaves such a close to a thread of its
 *    own in its closer, a small helper object installed beside the library
 *    (zelp/closer.so in the library's directory) that stays loaded once it
 *    has been needed.  Until that close has ended the node is "closing"
 *    (ZELP_SEARCH_CLOSING, ZELP_PORT_CLOSING): searches and listings pass
 *    over it without opening it.  Without the closer (a copy of the library
 *    alone) such a port is kept open until its output has gone, or until
 *    unload or exit, which then wait for it.
 *
 * Promises in a real process
 * --------------------------
 *  Each promise names the tests that hold it (tests/connection,
 *  tests/faults, and the kernel VM's tests/kernel).
 *  - Signals: every thread of the library (the connection thread
 *    "zelp-connect", the monitor "zelp-monitor", the closing threads) runs
 *    with every signal blocked except SIGSEGV, SIGBUS, SIGFPE, SIGILL,
 *    SIGTRAP and SIGSYS, from its first instruction on.  An application that
 *    blocks a signal and reads it through sigwait or signalfd gets every one;
 *    crash reporters still see faults on library threads.
 *    [Promise.LibraryThreadsBlockEveryAsynchronousSignal,
 *    BackgroundCloses.TheClosingThreadBlocksTheApplicationsSignals,
 *    ConnectedProcess.KeepsAHealthyConnection/SignalEveryMillisecondWithoutRestart]
 *  - EINTR: no call on a library thread is cut short by a signal, and none
 *    is taken for an answer: a look at /dev that cannot be made whole is
 *    unknown and never ends a connection.  On the caller's own thread a
 *    signal handler that interrupts a transfer's wait fails that transfer
 *    (result 1), at once.
 *    [ConnectedProcess.KeepsAHealthyConnection/SignalEveryMillisecondWithoutRestart,
 *    Promise.AnInterruptedWaitOnTheCallersThreadFailsItsTransfer]
 *  - Processes: the library starts no process, ever (no fork, no exec; the
 *    presence look reads /dev in-process), so the application's SIGCHLD
 *    handler and its reapers see only its own children.
 *    [Children.TenSecondsConnectedStartNoProcess]
 *  - Descriptors: the library assumes no descriptor number, 2 included.
 *    Everything it opens is close-on-exec.  From load on it holds an inotify
 *    watch on /dev and two eventfds (and, with ZELP_DEBUG on, a duplicate of
 *    standard error); while connected the port and an epoll instance; while
 *    it waits for a carrier's return that node's descriptor; the closer,
 *    once loaded, holds nothing.  A process at its descriptor limit keeps
 *    a healthy connection (a look that cannot open /dev is unknown).
 *    [ConnectedProcess.KeepsAHealthyConnection/EveryDescriptorInUse,
 *    Faults.NoConnectionWithoutAFreeDescriptor, Faults.ExecedChildHoldsNoPortDescriptor]
 *  - Standard error: the trace goes only to a close-on-exec duplicate of the
 *    descriptor 2 the process had at load, made only when ZELP_DEBUG is on;
 *    without a descriptor 2 at load the trace is off.  A descriptor 2 closed
 *    later, and a port that takes its number, never receive a line; a later
 *    dup2 onto 2 is not followed.
 *    [Trace.NoDescriptor2AtLoadMeansNoTrace,
 *    Trace.ADescriptor2ClosedAfterLoadStillGetsNoLineOfTheTrace,
 *    Trace.ADuplicateOfStandardErrorOnlyWhileOn]
 *  - fork(): the child starts with a library that has no connection and none
 *    of the parent's threads; the parent's port (or the node it keeps for a
 *    carrier's return), its lock and the epoll instance of its wait are
 *    closed in the child (the port's lock stays the parent's).  The child
 *    may call exit() at once, exec, or go on using the library: its first
 *    start call creates threads of its own.  A close
 *    handed to a closing thread has left the descriptor table by the time
 *    the library goes on; only a close that waits for a free closing thread
 *    (more than 16 at once) can still be copied into a child, whose copy the
 *    child closes at fork (it is then not the last one).  A child forked
 *    inside the connection callback runs on a copy of the connection
 *    thread: it must exec or _exit before it returns from the callback.
 *    One that returns anyway is ended by the library with _exit(0) (no
 *    atexit handlers, no flush of the parent's stdio buffers).
 *    [Sharing.ChildNeverUsesThePortItInherited, ForkExit.ChildLeavesExitAtOnce,
 *    Sharing.ChildConnectsAfterTheParentsFree,
 *    Sharing.ChildForkedInsideTheCallbackEndsWhenItReturns,
 *    BackgroundCloses.AHandedOverDescriptorIsNotCopiedIntoAChild]
 *  - Unload and exit: the library's static destructors stop the monitor and,
 *    if the application did not call ZELPFree(), the connection thread, at
 *    once (a node kept for its carrier is let go, its lock file removed);
 *    nothing is reported into an application that is going away.  The
 *    library itself is never pinned: at the last dlclose() it is unmapped,
 *    even while a close it left to its closer still waits, and no thread of
 *    it is left behind.  Neither unload nor exit waits for such a close
 *    (exit ends it), also when every closing thread was busy.
 *    [Unload.UnloadWithACloseStillWaitingUnmapsTheLibraryAndStopsItsThreads,
 *    Unload.UnloadWhileConnectedStopsTheThreadReportsNothingAndUnmaps,
 *    Unload.WithoutTheCloserAWaitingCloseEndsAtUnload, and in the kernel VM
 *    UserCloseTest.FreeAndUnloadDoNotWaitForTheClose,
 *    UserCloseTest.ExitRightAfterFreeDoesNotWaitForTheClose,
 *    UserCloseTest.AFullCloseTableHoldsNeitherFreeNorTheListingNorExit]
 *  - No close ever holds the API lock, ZELPFree or exit for its closing
 *    wait: when every closing thread is busy, a close waits in the table for
 *    the next one.  [BackgroundCloses.AFullTableHoldsNoCaller and the kernel
 *    VM test above; UserCloseTest.APortStillClosingIsClosingForTheSearchAndTheListing]
 *  - Port numbers are used as given, without a range test (cdc_acm has 256
 *    minors); one that names no node is an absent node on each pass, and no
 *    count over port numbers overflows.  [PortNumber.NamingNoNodeNeverHangs]
 *
 * Results
 * -------
 *  Nothing is thrown or stored for later (ZELPGetSearchStatus excepted):
 *  every failure is told by a function's result.  Command result codes are:
 *    0  success,
 *    1  transfer failed (no device, no room or no reply within the time-out,
 *       an I/O error, a negative length),
 *    2  short transfer (fewer bytes than asked for were moved).
 *
 * Time-outs a caller should expect
 * --------------------------------
 *  Every device write waits at most 200 ms for the port and every reply read
 *  at most 200 ms, so a device call returns within about 400 ms once it holds
 *  the lock.  While the connection thread probes a node (at most 500 ms per
 *  node that opens but does not answer) a device call waits for that one
 *  probe; the search lets waiting calls in before it probes the next node.
 *  ZELPFree returns within a few milliseconds, or after the device call that
 *  holds the lock at that moment (at most about 400 ms).
 *
 * Looking inside: ZELP_DEBUG
 * --------------------------
 *  With the environment variable ZELP_DEBUG set (to anything but "" or "0")
 *  when the library is loaded, it writes one line per event to the standard
 *  error it had at load (see Promises above): each probe (the node, and why
 *  it was kept or rejected), each search pass that found nothing, each
 *  connection change, and each exchange (the bytes sent and received in hex,
 *  the result and the time it took), as in
 *
 *    [   0.301685] [23817] zelp: probe /dev/ttyACM1: kept, the device answered
 *    [   0.301690] [23817] zelp: connected (connection 1)
 *    [   0.302073] [23815] zelp: reading: sent 14 | received 14 01 02 03 04 05 00 00 ...
 *                                 00 12 34 | result 0 (a reading) in 0.208 ms
 *
 *  (seconds since load, thread id; the last line is one line in the trace,
 *  folded here: ZELPReadValue's exchange carries the reading's own result, a
 *  raw command's "command: ..." line the command result code).  Off, the
 *  trace costs nothing measurable.
 *
 * Porting notes
 * -------------
 *  The library is built for Linux with glibc on ARM 32-bit (EABI5), AArch64,
 *  i386, x86-64 and riscv64 and behaves the same on all of them.  The
 *  character fields of MODEL_INFORMATION have the platform's plain `char`
 *  type: signed on the x86 targets, unsigned on the ARM and RISC-V targets,
 *  so a byte 0xC8 reads back as -56 or as 200.  Code that must know which
 *  tests `CHAR_MIN < 0` (from limits.h) rather than the processor's name.
 *
 * Linkage
 * -------
 *  Every function has C linkage and is found by its bare name (dlsym,
 *  ctypes), except ZELPSendCommand and ZELPSendCommandEx: they have C++
 *  linkage, their symbols encode their parameter types
 *  (_Z15ZELPSendCommandPhiS_i and _Z17ZELPSendCommandExPhiS_Pi) and they are
 *  declared for C++ only.  From C and from bindings use ZELPSendRawCommand and
 *  ZELPSendRawCommandEx, which do the same.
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
     * reported again, and a request to end the current connection that is
     * already under way (an unplug being handled) is kept.  A stop request left
     * over from an earlier ZELPFree() is discarded.
     *
     * Returns at once, except while another thread is stopping the library in
     * ZELPFree() or a failing ZELPConnect(): then it waits for that stop to end
     * (see there).  May be called from any thread and from the callback.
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
     * Blocks for up to `nTimeout` ms; on time-out it then stops the library as
     * ZELPFree() does, except that the search pass under way ends first (not
     * its pause), so that ZELPGetSearchStatus() tells what it saw: a failing
     * call can take up to a pass longer (500 ms per node that opens but does
     * not answer).  A time-out of 0 only tests once.
     * While a connection is already up the call waits its full time-out, then
     * ends that connection and returns 0.  Called from the connection callback
     * it cannot succeed (the report it waits for would come on the thread that
     * waits): it fails after its whole time-out and stops the library.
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
     * Ends the search under way at once: the pause between passes, and the
     * probe of a node (the node is closed as any rejected node is; a pass cut
     * short is not a finished pass for ZELPGetSearchStatus).  Blocks a few
     * milliseconds, longer only while another thread holds the device lock
     * (at most about 400 ms, one device call), while the callback runs, or
     * while a failing ZELPConnect() elsewhere lets its pass end.  Returns at
     * once when no thread runs.  Safe to call more than once and from several
     * threads.  Called from the callback, it does not wait for the thread it
     * runs on.
     */
    void ZELPFree(void);

    /**
     * Fills `pModelInfo` from the identity of the connected device.  Sends
     * nothing to the device.  With no device connected the fields are 0: what
     * a node that was probed and not kept answered (a wrong answer, another
     * device's identity) never shows here.  chModel1 and chModel2 are 'A' and
     * 'V' only for a connected device.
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
     * to the device.  With no device connected the fields are 0 (see
     * ZELPGetDeviceInformation()).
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
    int ZELPSendRawCommand(const unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                           int nReplyLength);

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
        ZELP_SEARCH_BUSY = 4,      /**< node nPort is held by another program (a lock,
                                        exclusive mode or a lock file: see
                                        ZELPGetSearchDetails()) and was left alone */
        ZELP_SEARCH_NO_ANSWER = 5, /**< nodes opened, none answered as the device
                                        (nPort: the first of them, or the first that
                                        another process had open without a lock) */
        ZELP_SEARCH_CLOSING = 6,   /**< node nPort is still being closed by this process
                                        (an earlier connection's or probe's close waits
                                        for the device to take its output), so it was
                                        left alone; it is tried again at the next pass */
        ZELP_SEARCH_FILTERED = 7,  /**< the only nodes were kept off by the USB filter
                                        (ZELPSetUsbFilter(); nPort: the first) */
        ZELP_SEARCH_OTHER_SERIAL = 8, /**< devices answered, none with the serial number
                                           of the serial filter (ZELPSetSerialFilter();
                                           nPort: the first; ZELPGetSearchDetails() names
                                           them) */
        ZELP_SEARCH_NO_CARRIER = 9    /**< node nPort is this process's device's, whose
                                           carrier dropped (the device side closed its
                                           end): the library keeps it and connects the
                                           moment the carrier is back (see The model);
                                           not probed */
    };

    /**
     * What the last search pass of the connection thread saw.  When the device
     * was not found, nResult names the likeliest reason, in this order:
     * the node kept for its carrier's return, a node this process is still
     * closing, a node that could not be opened, a busy node, devices with
     * another serial number than the serial filter's, nodes that gave no or
     * a wrong answer, nodes kept off by the USB filter, no node at all.  A
     * node still closing, a device with another serial number, and the node
     * kept for its carrier count in nNodes only (ZELPGetSearchDetails()
     * counts the first two).  A program built before
     * ZELP_SEARCH_OTHER_SERIAL existed meets it only where ZELP_SERIAL was
     * set (see ZELPSetSerialFilter()); one built before
     * ZELP_SEARCH_NO_CARRIER meets it after a carrier drop, while the
     * library waits for the carrier.
     */
    typedef struct ZELP_SEARCH_STATUS
    {
        int nResult;      /**< a ZELP_SEARCH_RESULT */
        int nPort;        /**< the node nResult is about, -1 when none */
        int nError;       /**< errno of that node's failed open, else 0 */
        int nNodes;       /**< nodes of the pass that exist (filtered ones included) */
        int nNoAccess;    /**< of them, nodes that could not be opened */
        int nBusy;        /**< nodes held by another program (any kind of hold) */
        int nSilent;      /**< nodes that opened and did not answer */
        int nWrongAnswer; /**< nodes that answered, but not as the device */
        int nPasses;      /**< search passes finished since the library was loaded: a
                               caller that notes it before starting a search can tell
                               when a pass of its own has ended */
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
        ZELP_PORT_NOT_PROBED = 4, /**< not asked (ZELP_LIST_PROBE not given): no holder
                                       seen, and this user may open it */
        ZELP_PORT_BUSY = 5,       /**< held by another program (a lock, exclusive mode
                                       or a lock file; nHolderPid) */
        ZELP_PORT_NO_ACCESS = 6,  /**< exists but cannot be opened (nError) */
        ZELP_PORT_CLOSING = 7,    /**< this process's own close of it is still under way
                                       (see ZELP_SEARCH_CLOSING); not opened */
        ZELP_PORT_FILTERED = 8,   /**< not opened: its USB ids are not in the USB filter */
        ZELP_PORT_NO_CARRIER = 9  /**< this process's device's, kept for its carrier's return
                                       (see ZELP_SEARCH_NO_CARRIER; szDeviceSerial: that
                                       device's); not opened */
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
        int nError;              /**< ZELP_PORT_NO_ACCESS: errno of the failed open (with
                                      ZELP_LIST_PROBE) or of the access check (without it,
                                      see ZELPListPorts()), else 0 */
        int nHolderPid;          /**< ZELP_PORT_BUSY: the process holding the node, 0 unknown */
        int nVendorId;           /**< USB vendor id from sysfs, -1 unknown */
        int nProductId;          /**< USB product id from sysfs, -1 unknown */
        char szManufacturer[64]; /**< USB manufacturer string from sysfs, "" unknown */
        char szProduct[64];      /**< USB product string from sysfs, "" unknown */
        char szUsbSerial[64];    /**< USB serial string from sysfs, "" unknown */
        char szDeviceSerial[32]; /**< the device's serial number text (as ZELPGetSerialNumber())
                                      for ZELP_PORT_DEVICE, ZELP_PORT_CONNECTED and
                                      ZELP_PORT_NO_CARRIER, else "" */
    } ZELP_PORT_INFO;

    /**
     * Lists the nodes /dev/ttyACM0 to /dev/ttyACM127 that exist, in ascending
     * order, with what sysfs says about each and whether it is held by
     * another program.  The node of this process's own connection is reported
     * from its identity and not touched, and so is the node it keeps for a
     * carrier's return (ZELP_PORT_NO_CARRIER).  Under a USB filter
     * (ZELPSetUsbFilter()) a node whose ids are not listed is
     * ZELP_PORT_FILTERED and never opened.
     *
     * Without ZELP_LIST_PROBE no node is opened: what is shown comes from
     * sysfs, /proc/locks (a lock of another open: ZELP_PORT_BUSY), the lock
     * files in /run/lock and /var/lock (ZELP_PORT_BUSY) and an access check
     * for this user (faccessat with the effective ids: ZELP_PORT_NO_ACCESS,
     * nError EACCES, else ZELP_PORT_NOT_PROBED).  Such a listing cannot see
     * exclusive mode (TIOCEXCL) nor an error that only an open would meet (an
     * open refused by the driver): those nodes show as ZELP_PORT_NOT_PROBED.
     *
     * With ZELP_LIST_PROBE every free node is also opened and asked for its
     * identity the way a search asks it (see "Living on a machine": line set
     * to raw 115200 baud, the identity request written, the line settings
     * given back before the close).
     *
     * Blocks: for the device lock before each node and, without
     * ZELP_LIST_PROBE, a few system calls per node; with it, up to 500 ms more
     * for each free node that does not answer.  Any thread, also the
     * connection callback.  A node that another process is probing at that
     * moment is reported busy; one whose close by this process is still under
     * way is reported closing and not opened (its open would wait for that
     * close).
     *
     * @return the number of nodes that exist (it may exceed `nMaxPorts`; the
     *         first `nMaxPorts` are filled), or -1 when `nMaxPorts` is
     *         negative, or `pPorts` is NULL and `nMaxPorts` is not 0.
     */
    int ZELPListPorts(ZELP_PORT_INFO* pPorts, int nMaxPorts, int nFlags);

    /**
     * The port that the text `szName` names, as a program takes it from its
     * user (the zelp tool, the examples and the Python binding all use this
     * one rule):
     *  - a decimal number ("0", "3", "200"): that node number, used unchanged
     *    (nodes above 127 exist).  Digits only: no sign, no leading zero, no
     *    spaces, at most INT_MAX;
     *  - "-1" or "any": every node;
     *  - a path /dev/ttyACM`n` (`n` written as above): n.  The node need not
     *    exist yet;
     *  - any other path (text with a '/'): a symbolic link is followed one
     *    step at a time until a path /dev/ttyACM`n` appears, as for a udev
     *    alias (/dev/zelp0 -> ttyACM0) or /dev/serial/by-id (->
     *    ../../ttyACM0); the directories on the way are resolved.  What the
     *    node itself is does not matter: a virtual device's node is a link
     *    to a pty.  At most 40 links are followed;
     *  - anything else names no port: other words, hexadecimal, signs,
     *    surrounding spaces, a path that leads elsewhere or nowhere.
     *
     * Takes no lock, needs no device and does not start the library.  Reads
     * the file system (readlink, realpath) only for a path that is not
     * /dev/ttyACM`n` itself.  Any thread, also the connection callback.
     *
     * @return the node number (0 or more); -1 for every node; -2 when
     *         `szName` names no port or is NULL, so that a mistyped port
     *         never becomes a search of every node.
     */
    int ZELPPortFromName(const char* szName);
    /*
     * Records with a size.  Each record below starts with nSize, the size of
     * the record as the caller's header declares it (sizeof); the library
     * fills that many bytes at most (the fields it knows that fit whole: a
     * size between two versions gets the older one) and sets
     * nSize to the number of bytes it filled.  Later versions only append
     * fields, so a program built against this header keeps working with a
     * newer library, and a newer program learns from nSize which fields an
     * older library filled.  A size below the record's first version
     * (ZELP_..._SIZE_1) is refused.
     */

    /** Who holds a node, in ZELP_SEARCH_DETAILS and ZELP_PORT_DETAILS. */
    enum ZELP_HOLDER_KIND
    {
        ZELP_HOLDER_NONE = 0,      /**< nobody known */
        ZELP_HOLDER_LOCK = 1,      /**< an exclusive lock (flock) on another open */
        ZELP_HOLDER_EXCLUSIVE = 2, /**< exclusive mode (TIOCEXCL) */
        ZELP_HOLDER_LOCK_FILE = 3, /**< a lock file LCK..ttyACMn whose process runs */
        ZELP_HOLDER_OPEN = 4       /**< an open without any lock, on a node that gave no
                                        answer as the device (it may have read the
                                        answer) */
    };

/** Size of the first version of ZELP_SEARCH_DETAILS, in bytes. */
#define ZELP_SEARCH_DETAILS_SIZE_1 56
/** Size of its second version, with the serial numbers of other devices. */
#define ZELP_SEARCH_DETAILS_SIZE_2 204
/** Serial numbers of other devices that ZELP_SEARCH_DETAILS has room for. */
#define ZELP_SEARCH_SERIALS 4

    /**
     * What the last finished search pass saw, with what ZELP_SEARCH_STATUS
     * has no room for.  Set nSize before the call (see "Records with a size").
     */
    typedef struct ZELP_SEARCH_DETAILS
    {
        int nSize;                 /**< in: sizeof the caller's record; out: bytes filled */
        ZELP_SEARCH_STATUS Status; /**< as ZELPGetSearchStatus() gives it, same pass */
        int nHolderKind;           /**< a ZELP_HOLDER_KIND for node Status.nPort: the holder of a
                                        busy node (ZELP_SEARCH_BUSY), or ZELP_HOLDER_OPEN for a
                                        node that gave no answer while another process had it
                                        open (ZELP_SEARCH_NO_ANSWER); else ZELP_HOLDER_NONE */
        int nHolderPid;            /**< that holder's process, 0 unknown (a lock file or a lock
                                        names it; exclusive mode and opens are looked up in
                                        /proc, where this user can see the process) */
        int nFiltered;             /**< nodes of the pass that the USB filter kept the search off */
        int nClosing;              /**< nodes passed over because this process's own earlier close
                                        of them was still under way */
        /* Version 2 (ZELP_SEARCH_DETAILS_SIZE_2) */
        int nOtherSerial; /**< devices that answered with another serial number than the
                               serial filter's, and were left (ZELPSetSerialFilter()) */
        int nOtherSerialPorts[ZELP_SEARCH_SERIALS]; /**< the nodes of the first
                                                         ZELP_SEARCH_SERIALS of them, in
                                                         node order; -1 for an unused entry */
        char szOtherSerials[ZELP_SEARCH_SERIALS][32]; /**< their serial number texts (as
                                                           ZELPGetSerialNumber() gives them),
                                                           "" for an unused entry */
    } ZELP_SEARCH_DETAILS;

    /**
     * Copies what the last finished search pass saw into `pDetails`, as
     * ZELPGetSearchStatus() does, with the holder of the node it names, the
     * nodes the USB filter kept the search off and, from version 2 on, the
     * devices the serial filter left.  The look-up in /proc for openers is
     * made once per pass, by the search, and only for nodes that gave no
     * answer or are in exclusive mode.  A record whose nSize lies between
     * two versions gets the older version's fields whole (nSize tells
     * which).
     *
     * Does not block (a short internal lock).  Any thread.
     *
     * @return 1 when `pDetails` was filled; 0 when it is NULL or its nSize is
     *         below ZELP_SEARCH_DETAILS_SIZE_1 (nothing is written).
     */
    int ZELPGetSearchDetails(ZELP_SEARCH_DETAILS* pDetails);

/** Size of the first version of ZELP_PORT_DETAILS, in bytes. */
#define ZELP_PORT_DETAILS_SIZE_1 292

    /** One node with what ZELP_PORT_INFO has no room for. */
    typedef struct ZELP_PORT_DETAILS
    {
        int nSize;           /**< in: sizeof the caller's record; out: bytes filled */
        ZELP_PORT_INFO Info; /**< as ZELPListPorts() fills it */
        int nHolderKind;     /**< a ZELP_HOLDER_KIND: the holder of a ZELP_PORT_BUSY node, or
                                  ZELP_HOLDER_OPEN for a ZELP_PORT_OTHER node that another
                                  process had open without a lock; else ZELP_HOLDER_NONE */
        int nHolderPid;      /**< that holder's process, 0 unknown */
    } ZELP_PORT_DETAILS;

    /**
     * As ZELPListPorts(), with the details records: the same nodes, states and
     * rules (without ZELP_LIST_PROBE no node is opened).  Every record has the
     * size the caller sets in pPorts[0].nSize (sizeof(ZELP_PORT_DETAILS) of
     * its header), which is also the distance between records; the library
     * sets every filled record's nSize.  With ZELP_LIST_PROBE, nodes that gave
     * no answer get the process that has them open without a lock, from one
     * look over /proc for the whole listing.
     *
     * Blocks as ZELPListPorts().  Any thread, also the connection callback.
     *
     * @return the number of nodes that exist (the first `nMaxPorts` are
     *         filled), or -1 when `nMaxPorts` is negative, `pPorts` is NULL
     *         and `nMaxPorts` is not 0, or pPorts[0].nSize is below
     *         ZELP_PORT_DETAILS_SIZE_1.
     */
    int ZELPListPortDetails(ZELP_PORT_DETAILS* pPorts, int nMaxPorts, int nFlags);

    /**
     * Describes node /dev/ttyACM`nPort` alone and, when it is free (and passes
     * the USB filter), probes it as ZELPListPortDetails() with ZELP_LIST_PROBE
     * does: for a program that shows the nodes one by one as each is known
     * (list first without probing, then probe node by node).  Set nSize
     * before the call.  The node of this process's own connection, and the
     * one it keeps for a carrier's return, are not touched; its number is
     * used unchanged (also above 127).
     *
     * Blocks for the device lock and, for a free node that does not answer,
     * up to 500 ms.  Any thread, also the connection callback.
     *
     * @return 1 when the node exists and `pPort` was filled; 0 when it does
     *         not exist (nothing is written); -1 when `pPort` is NULL or its
     *         nSize is below ZELP_PORT_DETAILS_SIZE_1.
     */
    int ZELPProbePort(int nPort, ZELP_PORT_DETAILS* pPort);

    /**
     * Limits the nodes the library opens to those of the USB devices listed in
     * `szIds`: "vvvv:pppp" pairs of four hex digits each (vendor and product
     * id, any case), separated by commas, no spaces, at most 64, for example
     * "1209:0001,1209:0002".  Use it when other USB serial devices share the
     * machine: opening a CDC-ACM node raises DTR and RTS and closing it drops
     * them, which resets many boards (see "Living on a machine").
     *
     * Under a filter, a node whose USB ids (from sysfs) are not listed, or that
     * has none (a pty), is never opened: not by a search of any start call
     * (ZELPInit, ZELPInitPort, ZELPConnect) nor by a listing's probe.  Such
     * nodes show as ZELP_SEARCH_FILTERED and ZELP_PORT_FILTERED.  NULL or ""
     * clears the filter.  The filter takes effect at the next search pass or
     * listing, does not end a connection already made, and is kept across
     * ZELPFree().  The environment variable ZELP_USB_IDS, read when the library
     * is loaded, sets it the same way; a malformed value is ignored (a trace
     * line says so with ZELP_DEBUG).
     *
     * Does not block (a short internal lock).  Any thread, also the callback.
     *
     * @return true when the filter was set or cleared; false when `szIds` is
     *         malformed (an empty pair, a trailing comma, a space, not four hex
     *         digits, more than 64 pairs): the filter is then left as it was.
     */
    bool ZELPSetUsbFilter(const char* szIds);

    /**
     * Keeps the library to one device, the one whose serial number text is
     * `szSerial`: for a bench or a rig with several of our devices, where
     * node order alone would give whichever device answers first, and the
     * devices can trade nodes when they are unplugged and plugged in again.
     *
     * From the next search pass on, a start call (ZELPInit, ZELPInitPort,
     * ZELPConnect) keeps only a device whose serial number text, as
     * ZELPGetSerialNumber() would give it, equals `szSerial` byte for byte.
     * A device that answers with another serial number is closed as any
     * rejected node is: it gets the identity request and nothing else, its
     * line settings back as found, and neither the lock nor a lock file is
     * kept; its identity is not kept either (the identity calls give all
     * zero, not its answer).  The connection follows the selected device
     * across unplug and re-plug, on whichever node it comes back.  With a
     * fixed port (ZELPInitPort, ZELPConnect with a node) both must match: the
     * filter never widens a fixed port.  While only other devices answer,
     * the search status is ZELP_SEARCH_OTHER_SERIAL and
     * ZELPGetSearchDetails() names their serial numbers.  Listings are not
     * filtered: ZELPListPorts() with ZELP_LIST_PROBE shows each device's
     * text (szDeviceSerial), the one to give here.
     *
     * NULL or "" clears the filter.  The filter takes effect at the next
     * search pass, does not end a connection already made, and is kept
     * across ZELPFree().  The environment variable ZELP_SERIAL, read when
     * the library is loaded, sets it the same way; a value that is refused
     * is ignored (a trace line says so with ZELP_DEBUG).
     *
     * The text has two limits:
     *  - it does not tell every identity apart: the numbers are decimal,
     *    padded to two (four) digits but not beyond, with no separator
     *    between two of them, so two identity blocks can give the same text
     *    (model bytes 101 and 23 give "10123", and so do 10 and 123);
     *  - it follows the platform's plain char (see Porting notes): a model
     *    byte of 0x80 or above is negative in the text where char is signed
     *    (x86) and not where it is unsigned (ARM, RISC-V), so such a device
     *    gives different texts on the two kinds of machine.  Take the text
     *    from ZELPGetSerialNumber() or `zelp list` on the machine that uses
     *    it.
     *
     * Does not block (a short internal lock).  Any thread, also the callback.
     *
     * @return true when the filter was set or cleared; false when `szSerial`
     *         is a text that no device can give on this platform (it does
     *         not start with "TAV", a number has a leading zero or a sign
     *         that the formatting never writes or is out of its range, or
     *         there is anything else: a space, a newline, a lower-case
     *         letter, more than 31 characters): the filter is then left as
     *         it was, so that a mistyped serial number never waits for a
     *         device that cannot exist.
     */
    bool ZELPSetSerialFilter(const char* szSerial);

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
