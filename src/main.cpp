#include "main.h"
#include "BackgroundClose.h"
#include "Device.h"
#include "LibraryThread.h"
#include "Monitor.h"
#include "PortList.h"
#include "PortName.h"
#include "Protocol.h"
#include "SearchStatus.h"
#include "Utils.h"
#include "Wakeup.h"

#include <sys/epoll.h>

#include <new>

// Static objects in their fixed order; see the priorities in stdafx.h.
CAutoResetEvent g_hReconnectEvent
    __attribute__((init_priority(ZELP_INIT_PRIORITY_RECONNECT))) (false);
CAutoResetEvent g_hConnectedEvent
    __attribute__((init_priority(ZELP_INIT_PRIORITY_CONNECTED))) (false);
CSimpleCriticalSection g_APICriticalSection
    __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));

std::atomic<int> g_nPortNumber{-1};
std::atomic<pthread_t> g_hConnectDeviceThread{0};
std::atomic<int> g_bStopConnectDeviceThread{0};
std::atomic<ZELP_CONNECTION_CALLBACK> g_Callback{nullptr};

namespace
{
const char* const LIBRARY_VERSION = "1.0.1.1";
const unsigned int SEARCH_PAUSE_US = 10000;
const unsigned int COMMAND_REPLY_TIMEOUT = 200;
const unsigned char READING_REQUEST = 0x14;
const int READING_REPLY_SIZE = 64;
const int READING_REPLY_MIN_SIZE = 27;

// ---------------------------------------------------------------------------
// The connection thread's start and stop.
//
// Invariants, all kept under m_Mutex:
//  1. At most one connection thread exists.  g_hConnectDeviceThread holds its
//     handle from its creation until the thread decides to end, 0 otherwise.
//  2. Every thread is joined exactly once and never detached: by the Stop()
//     that ended it, or, when it ended by itself (Stop() from its own
//     callback), by the next Start() or Stop(), or at unload.
//  3. While a Stop() joins, no Start() clears the stop flag of the thread
//     being joined: starts wait for the join to end, and a start from that
//     thread's own callback fails.
//  4. Starts and stops never touch a request to end a connection: each names
//     its connection (ReconnectDevice), so one left over from a stop that a
//     start cancelled ends nothing but the connection it was made for.
class CConnectionThread
{
  public:
    bool Start(ZELP_CONNECTION_CALLBACK callback)
    {
        pthread_mutex_lock(&m_Mutex);
        if (m_nState == JOINING && IsCallerTheThread())
        {
            // From the callback while another caller stops the library: the
            // stop wins, or its join would never return.
            pthread_mutex_unlock(&m_Mutex);
            return false;
        }
        WaitForJoin();
        if (m_nState == ENDED)
        {
            Join();
        }
        g_bStopConnectDeviceThread = 0;
        g_SearchCut.Clear();
        g_Callback = callback;
        bool bRunning = m_nState == RUNNING;
        if (!bRunning)
        {
            PrepareBackgroundCloses();
            g_AutoMonitor.EnsureRunning();
            pthread_t hThread;
            if (StartLibraryThread(&hThread, ConnectDeviceThread, nullptr, false) == 0)
            {
                m_hThread = hThread;
                m_nState = RUNNING;
                g_hConnectDeviceThread = hThread;
                bRunning = true;
            }
        }
        pthread_mutex_unlock(&m_Mutex);
        return bRunning;
    }

    // bCutSearch: the search pass under way ends at once, its probe included;
    // otherwise only the pause after it does.
    void Stop(bool bCutSearch)
    {
        pthread_mutex_lock(&m_Mutex);
        if (bCutSearch)
        {
            // Also cuts the pass that a join under way (a failed ZELPConnect)
            // waits for.
            g_SearchCut.Raise();
        }
        if (!IsCallerTheThread())
        {
            // The stop flag goes up only after a join under way has ended, and
            // the mutex is held until this call has claimed its own join: a
            // start completing meanwhile cannot clear it (invariant 3).
            WaitForJoin();
        }
        g_bStopConnectDeviceThread = 1;
        if (bCutSearch)
        {
            g_SearchCut.Raise();
        }
        ReconnectDevice();
        g_Callback = nullptr;
        if (!IsCallerTheThread() && (m_nState == RUNNING || m_nState == ENDED))
        {
            Join();
        }
        // From the callback the thread ends by itself once the callback has
        // returned (invariant 2).
        pthread_mutex_unlock(&m_Mutex);
    }

