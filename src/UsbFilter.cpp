/*
 * Restricts which ports may be opened to those whose USB ids are on a list. Text from the
 * environment or the exported setter is parsed into a local filter, and only a complete success
 * replaces the shared one under its mutex. Users take a copy and ask it about nodes without
 * further locking.
 */
#include "UsbFilter.h"
#include "UsbInfo.h"
#include "Utils.h"

#include <algorithm>

namespace
{
// Guards g_UsbFilter.  A leaf lock.
pthread_mutex_t g_UsbFilterMutex = PTHREAD_MUTEX_INITIALIZER;
// Its members have constant initializers, so it is ready before the environment constructor below
// stores into it and is not reset afterwards.
CUsbFilter g_UsbFilter;

int HexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
    {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f')
    {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F')
    {
        return ch - 'A' + 10;
    }
    return -1;
}

// Four hex digits at p into *pnValue; false when they are not there.
bool ParseId(const char* p, uint32_t* pnValue)
{
    // Stops at the first character that is no hex digit, the terminating zero included, so a short
    // text is not read past its end. "1a2B" gives 0x1A2B.
    uint32_t nValue = 0;
    for (int i = 0; i < 4; ++i)
    {
        const int nDigit = HexDigit(p[i]);
        if (nDigit < 0)
        {
            return false;
        }
        nValue = nValue << 4 | static_cast<uint32_t>(nDigit);
    }
    *pnValue = nValue;
    return true;
}

// ZELP_USB_IDS sets the filter at load, before any library thread runs.
struct CUsbFilterFromEnvironment
{
    CUsbFilterFromEnvironment()
    {
        const char* szIds = getenv("ZELP_USB_IDS"); // NOLINT(concurrency-mt-unsafe)
        if (szIds != nullptr && !SetUsbFilter(szIds))
        {
            ZELP_TRACE("ZELP_USB_IDS=\"%.64s\" is not a list of vvvv:pppp pairs: ignored", szIds);
        }
    }
};
CUsbFilterFromEnvironment g_UsbFilterFromEnvironment
    __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));
} // namespace

bool CUsbFilter::AllowsNode(int nPort) const
{
    if (!IsSet())
    {
        return true;
    }
    int nVendorId = -1;
    int nProductId = -1;
    return ReadUsbIds(nPort, &nVendorId, &nProductId) && Allows(nVendorId, nProductId);
}

bool CUsbFilter::Allows(int nVendorId, int nProductId) const
{
    if (!IsSet())
    {
        return true;
    }
    // Without the range check, -1 would turn into set bits and a product above 0xFFFF would spill
    // into the vendor half.
    if (nVendorId < 0 || nVendorId > 0xFFFF || nProductId < 0 || nProductId > 0xFFFF)
    {
        return false;
    }
    const uint32_t nId = static_cast<uint32_t>(nVendorId) << 16 | static_cast<uint32_t>(nProductId);
    return std::find(m_Ids, m_Ids + m_nIds, nId) != m_Ids + m_nIds;
}

bool CUsbFilter::Parse(const char* szIds)
{
    m_nIds = 0;
    const char* p = szIds;
    while (*p != '\0')
    {
        uint32_t nVendorId = 0;
        uint32_t nProductId = 0;
        // The order matters: p[4] is read only after four digits, and p + 5 only after the colon.
        // A pair beyond MAX_IDS fails the whole list.
        if (m_nIds == MAX_IDS || !ParseId(p, &nVendorId) || p[4] != ':' ||
            !ParseId(p + 5, &nProductId))
        {
            return false;
        }
        m_Ids[m_nIds++] = nVendorId << 16 | nProductId;
        // Four digits, a colon and four digits make 9 characters.
        p += 9;
        if (*p == ',')
        {
            ++p;
            // A comma must be followed by another pair.
            if (*p == '\0')
            {
                return false;
            }
        }
        else if (*p != '\0')
        {
            return false;
        }
    }
    return true;
}

bool SetUsbFilter(const char* szIds)
{
    // A failed Parse may leave earlier pairs in its object, so it works on this local one and the
    // filter in force stays untouched.
    CUsbFilter filter;
    if (szIds != nullptr && !filter.Parse(szIds))
    {
        return false;
    }
    pthread_mutex_lock(&g_UsbFilterMutex);
    g_UsbFilter = filter;
    pthread_mutex_unlock(&g_UsbFilterMutex);
    ZELP_TRACE("USB filter: %.600s", szIds == nullptr || szIds[0] == '\0' ? "cleared" : szIds);
    return true;
}

CUsbFilter CurrentUsbFilter()
{
    pthread_mutex_lock(&g_UsbFilterMutex);
    const CUsbFilter filter = g_UsbFilter;
    pthread_mutex_unlock(&g_UsbFilterMutex);
    return filter;
}

void UsbFilterAfterForkInChild()
{
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    g_UsbFilterMutex = unlocked;
}

extern "C" bool ZELPSetUsbFilter(const char* szIds)
{
    return SetUsbFilter(szIds);
}
