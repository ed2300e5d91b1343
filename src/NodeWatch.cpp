/*
 * Turns inotify events on the device folder into an early end of a pause. Begin empties the queue,
 * and what arrives afterwards stays queued until Pause reads it, so a node that appears before the
 * pause starts still ends it at once. A new node name counts if it fits the requested port, an
 * attribute change only for nodes noted through RetryOnAttributeChange.
 */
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

void CNodeWatch::RetryOnAttributeChange(int nPort)
{
    if (nPort >= 0 && nPort < RETRY_NODES)
    {
        m_Retries.set(static_cast<size_t>(nPort));
    }
    else
    {
        // A single slot: a later port outside the set's range replaces the earlier one.
        m_nOtherRetry = nPort;
    }
}

bool CNodeWatch::Pause(unsigned int nTimeout, int nPort, int hWake)
{
    // Fixed once, so events that do not count and interrupted waits use up the time instead of
    // restarting it.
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
        // 1500000 us left become 1 s and 500000000 ns.
        const timespec left = {static_cast<time_t>(nLeftUs / 1000000u),
                               static_cast<long>(nLeftUs % 1000000u) * 1000L};
        const int nReady = ppoll(fds, 2, &left, nullptr);
        // Tested first, so a wake wins over node events that are ready as well.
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
    // An inherited inotify descriptor shares its queue with the parent, and reading it would take
    // the parent's events.
    ForgetRetries();
    Close();
    Open();
}

void CNodeWatch::Open()
{
    m_hInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_hInotify != -1 &&
        inotify_add_watch(m_hInotify, DEVICE_DIR,
                          IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) == -1)
    {
        // Without its watch the queue would stay silent; -1 marks that there is none.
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
    // Reads on after a match until the queue is empty, so one burst does not end several pauses.
    while ((nRead = read(m_hInotify, buffer, sizeof(buffer))) > 0)
    {
        for (ssize_t nOffset = 0; nOffset < nRead;)
        {
            const inotify_event* pEvent = reinterpret_cast<const inotify_event*>(buffer + nOffset);
            if (nPort != DROP_EVENTS && CallsForPass(*pEvent, nPort))
            {
                bAppeared = true;
            }
            nOffset += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
        }
    }
    return bAppeared;
}

bool CNodeWatch::CallsForPass(const inotify_event& event, int nPort) const
{
    // Comes before the name test, because an overflow event carries no name.
    if ((event.mask & IN_Q_OVERFLOW) != 0)
    {
        ZELP_TRACE("search: the watch on %s lost events: a full pass now", DEVICE_DIR);
        return true;
    }
    if (event.len == 0)
    {
        return false;
    }
    if ((event.mask & IN_ATTRIB) != 0)
    {
        if (!IsRetried(event.name))
        {
            return false;
        }
        ZELP_TRACE("search: %s/%s changed its attributes", DEVICE_DIR, event.name);
        return true;
    }
    if (!IsNodeName(event.name, nPort))
    {
        return false;
    }
    ZELP_TRACE("search: %s/%s appeared", DEVICE_DIR, event.name);
    return true;
}

bool CNodeWatch::IsRetried(const char* szName) const
{
    // Names that are no node name (ttyACMx) are not asked about.
    if (!IsNodeName(szName, -1))
    {
        return false;
    }
    const long nPort = strtol(szName + strlen(NODE_PREFIX), nullptr, 10);
    if (nPort >= 0 && nPort < RETRY_NODES)
    {
        // The number alone is not enough: "ttyACM05" also parses to 5 but is not the node of port
        // 5.
        return m_Retries.test(static_cast<size_t>(nPort)) &&
               IsNodeName(szName, static_cast<int>(nPort));
    }
    return m_nOtherRetry != NO_RETRY && IsNodeName(szName, m_nOtherRetry);
}
