// What a search pass saw, kept for ZELPGetSearchStatus.
#pragma once

#include "Candidate.h"

// Gathers the outcomes of one pass on the connection thread; Publish()
// makes them the status that ZELPGetSearchStatus gives.
class CSearchPass
{
  public:
    void Add(int nPort, NodeOutcome outcome, int nError);
    // The likeliest reason first: a node of this process still closing, a
    // node that could not be opened, a busy node, nodes that gave no or a
    // wrong answer, no node at all.
    void Publish();

  private:
    static bool IsPermission(int nError) { return nError == EACCES || nError == EPERM; }
    void Result(int nResult, int nPort);

    ZELP_SEARCH_STATUS m_Status = {ZELP_SEARCH_NONE, -1, 0, 0, 0, 0, 0, 0, 0};
    int m_nDevice = -1;
    int m_nNoAccess = -1;
    int m_nNoAccessError = 0;
    int m_nBusy = -1;
    int m_nClosing = -1;
    int m_nNoAnswer = -1;
};

// Copies what the last finished search pass saw.  Any thread.
void GetSearchStatus(ZELP_SEARCH_STATUS* pStatus);

// In a child of fork(): the status lock may have been held by a parent's thread.
void SearchStatusAfterForkInChild();
