// Records that start with their size (ZELP_SEARCH_DETAILS, ZELP_PORT_DETAILS):
// a caller built against an older header knows fewer fields, and gets only
// those.
#pragma once

#include "stdafx.h"

#include <algorithm>
#include <initializer_list>

// The bytes of the library's record that fit a caller's record of nSize
// bytes: the largest of the record's version sizes (ascending, the last one
// the library's own) that nSize reaches, so that no field is cut short; 0
// when nSize is below the first.
inline size_t SizedRecordBytes(int nSize, std::initializer_list<size_t> versions)
{
    size_t nBytes = 0;
    for (const size_t nVersionSize : versions)
    {
        if (nSize >= 0 && static_cast<size_t>(nSize) >= nVersionSize)
        {
            nBytes = nVersionSize;
        }
    }
    return nBytes;
}

// Copies record to pDest as far as the caller's nSize goes (see
// SizedRecordBytes) and sets nSize to the bytes filled; false (nothing
// written) when the size is too small.
template <typename Record>
bool FillSizedRecord(Record* pDest, const Record& record, std::initializer_list<size_t> versions)
{
    const size_t nBytes = std::min(SizedRecordBytes(pDest->nSize, versions), sizeof(Record));
    if (nBytes == 0)
    {
        return false;
    }
    Record copy = record;
    copy.nSize = static_cast<int>(nBytes);
    memcpy(pDest, &copy, nBytes);
    return true;
}
