// Auto-reset and manual-reset events.
#pragma once

#include "stdafx.h"

// Result of a timed wait: 0 when the event was set, ETIMEDOUT (110) when the
// time ran out.
enum
{
    EVENT_WAIT_SIGNALLED = 0,
    EVENT_WAIT_TIMEOUT = ETIMEDOUT
};

// Common interface of the two event kinds.  There is no virtual destructor:
// events are always destroyed through their own class.
class CEvent
{
  public:
    CEvent() {}
    virtual void SetEvent() = 0;
    virtual void ResetEvent() = 0;
    virtual void Wait() = 0;
    // 0 only tests (and, for an auto-reset event, consumes) the state.
    virtual int WaitTimeout(unsigned int nTimeout) = 0;
};

// Cleared when it releases a waiter: each set releases exactly one wait.
class CAutoResetEvent : public CEvent
{
  public:
    explicit CAutoResetEvent(bool bInitialState);
    ~CAutoResetEvent();
    void SetEvent() override;
    void ResetEvent() override;
    void Wait() override;
    int WaitTimeout(unsigned int nTimeout) override;

  private:
    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Cond;
    bool m_bState;
};

// Stays set until reset.
class CManualResetEvent : public CEvent
{
  public:
    explicit CManualResetEvent(bool bInitialState);
    ~CManualResetEvent();
    void SetEvent() override;
    void ResetEvent() override;
    void Wait() override;
    int WaitTimeout(unsigned int nTimeout) override;

  private:
    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Cond;
    bool m_bState;
};
