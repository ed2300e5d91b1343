#include "Event.h"

namespace
{
// Condition variables of events measure their deadlines on the monotonic
// clock, so a change of the wall clock neither shortens nor stretches a wait.
void InitEventObjects(pthread_mutex_t* pMutex, pthread_cond_t* pCond)
{
    pthread_mutex_init(pMutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(pCond, &attr);
    pthread_condattr_destroy(&attr);
}

// Absolute monotonic deadline nTimeout milliseconds from now.  The
// conversion is done in 64 bits, so every time-out waits its full length.
timespec MakeDeadline(unsigned int nTimeout)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nNanoseconds =
        static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(nTimeout % 1000) * 1000000u;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(nTimeout / 1000) +
                      static_cast<time_t>(nNanoseconds / 1000000000u);
    deadline.tv_nsec = static_cast<long>(nNanoseconds % 1000000000u);
    return deadline;
}

// Waits with the mutex held until bState is true or the deadline passes.
// Returns 0 when the state is true, ETIMEDOUT otherwise.
int WaitStateUntil(pthread_mutex_t* pMutex, pthread_cond_t* pCond, const bool& bState,
                   unsigned int nTimeout)
{
    const timespec deadline = MakeDeadline(nTimeout);
    while (!bState)
    {
        if (pthread_cond_timedwait(pCond, pMutex, &deadline) == ETIMEDOUT)
        {
            // A set that raced with the time-out still counts.
            return bState ? EVENT_WAIT_SIGNALLED : EVENT_WAIT_TIMEOUT;
        }
    }
    return EVENT_WAIT_SIGNALLED;
}
} // namespace

CAutoResetEvent::CAutoResetEvent(bool bInitialState) : m_bState(bInitialState)
{
    InitEventObjects(&m_Mutex, &m_Cond);
}

CAutoResetEvent::~CAutoResetEvent()
{
    pthread_mutex_destroy(&m_Mutex);
    pthread_cond_destroy(&m_Cond);
}

void CAutoResetEvent::SetEvent()
{
    pthread_mutex_lock(&m_Mutex);
    m_bState = true;
    pthread_mutex_unlock(&m_Mutex);
    pthread_cond_signal(&m_Cond);
}

void CAutoResetEvent::ResetEvent()
{
    pthread_mutex_lock(&m_Mutex);
    m_bState = false;
    pthread_mutex_unlock(&m_Mutex);
}

void CAutoResetEvent::Wait()
{
    pthread_mutex_lock(&m_Mutex);
    while (!m_bState)
    {
        pthread_cond_wait(&m_Cond, &m_Mutex);
    }
    m_bState = false;
    pthread_mutex_unlock(&m_Mutex);
}

int CAutoResetEvent::WaitTimeout(unsigned int nTimeout)
{
    pthread_mutex_lock(&m_Mutex);
    int nResult;
    if (nTimeout == 0)
    {
        nResult = m_bState ? EVENT_WAIT_SIGNALLED : EVENT_WAIT_TIMEOUT;
    }
    else
    {
        nResult = WaitStateUntil(&m_Mutex, &m_Cond, m_bState, nTimeout);
    }
    if (nResult == EVENT_WAIT_SIGNALLED || nTimeout == 0)
    {
        m_bState = false;
    }
    pthread_mutex_unlock(&m_Mutex);
    return nResult;
}

CManualResetEvent::CManualResetEvent(bool bInitialState) : m_bState(bInitialState)
{
    InitEventObjects(&m_Mutex, &m_Cond);
}

CManualResetEvent::~CManualResetEvent()
{
    pthread_mutex_destroy(&m_Mutex);
    pthread_cond_destroy(&m_Cond);
}

void CManualResetEvent::SetEvent()
{
    pthread_mutex_lock(&m_Mutex);
    m_bState = true;
    // Every blocked waiter is released: the event stays set for all of them.
    pthread_cond_broadcast(&m_Cond);
    pthread_mutex_unlock(&m_Mutex);
}

void CManualResetEvent::ResetEvent()
{
    pthread_mutex_lock(&m_Mutex);
    m_bState = false;
    pthread_mutex_unlock(&m_Mutex);
}

void CManualResetEvent::Wait()
{
    pthread_mutex_lock(&m_Mutex);
    while (!m_bState)
    {
        pthread_cond_wait(&m_Cond, &m_Mutex);
    }
    pthread_mutex_unlock(&m_Mutex);
}

int CManualResetEvent::WaitTimeout(unsigned int nTimeout)
{
    pthread_mutex_lock(&m_Mutex);
    int nResult;
    if (nTimeout == 0)
    {
        nResult = m_bState ? EVENT_WAIT_SIGNALLED : EVENT_WAIT_TIMEOUT;
    }
    else
    {
        nResult = WaitStateUntil(&m_Mutex, &m_Cond, m_bState, nTimeout);
    }
    pthread_mutex_unlock(&m_Mutex);
    return nResult;
}
