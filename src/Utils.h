// Sleeping, timers, the polling multi-event wait, and text and file helpers.
#pragma once

#include "stdafx.h"

class CEvent;

// Sleeps nTimeout milliseconds; signals do not cut the sleep short.
void SleepEx(unsigned int nTimeout);

// Installs a three-argument (SA_SIGINFO) handler for signo.  0 or -1.
int CreateTimerSetHandler(int signo, void (*handler)(int, siginfo_t*, void*));

// Starts a periodic timer that raises signo every nPeriod ms (1 to 999); 0
// creates a disarmed timer.  Returns the timer, or 0 (timer_t)0 on failure.
timer_t CreateTimer(int signo, int nPeriod);

// Polls the events in index order until one is set and returns its index.
// Only waitAll == 0 with timeout == 0xFFFFFFFF is supported; anything else
// returns ETIMEDOUT (110) at once.
int WaitForMultipleObjects(unsigned int nCount, CEvent** pEvents, int bWaitAll,
                           unsigned int nTimeout);

void StringTrimRight(char* szText);
void StringTrimLeft(char* szText);
void StringTrim(char* szText);

// Reads a whole regular file into a malloc'ed buffer that the caller frees.
bool ReadFileBinaryData(const char* szPath, unsigned char** ppData, unsigned int* pnSize);
// Creates or empties szPath and writes nSize bytes to it.
bool WriteFileBinaryData(const char* szPath, unsigned char* pData, unsigned int nSize);

// Reads a 16-bit two's-complement pattern held in an int.
int ToInt16(int nValue);

// Takes the next line with content from [cursor, end) into szLine.
bool ReadTextLine(unsigned char*& pCursor, unsigned char* pEnd, char* szLine, size_t nLineSize);

// Monotonic clock in microseconds, for time-out accounting.
uint64_t GetMonotonicMicroseconds();

// Absolute CLOCK_MONOTONIC deadline nTimeout milliseconds from now.
timespec GetMonotonicDeadline(unsigned int nTimeout);

// The trace: with ZELP_DEBUG set (to anything but "" or "0") when the
// library is loaded, one line per event goes to standard error.  Off, a
// trace point costs one relaxed load.
extern std::atomic<bool> g_bTrace;
inline bool TraceEnabled()
{
    return g_bTrace.load(std::memory_order_relaxed);
}
// Writes "[seconds since load] [thread] zelp: <text>" as one write(2).
void TraceLine(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
#define ZELP_TRACE(...)                                                                            \
    do                                                                                             \
    {                                                                                              \
        if (TraceEnabled())                                                                        \
        {                                                                                          \
            TraceLine(__VA_ARGS__);                                                                \
        }                                                                                          \
    } while (0)

// Hex text of bytes ("12 55 AA") into szText; a long run is cut and ends in
// "... (N bytes)".  An empty run gives "-".
void FormatHex(const unsigned char* pData, int nSize, char* szText, size_t nTextSize);
