#include "main.h"
#include "Device.h"
#include "Monitor.h"
#include "Protocol.h"

// Static objects in their fixed order; see the priorities in main.h.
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

// Who owns the connection thread.  Start, stop and the thread's own decision
// to end are made under g_ThreadMutex, so concurrent ZELPInit, ZELPConnect
// and ZELPFree calls never create a second thread, never join a thread twice
// and never leave a thread running that was asked to stop.  A thread is
// always joined, never detached: whoever next starts or stops the library,
// or the unload, collects one that ended by itself.
enum ThreadState
{
    THREAD_NONE,    // no thread
    THREAD_RUNNING, // running, not claimed by a joiner
    THREAD_JOINING, // a caller is joining it
    THREAD_ENDED    // it ended by itself (stopped from its own callback)
};
pthread_mutex_t g_ThreadMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_ThreadJoined = PTHREAD_COND_INITIALIZER;
ThreadState g_nThreadState = THREAD_NONE;
pthread_t g_hThreadOwned = 0;

// True on the connection thread while it may still call the callback.
// Called with g_ThreadMutex held.
bool IsConnectionThread()
{
    return (g_nThreadState == THREAD_RUNNING || g_nThreadState == THREAD_JOINING) &&
           pthread_equal(g_hThreadOwned, pthread_self()) != 0;
}

// Joins the recorded thread; called with g_ThreadMutex held, in state
// THREAD_RUNNING or THREAD_ENDED, and not on that thread.  The mutex is
// released during the join so that the thread can finish its pass.
void JoinConnectionThread()
{
    const pthread_t hThread = g_hThreadOwned;
    g_nThreadState = THREAD_JOINING;
    pthread_mutex_unlock(&g_ThreadMutex);
    pthread_join(hThread, nullptr);
    pthread_mutex_lock(&g_ThreadMutex);
    g_nThreadState = THREAD_NONE;
    g_hThreadOwned = 0;
    pthread_cond_broadcast(&g_ThreadJoined);
}

// At the top of every pass: true when the thread is to end.
bool ConnectionThreadShouldEnd()
{
    pthread_mutex_lock(&g_ThreadMutex);
    const bool bEnd = g_bStopConnectDeviceThread != 0;
    if (bEnd)
    {
        if (g_nThreadState == THREAD_RUNNING)
        {
            g_nThreadState = THREAD_ENDED;
        }
        pthread_t hSelf = pthread_self();
        g_hConnectDeviceThread.compare_exchange_strong(hSelf, 0);
    }
    pthread_mutex_unlock(&g_ThreadMutex);
    return bEnd;
}

// Stops the connection thread as ZELPFree does; used at unload too.
void StopConnectionThread()
{
    pthread_mutex_lock(&g_ThreadMutex);
    if (!IsConnectionThread())
    {
        // Let a join under way finish first.  Raising the stop flag only
        // afterwards, with the mutex held until the join is claimed, keeps a
        // start request that completes meanwhile from clearing the flag of
        // the thread this call then joins.
        while (g_nThreadState == THREAD_JOINING)
        {
            pthread_cond_wait(&g_ThreadJoined, &g_ThreadMutex);
        }
    }
    g_bStopConnectDeviceThread = 1;
    ReconnectDevice();
    g_Callback = nullptr;
    if (IsConnectionThread())
    {
        // Called from the callback: the thread ends by itself once the
        // callback has returned.
        pthread_mutex_unlock(&g_ThreadMutex);
        return;
    }
    if (g_nThreadState == THREAD_RUNNING || g_nThreadState == THREAD_ENDED)
    {
        JoinConnectionThread();
    }
    pthread_mutex_unlock(&g_ThreadMutex);
}

// Stops a connection thread the application left running when the library
// is unloaded, before the events it uses are destroyed.  Nothing is reported
// into an application that is going away.
class CAutoConnectionShutdown
{
  public:
    ~CAutoConnectionShutdown()
    {
        g_Callback = nullptr;
        StopConnectionThread();
    }
};
CAutoConnectionShutdown g_AutoConnectionShutdown
    __attribute__((init_priority(ZELP_INIT_PRIORITY_SHUTDOWN)));
} // namespace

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
    g_hReconnectEvent.SetEvent();
}