    // At the top of every pass, on the thread: true when it is to end.
    bool ShouldEnd()
    {
        pthread_mutex_lock(&m_Mutex);
        const bool bEnd = g_bStopConnectDeviceThread != 0;
        if (bEnd)
        {
            if (m_nState == RUNNING)
            {
                m_nState = ENDED;
            }
            pthread_t hSelf = pthread_self();
            g_hConnectDeviceThread.compare_exchange_strong(hSelf, 0);
        }
        pthread_mutex_unlock(&m_Mutex);
        return bEnd;
    }

    // In a child of fork() the parent's thread does not exist.
    void AfterForkInChild()
    {
        const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
        const pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
        m_Mutex = unlocked;
        m_Joined = fresh;
        m_nState = NONE;
        m_hThread = 0;
        g_hConnectDeviceThread = 0;
    }

  private:
    enum State
    {
        NONE,    // no thread
        RUNNING, // running, not claimed by a joiner
        JOINING, // a caller is joining it
        ENDED    // it ended by itself (stopped from its own callback)
    };

    // True on the connection thread while it may still call the callback.
    bool IsCallerTheThread() const
    {
        return (m_nState == RUNNING || m_nState == JOINING) &&
               pthread_equal(m_hThread, pthread_self()) != 0;
    }

    void WaitForJoin()
    {
        while (m_nState == JOINING)
        {
            pthread_cond_wait(&m_Joined, &m_Mutex);
        }
    }

    // In state RUNNING or ENDED, not on the thread.  The mutex is released
    // during the join so that the thread can finish its pass.
    void Join()
    {
        const pthread_t hThread = m_hThread;
        m_nState = JOINING;
        pthread_mutex_unlock(&m_Mutex);
        pthread_join(hThread, nullptr);
        pthread_mutex_lock(&m_Mutex);
        m_nState = NONE;
        m_hThread = 0;
        pthread_cond_broadcast(&m_Joined);
    }

    pthread_mutex_t m_Mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_Joined = PTHREAD_COND_INITIALIZER;
    State m_nState = NONE;
    pthread_t m_hThread = 0;
};
CConnectionThread g_ConnectionThread;

// ---------------------------------------------------------------------------
// The end of a connection.

// The connection that the last request to end one named (ReconnectDevice).
std::atomic<unsigned> g_nEndRequest{0};

// Connection numbers grow by one for every connection (and wrap): a request
// is only ever stored over one for an earlier connection.
void RequestEnd(unsigned nConnection)
{
    unsigned nStored = g_nEndRequest;
    while (static_cast<int>(nConnection - nStored) > 0 &&
           !g_nEndRequest.compare_exchange_weak(nStored, nConnection))
    {
    }
}

// What ends connection nConnection: a stop, a close made elsewhere (the
// monitor, a transfer that saw the port fail) or a request that names it.
bool ConnectionToEnd(unsigned nConnection)
{
    return g_bStopConnectDeviceThread != 0 || CurrentConnection() != nConnection ||
           g_nEndRequest == nConnection;
}

// The epoll instance of the wait below, for the fork handler: a child closes
// the one it was copied with.  The mutex keeps a fork from splitting its
// creation or its close from the record of it.
pthread_mutex_t g_EpollMutex = PTHREAD_MUTEX_INITIALIZER;
int g_hEpoll = -1;

int OpenConnectionEpoll()
{
    pthread_mutex_lock(&g_EpollMutex);
    g_hEpoll = epoll_create1(EPOLL_CLOEXEC);
    const int hEpoll = g_hEpoll;
    pthread_mutex_unlock(&g_EpollMutex);
    return hEpoll;
}

void CloseConnectionEpoll()
{
    pthread_mutex_lock(&g_EpollMutex);
    if (g_hEpoll != -1)
    {
        close(g_hEpoll);
        g_hEpoll = -1;
    }
    pthread_mutex_unlock(&g_EpollMutex);
}

// Waits while connected until the connection is to end (ConnectionToEnd) or
// the port hangs up.  The port is watched through epoll with no events
// asked for: a hang-up or an error wakes it, unread input never does,
// nothing wakes it periodically, and epoll holds no reference to the port,
// so a close made elsewhere stays the port's real close.  The port is
// registered under the API lock while it is still this connection's, so the
// wait never watches a descriptor number that was closed and handed out
// again.  Every request is made before the wake signal that follows it, and
// the signal is drained before the state is looked at again: none is missed.
// True when the port hung up.
bool WaitForEndOfConnection(unsigned nConnection)
{
    const int hEpoll = OpenConnectionEpoll();
    epoll_event wake = {};
    wake.events = EPOLLIN;
    wake.data.u32 = 0;
    if (hEpoll == -1 || epoll_ctl(hEpoll, EPOLL_CTL_ADD, g_WakeSignal.fd(), &wake) != 0)
    {
        // Without a watch the monitor still notices an unplug, and every
        // request also sets the reconnect event.
        CloseConnectionEpoll();
        while (!ConnectionToEnd(nConnection))
        {
            g_hReconnectEvent.Wait();
        }
        return false;
    }
    {
        // First, as the end is: a connection that device calls queue for
        // from its first moment must not wait for all of them before it
        // can notice a stop or a hang-up.
        CAutoAPILock lock(true);
        epoll_event port = {};
        port.events = 0;
        port.data.u32 = 1;
        if (CurrentConnection() == nConnection)
        {
            epoll_ctl(hEpoll, EPOLL_CTL_ADD, g_hDevice, &port);
        }
    }
    bool bHungUp = false;
    while (!bHungUp && !ConnectionToEnd(nConnection))
    {
        epoll_event events[2];
        const int nEvents = epoll_wait(hEpoll, events, 2, -1);
        for (int i = 0; i < nEvents; ++i)
        {
            if (events[i].data.u32 == 0)
            {
                g_WakeSignal.Drain();
            }
            else if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0)
            {
                bHungUp = true;
            }
        }
    }
    if (bHungUp)
    {
        ZELP_TRACE("the port hung up: the connection ends");
    }
    CloseConnectionEpoll();
    return bHungUp;
}

