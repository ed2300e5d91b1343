// What a search pass saw, kept for ZELPGetSearchStatus and
// ZELPGetSearchDetails.
#pragma once

#include "Candidate.h"

// The details before any pass: no result, no node, nothing counted.
ZELP_SEARCH_DETAILS EmptySearchDetails();

// Gathers the outcomes of one pass on the connection thread; Publish()
// makes them the status that ZELPGetSearchStatus gives.
class CSearchPass
{
  public:
    void Add(int nPort, const NodeReport& report);
    // The likeliest reason first: the node kept for its carrier's return
    // (the device is known to be there), a node of this process still closing, a
    // node that could not be opened, a busy node, devices with another
    // serial number than the filter's, nodes that gave no or a wrong answer,
    // nodes the USB filter kept the search off, no node at all.  Looks once over /proc for a
    // process that has a node open without a lock, where that can explain a node that gave no
    // answer or is in exclusive mode.
    void Publish();

  private:
    // Nodes of one pass whose opener is looked for.
    static const int MAX_OPENER_NODES = 128;

    static bool IsPermission(int nError) { return nError == EACCES || nError == EPERM; }
    void Result(int nResult, int nPort);
    void NameOpeners();

    ZELP_SEARCH_DETAILS m_Details = EmptySearchDetails();
    int m_nDevice = -1;
    int m_nNoAccess = -1;
    int m_nNoAccessError = 0;
    int m_nBusy = -1;
    NodeReport m_Busy = {};
    int m_nClosing = -1;
    int m_nNoAnswer = -1;
    int m_nFiltered = -1;
    int m_nOtherSerial = -1;
    int m_nNoCarrier = -1;
    // Nodes that opened and gave no answer as the device, with their inodes.
    int m_nOpenerNodes = 0;
    int m_OpenerPorts[MAX_OPENER_NODES] = {};
    NodeId m_OpenerNodes[MAX_OPENER_NODES] = {};
};

// Copies what the last finished search pass saw.  Any thread.
void GetSearchStatus(ZELP_SEARCH_STATUS* pStatus);
void GetSearchDetails(ZELP_SEARCH_DETAILS* pDetails);

// In a child of fork(): the status lock may have been held by a parent's thread.
void SearchStatusAfterForkInChild();