void NotifyListener(bool bConnected)
{
    const ZELP_CONNECTION_CALLBACK callback = g_Callback;
    if (callback != nullptr)
    {
        callback(bConnected);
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
    while (!ConnectionThreadShouldEnd())
    {
        if (DeviceConnect(g_nPortNumber, 1) == 0)
        {
            usleep(SEARCH_PAUSE_US);
            continue;
        }
        NotifyListener(true);
        g_AutoMonitor.StartMonitor();
        g_hReconnectEvent.Wait();
        {
            // Zero-fill and close are one locked step: no device call sees a
            // cleared identity with the port still open, or uses a closed
            // descriptor.
            CAutoCriticalSection lock(g_APICriticalSection);
            memset(g_DeviceHWInfo, 0, sizeof(g_DeviceHWInfo));
            DeviceClose();
        }
        NotifyListener(false);
    }
    return nullptr;
}

bool DoInit(ZELP_CONNECTION_CALLBACK callback)
{
    pthread_mutex_lock(&g_ThreadMutex);
    if (g_nThreadState == THREAD_JOINING && IsConnectionThread())
    {
        // A start request from the callback while another caller stops the
        // library: the stop wins, or its join would never return.
        pthread_mutex_unlock(&g_ThreadMutex);
        return false;
    }
    while (g_nThreadState == THREAD_JOINING)
    {
        pthread_cond_wait(&g_ThreadJoined, &g_ThreadMutex);
    }
    if (g_nThreadState == THREAD_ENDED)
    {
        JoinConnectionThread();
    }
    g_hReconnectEvent.ResetEvent();
    g_bStopConnectDeviceThread = 0;
    g_Callback = callback;
    bool bRunning = g_nThreadState == THREAD_RUNNING;
    if (!bRunning)
    {
        pthread_t hThread;
        if (pthread_create(&hThread, nullptr, ConnectDeviceThread, nullptr) == 0)
        {
            g_hThreadOwned = hThread;
            g_nThreadState = THREAD_RUNNING;
            g_hConnectDeviceThread = hThread;
            bRunning = true;
        }
    }
    pthread_mutex_unlock(&g_ThreadMutex);
    return bRunning;
}

extern "C" bool ZELPInit(ZELP_CONNECTION_CALLBACK callback)
{
    g_nPortNumber = -1;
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
    ZELPFree();
    return 0;
}

extern "C" void ZELPFree(void)
{
    StopConnectionThread();
}

extern "C" int ZELPGetDeviceInformation(MODEL_INFORMATION* pModelInfo)
{
    CAutoCriticalSection lock(g_APICriticalSection);
    if (pModelInfo == nullptr)
    {
        return 0;
    }
    GetModelInfo(pModelInfo);
    return 1;
}

extern "C" const char* ZELPGetSerialNumber(void)
{
    static char ret[32];
    CAutoCriticalSection lock(g_APICriticalSection);
    MODEL_INFORMATION info;
    GetModelInfo(&info);
    // At most 20 characters on any target: the buffer always holds the text.
    snprintf(ret, sizeof(ret), "T%c%c%02d%02d-%02d%04d", info.chModel1, info.chModel2,
             info.chModel3, info.chModel4, info.nModel6, info.nModel5);
    return ret;
}

extern "C" int ZELPGetHWInformation(HW_INFORMATION* pHWInfo)
{
    CAutoCriticalSection lock(g_APICriticalSection);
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
    const int nWritten = WriteData(frame, sizeof(frame), COMMAND_WRITE_TIMEOUT);
    if (nWritten == static_cast<int>(sizeof(frame)))
    {
        return COMMAND_SUCCESS;
    }
    return nWritten == -1 ? COMMAND_TRANSFER_FAILED : COMMAND_SHORT_TRANSFER;
}

extern "C" int ZELPUpdateSetting(int nParam1, int nParam2, int nParam3, int nParam4)
{
    CAutoCriticalSection lock(g_APICriticalSection);
    return DoUpdateSettingEx(nParam1, nParam2, nParam3, nParam4, 0, 1);
}

extern "C" int ZELPUpdateSettingEx(int nParam1, int nParam2, int nParam3, int nParam4, int nParam5)
{
    CAutoCriticalSection lock(g_APICriticalSection);
    return DoUpdateSettingEx(nParam1, nParam2, nParam3, nParam4, nParam5, 1);
}

int ZELPSendCommand(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                    int nReplyLength)
{
    CAutoCriticalSection lock(g_APICriticalSection);
    return SendCommand(pCommand, nCommandLength, pReply, nReplyLength, COMMAND_REPLY_TIMEOUT);
}

int ZELPSendCommandEx(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                      int* pnReplyLength)
{
    CAutoCriticalSection lock(g_APICriticalSection);
    return SendCommandEx(pCommand, nCommandLength, pReply, pnReplyLength, COMMAND_REPLY_TIMEOUT);
}

extern "C" int ZELPReadValue(int* pnField1, int* pnField2, int* pnField3, int* pnField4,
                             int* pnField5, double* pdValue)
{
    unsigned char request = READING_REQUEST;
    unsigned char reply[READING_REPLY_SIZE] = {};
    int nLength = READING_REPLY_SIZE;
    // The decision rests on the length and the bytes alone, not on the
    // result code: a short reply of 27 bytes or more is a valid reading.
    ZELPSendCommandEx(&request, 1, reply, &nLength);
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
    return ConvertVersion(LIBRARY_VERSION);
}
