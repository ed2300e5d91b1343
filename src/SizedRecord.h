// Records that start with their size (ZELP_SEARCH_DETAILS, ZELP_PORT_DETAILS):
// a caller built against an older header knows fewer fields, and gets only
// those.
#pragma once

#include "stdafx.h"

#include <algorithm>

// The bytes of the library's record that fit a caller's record of nSize
// bytes; 0 when nSize is below nFirstSize (the record's first version).
inline size_t SizedRecordBytes(int nSize, size_t nRecordSize, size_t nFirstSize)
{
    return nSize < 0 || static_cast<size_t>(nSize) < nFirstSize
               ? 0
               : std::min(static_cast<size_t>(nSize), nRecordSize);
}

// Copies record to pDest as far as the caller's nSize goes and sets nSize to
// the bytes filled; false (nothing written) when the size is too small.
template <typename Record>
bool FillSizedRecord(Record* pDest, const Record& record, size_t nFirstSize)
{
    const size_t nBytes = SizedRecordBytes(pDest->nSize, sizeof(Record), nFirstSize);
    if (nBytes == 0)
    {
        return false;
    }
    Record copy = record;
    copy.nSize = static_cast<int>(nBytes);
    memcpy(pDest, &copy, nBytes);
    return true;
}
