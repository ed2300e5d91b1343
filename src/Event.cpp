#include "Event.h"
#include "Utils.h"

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

// Waits with the mutex held until bState is true or the deadline passes.
// Returns 0 when the state is true, ETIMEDOUT otherwise.
int WaitStateUntil(pthread_mutex_t* pMutex, pthread_cond_t* pCond, const bool& bState,
                   unsigned int nTimeout)
{
    const timespec deadline = GetMonotonicDeadline(nTimeout);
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
