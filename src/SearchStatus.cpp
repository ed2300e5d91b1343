/*
 * Turns the node reports of one search pass into a single published verdict. Add sorts each report
 * into counters and remembers a representative port per kind of outcome; Publish then picks one of
 * those ports by priority, adds what is known about a holder and replaces the shared record under
 * a mutex. The getters copy that record under the same mutex, so readers see a whole pass and not
 * one in progress. Add calls therefore come before the pass's Publish.
 */
#include "SearchStatus.h"
#include "NodePath.h"
#include "SizedRecord.h"
#include "Utils.h"

#include <limits.h>
#include <stddef.h>

#include <algorithm>
#include <iterator>

namespace
{
// Guards g_SearchDetails, which Publish replaces and the getters copy. It is held just for those
// copies, not during tracing or the look for openers.
pthread_mutex_t g_SearchStatusMutex = PTHREAD_MUTEX_INITIALIZER;
ZELP_SEARCH_DETAILS g_SearchDetails = EmptySearchDetails();
} // namespace

ZELP_SEARCH_DETAILS EmptySearchDetails()
{
    ZELP_SEARCH_DETAILS details;
    memset(&details, 0, sizeof(details));
    details.nSize = sizeof(details);
    details.Status.nResult = ZELP_SEARCH_NONE;
    details.Status.nPort = -1;
    // The memset left zeros here, which would read as port 0; -1 marks an unused entry, as it does
    // for Status.nPort.
    std::fill(std::begin(details.nOtherSerialPorts), std::end(details.nOtherSerialPorts), -1);
    return details;
}

// An absent node returns early and stays out of nNodes; the other outcomes reach the increment at
// the end. The device and no-carrier cases keep the last port reported, while the closing, busy,
// silent, filtered and other-serial cases keep the first.
void CSearchPass::Add(int nPort, const NodeReport& report)
{
    ZELP_SEARCH_STATUS& status = m_Details.Status;
    switch (report.outcome)
    {
    case NODE_ABSENT:
        return;
    case NODE_DEVICE:
        m_nDevice = nPort;
        break;
    case NODE_NO_ACCESS:
        ++status.nNoAccess;
        // A node the user may not open says most about a missing device.
        if (m_nNoAccess == -1 || (!IsPermission(m_nNoAccessError) && IsPermission(report.nError)))
        {
            m_nNoAccess = nPort;
            m_nNoAccessError = report.nError;
        }
        break;
    case NODE_BUSY:
        ++status.nBusy;
        if (m_nBusy == -1)
        {
            m_nBusy = nPort;
            m_Busy = report;
        }
        break;
    case NODE_NO_CARRIER:
        m_nNoCarrier = nPort;
        break;
    case NODE_CLOSING:
        // Not busy: it is held by no other program.
        ++m_Details.nClosing;
        m_nClosing = m_nClosing == -1 ? nPort : m_nClosing;
        break;
    case NODE_SILENT:
    case NODE_WRONG_ANSWER:
        ++(report.outcome == NODE_SILENT ? status.nSilent : status.nWrongAnswer);
        m_nNoAnswer = m_nNoAnswer == -1 ? nPort : m_nNoAnswer;
        // Port and inode share one index, which NameOpeners relies on. When the table is full,
        // further nodes are still counted above but their openers are not looked for.
        if (m_nOpenerNodes < MAX_OPENER_NODES && IsKnown(report.node))
        {
            m_OpenerPorts[m_nOpenerNodes] = nPort;
            m_OpenerNodes[m_nOpenerNodes++] = report.node;
        }
        break;
    case NODE_FILTERED:
        ++m_Details.nFiltered;
        m_nFiltered = m_nFiltered == -1 ? nPort : m_nFiltered;
        break;
    case NODE_OTHER_SERIAL:
        // The arrays take the first ZELP_SEARCH_SERIALS devices while the count goes on, so
        // nOtherSerial can exceed the number of filled entries. A reader must bound its loop by
        // both.
        if (m_Details.nOtherSerial < ZELP_SEARCH_SERIALS)
        {
            m_Details.nOtherSerialPorts[m_Details.nOtherSerial] = nPort;
            snprintf(m_Details.szOtherSerials[m_Details.nOtherSerial],
                     sizeof(m_Details.szOtherSerials[0]), "%s", report.szSerial);
        }
        ++m_Details.nOtherSerial;
        m_nOtherSerial = m_nOtherSerial == -1 ? nPort : m_nOtherSerial;
        break;
    }
    ++status.nNodes;
}