// ---------------------------------------------------------------------------
// The order of the API lock (CAutoAPILock): tickets, served in turn.

pthread_mutex_t g_TicketMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_TicketTurn = PTHREAD_COND_INITIALIZER;
// Guarded by g_TicketMutex.  The two counts of waiters are also read
// without it: a call that finds none takes a free lock at once, and a
// release that finds some wakes them.
uint64_t g_nNextTicket = 0;
uint64_t g_nServedTicket = 0;
std::atomic<int> g_nTicketHolders{0};
std::atomic<int> g_nFirstWaiting{0};

// Raised by the fork handler in every child: a callback that returns in a
// child of a fork made inside it finds it changed (NotifyListener).
std::atomic<unsigned> g_nForksInChild{0};

// ---------------------------------------------------------------------------
// Process life.

// Stops a connection thread the application left running when the library
// is unloaded, before the events it uses are destroyed.  Nothing is reported
// into an application that is going away.
class CAutoConnectionShutdown
{
  public:
    CAutoConnectionShutdown() { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); }
    ~CAutoConnectionShutdown()
    {
        g_Callback = nullptr;
        g_ConnectionThread.Stop(true);
    }

  private:
    // The child of fork() has only the thread that forked: the library's
    // threads, the locks they held and the parent's port stay with the
    // parent.  The child starts from a library with no connection, whose
    // static objects exit() can destroy without waiting, and which can start
    // threads of its own.
    static void AfterForkInChild()
    {
        ++g_nForksInChild;
        g_ConnectionThread.AfterForkInChild();
        g_AutoMonitor.AfterForkInChild();
        DeviceAfterForkInChild();
        g_WakeSignal.AfterForkInChild();
        g_SearchCut.AfterForkInChild();
        new (&g_hReconnectEvent) CAutoResetEvent(false);
        new (&g_hConnectedEvent) CAutoResetEvent(false);
        new (&g_APICriticalSection) CSimpleCriticalSection();
        const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
        const pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
        g_TicketMutex = unlocked;
        g_TicketTurn = fresh;
        g_nNextTicket = 0;
        g_nServedTicket = 0;
        g_nTicketHolders = 0;
        g_nFirstWaiting = 0;
        g_nEndRequest = 0;
        // The epoll instance of a wait of the parent's connection thread.
        if (g_hEpoll != -1)
        {
            close(g_hEpoll);
            g_hEpoll = -1;
        }
        g_EpollMutex = unlocked;
    }
    static void BeforeFork() { pthread_mutex_lock(&g_EpollMutex); }
    static void AfterForkInParent() { pthread_mutex_unlock(&g_EpollMutex); }
};
CAutoConnectionShutdown g_AutoConnectionShutdown
    __attribute__((init_priority(ZELP_INIT_PRIORITY_SHUTDOWN)));
} // namespace

