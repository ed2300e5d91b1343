#include "Utils.h"
#include "Event.h"

#include <limits.h>
#include <stdarg.h>
#include <sys/stat.h>

#include <algorithm>

void SleepEx(unsigned int nTimeout)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(nTimeout / 1000);
    ts.tv_nsec = static_cast<long>(nTimeout % 1000) * 1000000L;
    // nanosleep leaves the time still to sleep in ts when a signal cuts it short.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
    {
    }
}

int CreateTimerSetHandler(int signo, void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(signo, &action, nullptr);
}

timer_t CreateTimer(int signo, int nPeriod)
{
    // Only periods that fit the nanosecond field are served; 0 gives a
    // disarmed timer.
    if (nPeriod < 0 || nPeriod > 999)
    {
        errno = EINVAL;
        return reinterpret_cast<timer_t>(0);
    }

    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signo;

    timer_t id;
    if (timer_create(CLOCK_REALTIME, &event, &id) == -1)
    {
        return reinterpret_cast<timer_t>(0);
    }
    // The first identifier a process gets can be 0, which callers read as
    // failure: keep that one aside (it is never used) and take the next.
    if (id == reinterpret_cast<timer_t>(0))
    {
        timer_t next;
        const int nResult = timer_create(CLOCK_REALTIME, &event, &next);
        if (nResult == -1)
        {
            const int nError = errno;
            timer_delete(id);
            errno = nError;
            return reinterpret_cast<timer_t>(0);
        }
        id = next;
    }

    struct itimerspec spec;
    memset(&spec, 0, sizeof(spec));
    spec.it_value.tv_nsec = static_cast<long>(nPeriod) * 1000000L;
    spec.it_interval = spec.it_value;
    if (timer_settime(id, 0, &spec, nullptr) == -1)
    {
        const int nError = errno;
        timer_delete(id);
        errno = nError;
        return reinterpret_cast<timer_t>(0);
    }
    return id;
}

int WaitForMultipleObjects(unsigned int nCount, CEvent** pEvents, int bWaitAll,
                           unsigned int nTimeout)
{
    if (bWaitAll != 0 || nTimeout != 0xFFFFFFFFu || nCount == 0 || pEvents == nullptr)
    {
        return EVENT_WAIT_TIMEOUT;
    }
    for (;;)
    {
        for (unsigned int i = 0; i < nCount; ++i)
        {
            if (pEvents[i]->WaitTimeout(0) == EVENT_WAIT_SIGNALLED)
            {
                return static_cast<int>(i);
            }
        }
        usleep(0);
    }
}

namespace
{
bool IsSpace(char ch)
{
    return isspace(static_cast<unsigned char>(ch)) != 0;
}
} // namespace

void StringTrimRight(char* szText)
{
    char* pRunStart = nullptr;
    for (char* p = szText; *p != '\0'; ++p)
    {
        if (IsSpace(*p))
        {
            if (pRunStart == nullptr)
            {
                pRunStart = p;
            }
        }
        else
        {
            pRunStart = nullptr;
        }
    }
    if (pRunStart != nullptr)
    {
        *pRunStart = '\0';
    }
}

void StringTrimLeft(char* szText)
{
    char* p = szText;
    while (IsSpace(*p))
    {
        ++p;
    }
    memmove(szText, p, strlen(p) + 1);
}

void StringTrim(char* szText)
{
    StringTrimRight(szText);
    StringTrimLeft(szText);
}

bool ReadFileBinaryData(const char* szPath, unsigned char** ppData, unsigned int* pnSize)
{
    FILE* pFile = fopen(szPath, "rb");
    if (pFile == nullptr)
    {
        return false;
    }
    // The length must come from a seekable file below 4 GiB.
    off_t nLength = -1;
    if (fseeko(pFile, 0, SEEK_END) == 0)
    {
        nLength = ftello(pFile);
    }
    if (nLength < 0 || static_cast<uint64_t>(nLength) > UINT_MAX || fseeko(pFile, 0, SEEK_SET) != 0)
    {
        fclose(pFile);
        *ppData = nullptr;
        return false;
    }
    const unsigned int nSize = static_cast<unsigned int>(nLength);
    *pnSize = nSize;
    // malloc(0) may give null; an empty file still gets a buffer to free.
    unsigned char* pData = static_cast<unsigned char*>(malloc(nSize != 0 ? nSize : 1));
    *ppData = pData;
    if (pData == nullptr)
    {
        fclose(pFile);
        return false;
    }
    const bool bComplete = nSize == 0 || fread(pData, nSize, 1, pFile) == 1;
    fclose(pFile);
    if (!bComplete)
    {
        free(pData);
        *ppData = nullptr;
        return false;
    }
    return true;
}

bool WriteFileBinaryData(const char* szPath, unsigned char* pData, unsigned int nSize)
{
    FILE* pFile = fopen(szPath, "wb");
    if (pFile == nullptr)
    {
        return false;
    }
    bool bComplete = nSize == 0 || fwrite(pData, nSize, 1, pFile) == 1;
    // Buffered bytes reach the file only at the close: its failure counts.
    if (fclose(pFile) != 0)
    {
        bComplete = false;
    }
    return bComplete;
}

int ToInt16(int nValue)
{
    if (nValue > 0x7FFF)
    {
        return nValue - 0x10000;
    }
    return nValue;
}