// Exactly one branch sets the result, so the order of the tests is the priority: a pass with one
// busy and three silent nodes reports busy, and the silent ones show only in the counters. The
// look for openers happens in the branches, before the lock is taken, so status readers do not
// wait for it.
void CSearchPass::Publish()
{
    ZELP_SEARCH_STATUS& status = m_Details.Status;
    if (m_nDevice != -1)
    {
        Result(ZELP_SEARCH_FOUND, m_nDevice);
    }
    else if (m_nNoCarrier != -1)
    {
        Result(ZELP_SEARCH_NO_CARRIER, m_nNoCarrier);
    }
    else if (m_nClosing != -1)
    {
        Result(ZELP_SEARCH_CLOSING, m_nClosing);
    }
    else if (m_nNoAccess != -1)
    {
        Result(ZELP_SEARCH_NO_ACCESS, m_nNoAccess);
        status.nError = m_nNoAccessError;
    }
    else if (m_nBusy != -1)
    {
        Result(ZELP_SEARCH_BUSY, m_nBusy);
        m_Details.nHolderKind = m_Busy.holder.nKind;
        m_Details.nHolderPid = m_Busy.holder.nPid;
        // For an exclusive holder the report's pid has just been copied; the opener lookup gets
        // the same field to fill in.
        if (m_Busy.holder.nKind == ZELP_HOLDER_EXCLUSIVE && IsKnown(m_Busy.node))
        {
            FindOpeners(&m_Busy.node, &m_Details.nHolderPid, 1);
        }
    }
    else if (m_nOtherSerial != -1)
    {
        Result(ZELP_SEARCH_OTHER_SERIAL, m_nOtherSerial);
    }
    else if (m_nNoAnswer != -1)
    {
        Result(ZELP_SEARCH_NO_ANSWER, m_nNoAnswer);
        NameOpeners();
    }
    else if (m_nFiltered != -1)
    {
        Result(ZELP_SEARCH_FILTERED, m_nFiltered);
    }
    else
    {
        Result(ZELP_SEARCH_NO_NODE, -1);
    }
    pthread_mutex_lock(&g_SearchStatusMutex);
    // The previous count must be read under the same lock that stores the new record. After
    // INT_MAX it restarts at 1, because 0 is the value of the empty record before any pass.
    status.nPasses =
        g_SearchDetails.Status.nPasses == INT_MAX ? 1 : g_SearchDetails.Status.nPasses + 1;
    g_SearchDetails = m_Details;
    pthread_mutex_unlock(&g_SearchStatusMutex);
    if (m_nDevice == -1)
    {
        ZELP_TRACE("search: no device (%d nodes: %d cannot be opened, %d busy, %d silent, "
                   "%d wrong answers, %d filtered, %d with another serial number)",
                   status.nNodes, status.nNoAccess, status.nBusy, status.nSilent,
                   status.nWrongAnswer, m_Details.nFiltered, m_Details.nOtherSerial);
    }
    if (m_Details.nHolderKind != ZELP_HOLDER_NONE)
    {
        char szPath[32];
        FormatNodePath(status.nPort, szPath, sizeof(szPath));
        ZELP_TRACE("search: %s is held through %s by pid %d (0: unknown)", szPath,
                   HolderText(m_Details.nHolderKind), m_Details.nHolderPid);
    }
}

// The first node that gave no answer while another process had it open
// without a lock becomes the node the status is about.
void CSearchPass::NameOpeners()
{
    // pids[i] belongs to m_OpenerNodes[i] and m_OpenerPorts[i], and 0 means no opener was found.
    // The result stays ZELP_SEARCH_NO_ANSWER; only the port and holder change. If no opener turns
    // up, the port Publish chose remains.
    int pids[MAX_OPENER_NODES];
    FindOpeners(m_OpenerNodes, pids, m_nOpenerNodes);
    for (int i = 0; i < m_nOpenerNodes; ++i)
    {
        if (pids[i] != 0)
        {
            m_Details.Status.nPort = m_OpenerPorts[i];
            m_Details.nHolderKind = ZELP_HOLDER_OPEN;
            m_Details.nHolderPid = pids[i];
            return;
        }
    }
}

void CSearchPass::Result(int nResult, int nPort)
{
    m_Details.Status.nResult = nResult;
    m_Details.Status.nPort = nPort;
}

void GetSearchStatus(ZELP_SEARCH_STATUS* pStatus)
{
    pthread_mutex_lock(&g_SearchStatusMutex);
    *pStatus = g_SearchDetails.Status;
    pthread_mutex_unlock(&g_SearchStatusMutex);
}

void GetSearchDetails(ZELP_SEARCH_DETAILS* pDetails)
{
    pthread_mutex_lock(&g_SearchStatusMutex);
    *pDetails = g_SearchDetails;
    pthread_mutex_unlock(&g_SearchStatusMutex);
}

void SearchStatusAfterForkInChild()
{
    // The thread that held the mutex does not exist in the child, so unlocking could never come
    // from it; the mutex is overwritten with a fresh one instead. The last record is kept.
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    g_SearchStatusMutex = unlocked;
}

// Callers built with the first version pass this size, so fields up to nClosing must not move or
// grow. New fields go after them, with a further size constant.
static_assert(offsetof(ZELP_SEARCH_DETAILS, nClosing) + sizeof(int) == ZELP_SEARCH_DETAILS_SIZE_1,
              "the first version of the record keeps its size");
static_assert(sizeof(ZELP_SEARCH_DETAILS) == ZELP_SEARCH_DETAILS_SIZE_2,
              "the second version ends the record");

extern "C" int ZELPGetSearchDetails(ZELP_SEARCH_DETAILS* pDetails)
{
    if (pDetails == nullptr)
    {
        return 0;
    }
    // The caller's nSize is an input and must be set before the call. Working from a local copy
    // keeps the lock from being held while the caller's memory is written. An nSize between the
    // two versions receives just the first version's bytes.
    ZELP_SEARCH_DETAILS details;
    GetSearchDetails(&details);
    return FillSizedRecord(pDetails, details,
                           {ZELP_SEARCH_DETAILS_SIZE_1, ZELP_SEARCH_DETAILS_SIZE_2})
               ? 1
               : 0;
}