namespace
{
// The lock is tried only with the ticket mutex held, and every release that
// finds someone waiting wakes them under it: no wake-up is lost.  A holder
// that took the section itself (CAutoCriticalSection) wakes nobody, so the
// waits look again every few milliseconds as well.
const unsigned int API_LOCK_LOOK_MS = 5;

void WaitForTheTurn()
{
    const timespec deadline = GetMonotonicDeadline(API_LOCK_LOOK_MS);
    pthread_cond_clockwait(&g_TicketTurn, &g_TicketMutex, CLOCK_MONOTONIC, &deadline);
}

__attribute__((noinline)) void WaitForTheAPILock(bool bFirst)
{
    pthread_mutex_lock(&g_TicketMutex);
    if (bFirst)
    {
        ++g_nFirstWaiting;
        while (!g_APICriticalSection.TryLock())
        {
            WaitForTheTurn();
        }
        --g_nFirstWaiting;
    }
    else
    {
        ++g_nTicketHolders;
        const uint64_t nTicket = g_nNextTicket++;
        while (g_nServedTicket != nTicket || g_nFirstWaiting != 0 ||
               !g_APICriticalSection.TryLock())
        {
            WaitForTheTurn();
        }
        ++g_nServedTicket;
        --g_nTicketHolders;
    }
    pthread_mutex_unlock(&g_TicketMutex);
}

__attribute__((noinline)) void WakeTheAPILockWaiters()
{
    pthread_mutex_lock(&g_TicketMutex);
    pthread_cond_broadcast(&g_TicketTurn);
    pthread_mutex_unlock(&g_TicketMutex);
}
} // namespace

CAutoAPILock::CAutoAPILock(bool bFirst)
{
    if (g_nTicketHolders != 0 || g_nFirstWaiting != 0 || !g_APICriticalSection.TryLock())
    {
        WaitForTheAPILock(bFirst);
    }
}

CAutoAPILock::~CAutoAPILock()
{
    g_APICriticalSection.Unlock();
    if (g_nTicketHolders != 0 || g_nFirstWaiting != 0)
    {
        WakeTheAPILockWaiters();
    }
}

int ConvertVersion(const char* szText)
{
    if (szText == nullptr)
    {
        return 0;
    }
    // Fields that do not parse count as 0; packing is unsigned so no field
    // overflows, and the fields are not masked.
    int nFields[4] = {0, 0, 0, 0};
    sscanf(szText, "%d.%d.%d.%d", &nFields[0], &nFields[1], &nFields[2], &nFields[3]);
    const uint32_t nPacked =
        static_cast<uint32_t>(nFields[0]) << 24 | static_cast<uint32_t>(nFields[1]) << 16 |
        static_cast<uint32_t>(nFields[2]) << 8 | static_cast<uint32_t>(nFields[3]);
    return static_cast<int>(nPacked);
}

void ReconnectDevice()
{
    const unsigned nConnection = CurrentConnection();
    if (nConnection != 0)
    {
        RequestEnd(nConnection);
    }
    g_hReconnectEvent.SetEvent();
    g_WakeSignal.Signal();
}

void NotifyListener(bool bConnected)
{
    const ZELP_CONNECTION_CALLBACK callback = g_Callback;
    if (callback != nullptr)
    {
        const unsigned nForks = g_nForksInChild;
        callback(bConnected);
        if (g_nForksInChild != nForks)
        {
            // A child forked inside the callback that returned from it: it
            // runs on a copy of the connection thread, which must not go on
            // in the child, nor may the parent's atexit handlers and stdio
            // buffers run there.
            _exit(0);
        }
    }
}

void ConnectedHandler(bool bConnected)
{
    if (bConnected)
    {
        g_hConnectedEvent.SetEvent();
    }
}