bool ReadTextLine(unsigned char*& pCursor, unsigned char* pEnd, char* szLine, size_t nLineSize)
{
    if (nLineSize == 0)
    {
        return false;
    }
    memset(szLine, 0, nLineSize);
    while (pCursor < pEnd)
    {
        size_t nStored = 0;
        bool bHasContent = false;
        while (pCursor < pEnd && *pCursor != '\r' && *pCursor != '\n')
        {
            const char ch = static_cast<char>(*pCursor);
            if (!IsSpace(ch))
            {
                bHasContent = true;
            }
            if (nStored < nLineSize - 1)
            {
                szLine[nStored++] = ch;
            }
            ++pCursor;
        }
        if (bHasContent)
        {
            szLine[nStored] = '\0';
            StringTrimRight(szLine);
            return true;
        }
        // A blank line: start storing again, and step over its line end.
        memset(szLine, 0, nLineSize);
        if (pCursor < pEnd)
        {
            ++pCursor;
        }
    }
    return false;
}

uint64_t GetMonotonicMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

timespec GetMonotonicDeadline(unsigned int nTimeout)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 64-bit arithmetic: every time-out waits its full length.
    const uint64_t nNanoseconds =
        static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(nTimeout % 1000) * 1000000u;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(nTimeout / 1000) +
                      static_cast<time_t>(nNanoseconds / 1000000000u);
    deadline.tv_nsec = static_cast<long>(nNanoseconds % 1000000000u);
    return deadline;
}

namespace
{
bool TraceRequested()
{
    // Read once at load, before the library starts any thread.
    const char* szValue = getenv("ZELP_DEBUG"); // NOLINT(concurrency-mt-unsafe)
    return szValue != nullptr && szValue[0] != '\0' && strcmp(szValue, "0") != 0;
}

const uint64_t g_nTraceStartUs = GetMonotonicMicroseconds();

// Where the trace goes: a close-on-exec duplicate of the standard error the
// process had at load, made only when the trace is on (so that it never
// holds a pipe open otherwise).  A descriptor 2 closed later, and a port
// opened as descriptor 2 after it, never receive a line; a later dup2 onto 2
// is not followed.  Without a descriptor 2 at load the trace stays off.
// Closed at unload, after everything else of the library has stopped.
class CTraceDescriptor
{
  public:
    CTraceDescriptor()
        : m_hTrace(TraceRequested() ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : -1)
    {
    }
    ~CTraceDescriptor()
    {
        if (m_hTrace != -1)
        {
            g_bTrace = false;
            close(m_hTrace);
        }
    }
    CTraceDescriptor(const CTraceDescriptor&) = delete;
    CTraceDescriptor& operator=(const CTraceDescriptor&) = delete;

    int fd() const { return m_hTrace; }

  private:
    int m_hTrace;
};

CTraceDescriptor g_TraceDescriptor __attribute__((init_priority(ZELP_INIT_PRIORITY_TRACE)));
} // namespace

// Read once at load, before any library thread runs.
std::atomic<bool> g_bTrace
    __attribute__((init_priority(ZELP_INIT_PRIORITY_TRACE))){g_TraceDescriptor.fd() != -1};

namespace
{
void WriteTraceLine(const char* szFormat, va_list args)
{
    const int nSavedErrno = errno;
    char szLine[1024];
    const uint64_t nElapsedUs = GetMonotonicMicroseconds() - g_nTraceStartUs;
    int nLength = snprintf(
        szLine, sizeof(szLine),
        "[%4llu.%06llu] [%5ld] zelp: ", static_cast<unsigned long long>(nElapsedUs / 1000000u),
        static_cast<unsigned long long>(nElapsedUs % 1000000u), static_cast<long>(gettid()));
    // The analyzer loses track of the va_start in TraceLine (a va_list is an
    // array on x86-64).
    const int nText = vsnprintf( // NOLINT(clang-analyzer-valist.Uninitialized)
        szLine + nLength, sizeof(szLine) - static_cast<size_t>(nLength) - 1, szFormat, args);
    nLength = nText < 0 ? nLength : std::min(nLength + nText, static_cast<int>(sizeof(szLine)) - 2);
    szLine[nLength++] = '\n';
    // One write per line: lines of several threads never mix.
    const ssize_t nIgnored = write(g_TraceDescriptor.fd(), szLine, static_cast<size_t>(nLength));
    (void)nIgnored;
    errno = nSavedErrno;
}
} // namespace

// printf-style, so that the compiler checks every trace point's arguments.
void TraceLine(const char* szFormat, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, szFormat);
    WriteTraceLine(szFormat, args);
    va_end(args);
}

void FormatHex(const unsigned char* pData, int nSize, char* szText, size_t nTextSize)
{
    static const char kDigits[] = "0123456789ABCDEF";
    if (nTextSize == 0)
    {
        return;
    }
    szText[0] = '\0';
    if (nSize <= 0 || pData == nullptr)
    {
        snprintf(szText, nTextSize, "-");
        return;
    }
    // Room for the cut marker: "... (2147483647 bytes)".
    const size_t nReserve = 24;
    size_t nUsed = 0;
    int i = 0;
    for (; i < nSize && nUsed + 3 + nReserve < nTextSize; ++i)
    {
        if (i > 0)
        {
            szText[nUsed++] = ' ';
        }
        szText[nUsed++] = kDigits[pData[i] >> 4];
        szText[nUsed++] = kDigits[pData[i] & 0x0F];
    }
    szText[nUsed] = '\0';
    if (i < nSize)
    {
        snprintf(szText + nUsed, nTextSize - nUsed, " ... (%d bytes)", nSize);
    }
}
