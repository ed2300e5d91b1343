#include "NodeWatch.h"
#include "NodePath.h"
#include "Utils.h"

#include <sys/inotify.h>

CNodeWatch g_NodeWatch __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));

void CNodeWatch::Begin()
{
    if (m_hInotify != -1)
    {
        NewNodeAppeared(DROP_EVENTS);
    }
}

bool CNodeWatch::Pause(unsigned int nTimeout, int nPort, int hWake)
{
    const uint64_t nDeadlineUs = GetMonotonicMicroseconds() + uint64_t{nTimeout} * 1000u;
    for (;;)
    {
        const uint64_t nNowUs = GetMonotonicMicroseconds();
        if (nNowUs >= nDeadlineUs)
        {
            return false;
        }
        // poll passes over a descriptor of -1: without a watch the pause is a
        // sleep that only hWake ends early.
        pollfd fds[2] = {{m_hInotify, POLLIN, 0}, {hWake, POLLIN, 0}};
        const uint64_t nLeftUs = nDeadlineUs - nNowUs;
        const timespec left = {static_cast<time_t>(nLeftUs / 1000000u),
                               static_cast<long>(nLeftUs % 1000000u) * 1000L};
        const int nReady = ppoll(fds, 2, &left, nullptr);
        if (nReady > 0 && fds[1].revents != 0)
        {
            return false;
        }
        if (nReady > 0 && NewNodeAppeared(nPort))
        {
            return true;
        }
        if (nReady < 0 && errno != EINTR)
        {
            SleepEx(static_cast<unsigned int>(nLeftUs / 1000u));
            return false;
        }
    }
}

void CNodeWatch::AfterForkInChild()
{
    Close();
    Open();
}

void CNodeWatch::Open()
{
    m_hInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_hInotify != -1 &&
        inotify_add_watch(m_hInotify, DEVICE_DIR, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) == -1)
    {
        Close();
    }
}

void CNodeWatch::Close()
{
    if (m_hInotify != -1)
    {
        close(m_hInotify);
        m_hInotify = -1;
    }
}

bool CNodeWatch::NewNodeAppeared(int nPort)
{
    alignas(inotify_event) char buffer[4096];
    bool bAppeared = false;
    ssize_t nRead;
    while ((nRead = read(m_hInotify, buffer, sizeof(buffer))) > 0)
    {
        for (ssize_t nOffset = 0; nOffset < nRead;)
        {
            const inotify_event* pEvent = reinterpret_cast<const inotify_event*>(buffer + nOffset);
            if (nPort != DROP_EVENTS && pEvent->len > 0 && IsNodeName(pEvent->name, nPort))
            {
                ZELP_TRACE("search: %s/%s appeared", DEVICE_DIR, pEvent->name);
                bAppeared = true;
            }
            nOffset += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
        }
    }
    return bAppeared;
}
