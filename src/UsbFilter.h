// The USB id filter of ZELPSetUsbFilter: the nodes a search or a listing's
// probe may open.
#pragma once

#include "stdafx.h"

// The filter as one search pass or one listing sees it: copied once at its
// start, so that a filter set meanwhile takes effect at the next one.
class CUsbFilter
{
  public:
    // At most this many pairs: the filter is copied without allocating.
    static const int MAX_IDS = 64;

    bool IsSet() const { return m_nIds > 0; }
    // True when the node may be opened: no filter, or its sysfs USB ids are
    // listed (a node without ids, such as a pty, never is).
    bool AllowsNode(int nPort) const;
    bool Allows(int nVendorId, int nProductId) const;

    // Parses "vvvv:pppp[,vvvv:pppp...]" (4 hex digits each, any case, no
    // spaces, at most MAX_IDS pairs); "" is the empty filter.  False when
    // malformed.
    bool Parse(const char* szIds);

  private:
    uint32_t m_Ids[MAX_IDS] = {}; // vendor << 16 | product
    int m_nIds = 0;
};

// Replaces the filter; NULL or "" clears it.  False, with the filter left as
// it was, when szIds is malformed.  Any thread (a mutex of its own).
bool SetUsbFilter(const char* szIds);

// A copy of the filter now in force.  Any thread.
CUsbFilter CurrentUsbFilter();

// In a child of fork(): the filter's mutex may have been held by a parent's
// thread; the filter itself is kept.
void UsbFilterAfterForkInChild();
