#include "SearchStatus.h"
#include "Utils.h"

#include <limits.h>

namespace
{
pthread_mutex_t g_SearchStatusMutex = PTHREAD_MUTEX_INITIALIZER;
ZELP_SEARCH_STATUS g_SearchStatus = {ZELP_SEARCH_NONE, -1, 0, 0, 0, 0, 0, 0, 0};
} // namespace

void CSearchPass::Add(int nPort, NodeOutcome outcome, int nError)
{
    switch (outcome)
    {
    case NODE_ABSENT:
        return;
    case NODE_DEVICE:
        m_nDevice = nPort;
        break;
    case NODE_NO_ACCESS:
        ++m_Status.nNoAccess;
        // A node the user may not open says most about a missing device.
        if (m_nNoAccess == -1 || (!IsPermission(m_nNoAccessError) && IsPermission(nError)))
        {
            m_nNoAccess = nPort;
            m_nNoAccessError = nError;
        }
        break;
    case NODE_BUSY:
        ++m_Status.nBusy;
        m_nBusy = m_nBusy == -1 ? nPort : m_nBusy;
        break;
    case NODE_CLOSING:
        // Counted among the nodes only: it is held by no other program.
        m_nClosing = m_nClosing == -1 ? nPort : m_nClosing;
        break;
    case NODE_SILENT:
        ++m_Status.nSilent;
        m_nNoAnswer = m_nNoAnswer == -1 ? nPort : m_nNoAnswer;
        break;
    case NODE_WRONG_ANSWER:
        ++m_Status.nWrongAnswer;
        m_nNoAnswer = m_nNoAnswer == -1 ? nPort : m_nNoAnswer;
        break;
    }
    ++m_Status.nNodes;
}

void CSearchPass::Publish()
{
    if (m_nDevice != -1)
    {
        Result(ZELP_SEARCH_FOUND, m_nDevice);
    }
    else if (m_nClosing != -1)
    {
        Result(ZELP_SEARCH_CLOSING, m_nClosing);
    }
    else if (m_nNoAccess != -1)
    {
        Result(ZELP_SEARCH_NO_ACCESS, m_nNoAccess);
        m_Status.nError = m_nNoAccessError;
    }
    else if (m_nBusy != -1)
    {
        Result(ZELP_SEARCH_BUSY, m_nBusy);
    }
    else if (m_nNoAnswer != -1)
    {
        Result(ZELP_SEARCH_NO_ANSWER, m_nNoAnswer);
    }
    else
    {
        Result(ZELP_SEARCH_NO_NODE, -1);
    }
    pthread_mutex_lock(&g_SearchStatusMutex);
    m_Status.nPasses = g_SearchStatus.nPasses == INT_MAX ? 1 : g_SearchStatus.nPasses + 1;
    g_SearchStatus = m_Status;
    pthread_mutex_unlock(&g_SearchStatusMutex);
    if (m_nDevice == -1)
    {
        ZELP_TRACE("search: no device (%d nodes: %d cannot be opened, %d busy, %d silent, "
                   "%d wrong answers)",
                   m_Status.nNodes, m_Status.nNoAccess, m_Status.nBusy, m_Status.nSilent,
                   m_Status.nWrongAnswer);
    }
}

void CSearchPass::Result(int nResult, int nPort)
{
    m_Status.nResult = nResult;
    m_Status.nPort = nPort;
}

void GetSearchStatus(ZELP_SEARCH_STATUS* pStatus)
{
    pthread_mutex_lock(&g_SearchStatusMutex);
    *pStatus = g_SearchStatus;
    pthread_mutex_unlock(&g_SearchStatusMutex);
}

void SearchStatusAfterForkInChild()
{
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    g_SearchStatusMutex = unlocked;
}
