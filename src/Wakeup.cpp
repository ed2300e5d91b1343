#include "Wakeup.h"

#include <sys/eventfd.h>

// Built before the connection thread can start and destroyed after the
// unload has stopped it (see the priorities in stdafx.h).
CEventDescriptor g_WakeSignal __attribute__((init_priority(ZELP_INIT_PRIORITY_RECONNECT)));
CSearchCut g_SearchCut __attribute__((init_priority(ZELP_INIT_PRIORITY_RECONNECT)));

CEventDescriptor::CEventDescriptor() : m_hEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CEventDescriptor::~CEventDescriptor()
{
    if (m_hEvent != -1)
    {
        close(m_hEvent);
    }
}

void CEventDescriptor::Signal() const
{
    const uint64_t nOne = 1;
    if (m_hEvent != -1 && write(m_hEvent, &nOne, sizeof(nOne)) == -1)
    {
        // A full counter is readable already.
    }
}

void CEventDescriptor::Drain() const
{
    uint64_t nCount;
    if (m_hEvent != -1 && read(m_hEvent, &nCount, sizeof(nCount)) == -1)
    {
        // Nothing pending.
    }
}

void CEventDescriptor::AfterForkInChild()
{
    if (m_hEvent != -1)
    {
        close(m_hEvent);
    }
    m_hEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void CSearchCut::Raise()
{
    m_bRaised = true;
    m_Event.Signal();
}

void CSearchCut::Clear()
{
    m_bRaised = false;
    m_Event.Drain();
}

void CSearchCut::AfterForkInChild()
{
    m_Event.AfterForkInChild();
    m_bRaised = false;
}