void* ConnectDeviceThread(void* /*pArg*/)
{
    pthread_setname_np(pthread_self(), "zelp-connect");
    while (!g_ConnectionThread.ShouldEnd())
    {
        if (SearchForDevice(g_nPortNumber) == 0)
        {
            if (g_bStopConnectDeviceThread == 0)
            {
                usleep(SEARCH_PAUSE_US);
            }
            continue;
        }
        const unsigned nConnection = CurrentConnection();
        ZELP_TRACE("connected (connection %u)", nConnection);
        NotifyListener(true);
        g_AutoMonitor.StartMonitor();
        const bool bHungUp = WaitForEndOfConnection(nConnection);
        {
            // Close and zero-fill are one locked step: no device call sees a
            // cleared identity with the port still open, or uses a closed
            // descriptor.  Before the calls that queue for the port.  A
            // connection that ended elsewhere (the monitor, a transfer) has
            // been closed there.
            CAutoAPILock lock(true);
            if (CurrentConnection() == nConnection)
            {
                if (bHungUp)
                {
                    DeviceHungUpLocked();
                }
                else
                {
                    DeviceClose();
                }
            }
            memset(g_DeviceHWInfo, 0, sizeof(g_DeviceHWInfo));
        }
        g_AutoMonitor.ConnectionEnded();
        ZELP_TRACE("disconnected (connection %u)", nConnection);
        NotifyListener(false);
    }
    DeviceEndCarrierWatch();
    return nullptr;
}

bool DoInit(ZELP_CONNECTION_CALLBACK callback)
{
    return g_ConnectionThread.Start(callback);
}

extern "C" bool ZELPInit(ZELP_CONNECTION_CALLBACK callback)
{
    g_nPortNumber = -1;
    return DoInit(callback);
}

extern "C" bool ZELPInitPort(int nPort, ZELP_CONNECTION_CALLBACK callback)
{
    g_nPortNumber = nPort;
    return DoInit(callback);
}

extern "C" int ZELPConnect(int nPort, unsigned int nTimeout)
{
    g_nPortNumber = nPort;
    g_hConnectedEvent.ResetEvent();
    if (!DoInit(ConnectedHandler))
    {
        return 0;
    }
    if (g_hConnectedEvent.WaitTimeout(nTimeout) == EVENT_WAIT_SIGNALLED)
    {
        return 1;
    }
    // As ZELPFree, but the search pass under way ends first, so that the
    // search status tells what it saw.
    g_ConnectionThread.Stop(false);
    return 0;
}

extern "C" void ZELPFree(void)
{
    g_ConnectionThread.Stop(true);
}

extern "C" int ZELPGetDeviceInformation(MODEL_INFORMATION* pModelInfo)
{
    CAutoAPILock lock;
    if (pModelInfo == nullptr)
    {
        return 0;
    }
    GetModelInfo(pModelInfo);
    return 1;
}

extern "C" const char* ZELPGetSerialNumber(void)
{
    static char ret[SERIAL_NUMBER_SIZE];
    CAutoAPILock lock;
    MODEL_INFORMATION info;
    GetModelInfo(&info);
    FormatSerialNumber(info, ret);
    return ret;
}

extern "C" int ZELPGetHWInformation(HW_INFORMATION* pHWInfo)
{
    CAutoAPILock lock;
    if (pHWInfo == nullptr)
    {
        return 0;
    }
    GetHWInfo(pHWInfo);
    return 1;
}

int DoUpdateSettingEx(int nParam1, int nParam2, int nParam3, int nParam4, int nParam5, int nParam6)
{
    unsigned char frame[8] = {0x00,
                              static_cast<unsigned char>(nParam1),
                              static_cast<unsigned char>(nParam2),
                              static_cast<unsigned char>(nParam3),
                              static_cast<unsigned char>(nParam4),
                              static_cast<unsigned char>(nParam5),
                              static_cast<unsigned char>(nParam6),
                              0x00};
    // A frame is a command without a reply.
    return SendCommand(frame, sizeof(frame), nullptr, 0, 0);
}

extern "C" int ZELPUpdateSetting(int nParam1, int nParam2, int nParam3, int nParam4)
{
    CAutoAPILock lock;
    return DoUpdateSettingEx(nParam1, nParam2, nParam3, nParam4, 0, 1);
}

