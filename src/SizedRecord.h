// Records that start with their size (ZELP_SEARCH_DETAILS, ZELP_PORT_DETAILS):
// a caller built against an older header knows fewer fields, and gets only
// those.
#pragma once

#include "stdafx.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

// The bytes of the library's record that fit a caller's record of nSize
// bytes: the largest of the record's version sizes (ascending, the last one
// the library's own) that nSize reaches, so that no field is cut short; 0
// when nSize is below the first.
inline size_t SizedRecordBytes(int nSize, std::initializer_list<size_t> versions)
{
    if (nSize < 0)
    {
        return 0;
    }
    const auto fits = std::find_if(std::rbegin(versions), std::rend(versions),
                                   [nSize](size_t nVersionSize)
                                   { return static_cast<size_t>(nSize) >= nVersionSize; });
    return fits == std::rend(versions) ? 0 : *fits;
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