extern "C" int ZELPUpdateSettingEx(int nParam1, int nParam2, int nParam3, int nParam4, int nParam5)
{
    CAutoAPILock lock;
    return DoUpdateSettingEx(nParam1, nParam2, nParam3, nParam4, nParam5, 1);
}

int ZELPSendCommand(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                    int nReplyLength)
{
    CAutoAPILock lock;
    return SendCommand(pCommand, nCommandLength, pReply, nReplyLength, COMMAND_REPLY_TIMEOUT);
}

int ZELPSendCommandEx(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                      int* pnReplyLength)
{
    CAutoAPILock lock;
    return SendCommandEx(pCommand, nCommandLength, pReply, pnReplyLength, COMMAND_REPLY_TIMEOUT);
}

// The command is only written, never changed.
extern "C" int ZELPSendRawCommand(const unsigned char* pCommand, int nCommandLength,
                                  unsigned char* pReply, int nReplyLength)
{
    CAutoAPILock lock;
    return SendCommand(const_cast<unsigned char*>(pCommand), nCommandLength, pReply, nReplyLength,
                       COMMAND_REPLY_TIMEOUT);
}

extern "C" int ZELPSendRawCommandEx(const unsigned char* pCommand, int nCommandLength,
                                    unsigned char* pReply, int* pnReplyLength)
{
    CAutoAPILock lock;
    return SendCommandEx(const_cast<unsigned char*>(pCommand), nCommandLength, pReply,
                         pnReplyLength, COMMAND_REPLY_TIMEOUT);
}

extern "C" int ZELPReadValue(int* pnField1, int* pnField2, int* pnField3, int* pnField4,
                             int* pnField5, double* pdValue)
{
    unsigned char request = READING_REQUEST;
    unsigned char reply[READING_REPLY_SIZE] = {};
    int nLength = READING_REPLY_SIZE;
    {
        CAutoAPILock lock;
        const uint64_t nStartUs = TraceStart();
        const int nResult =
            SendCommandExUntraced(&request, 1, reply, &nLength, COMMAND_REPLY_TIMEOUT);
        // The decision rests on the length and the bytes alone, not on the
        // result code: a short reply of 27 bytes or more is a valid reading,
        // and the trace says so.
        if (TraceEnabled())
        {
            const bool bReading = nLength >= READING_REPLY_MIN_SIZE && reply[0] == READING_REQUEST;
            TraceExchange("reading", &request, 1, reply,
                          nResult == COMMAND_TRANSFER_FAILED ? 0 : nLength,
                          bReading ? "0 (a reading)" : "2 (no reading)", nStartUs);
        }
    }
    if (nLength < READING_REPLY_MIN_SIZE || reply[0] != READING_REQUEST)
    {
        return COMMAND_SHORT_TRANSFER;
    }
    int* const pnFields[5] = {pnField1, pnField2, pnField3, pnField4, pnField5};
    for (int k = 0; k < 5; ++k)
    {
        if (pnFields[k] != nullptr)
        {
            *pnFields[k] = reply[k + 1];
        }
    }
    if (pdValue != nullptr)
    {
        const int nRaw = reply[25] * 256 + reply[26];
        const double dDivisor = (reply[1] == 3 || reply[1] == 4) ? 100.0 : 1000.0;
        *pdValue = nRaw / dDivisor;
    }
    return COMMAND_SUCCESS;
}

extern "C" int ZELPGetVersion(void)
{
    // Parsed once, on the first call.
    static const int s_nVersion = ConvertVersion(LIBRARY_VERSION);
    return s_nVersion;
}

extern "C" int ZELPGetSearchStatus(ZELP_SEARCH_STATUS* pStatus)
{
    if (pStatus == nullptr)
    {
        return 0;
    }
    GetSearchStatus(pStatus);
    return 1;
}

extern "C" int ZELPListPorts(ZELP_PORT_INFO* pPorts, int nMaxPorts, int nFlags)
{
    if (nMaxPorts < 0 || (pPorts == nullptr && nMaxPorts != 0))
    {
        return -1;
    }
    PrepareBackgroundCloses();
    return ListPorts(pPorts, nMaxPorts, (nFlags & ZELP_LIST_PROBE) != 0);
}

extern "C" int ZELPPortFromName(const char* szName)
{
    return PortFromName(szName);
}
