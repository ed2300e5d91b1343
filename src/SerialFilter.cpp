#include "SerialFilter.h"
#include "Utils.h"

#include <limits>

namespace
{
// Guards g_SerialFilter.  A leaf lock.
pthread_mutex_t g_SerialFilterMutex = PTHREAD_MUTEX_INITIALIZER;
CSerialFilter g_SerialFilter;

// One number of the text: the values it takes and the width it is printed
// with.
struct NumberField
{
    int nLow;
    int nHigh;
    int nWidth;
};

// The model bytes are plain char: signed on some targets, unsigned on others.
constexpr bool kSignedChar = std::numeric_limits<char>::is_signed;
const NumberField kModelByte = {kSignedChar ? -128 : 0, kSignedChar ? 127 : 255, 2};
const NumberField kByte = {0, 255, 2};
const NumberField kWord = {0, 65535, 4};
// "-128" and "65535" are the longest numbers.
const int MAX_NUMBER_LENGTH = 5;

// True when the nLength characters at p are a value of field as the
// formatting writes it: the same characters come back from printing it.
bool IsNumber(const char* p, int nLength, const NumberField& field)
{
    if (nLength < 1 || nLength > MAX_NUMBER_LENGTH)
    {
        return false;
    }
    char szNumber[MAX_NUMBER_LENGTH + 1];
    memcpy(szNumber, p, static_cast<size_t>(nLength));
    szNumber[nLength] = '\0';
    const bool bNegative = szNumber[0] == '-';
    if (szNumber[bNegative ? 1 : 0] == '\0')
    {
        return false;
    }
    int nValue = 0;
    for (const char* q = szNumber + (bNegative ? 1 : 0); *q != '\0'; ++q)
    {
        if (*q < '0' || *q > '9')
        {
            return false;
        }
        nValue = nValue * 10 + (*q - '0');
    }
    nValue = bNegative ? -nValue : nValue;
    if (nValue < field.nLow || nValue > field.nHigh)
    {
        return false;
    }
    char szPrinted[16];
    snprintf(szPrinted, sizeof(szPrinted), "%0*d", field.nWidth, nValue);
    return strcmp(szPrinted, szNumber) == 0;
}

// True when the nLength characters at p are two numbers written one after
// the other, the first of `first`, the second of `second`: the numbers have
// no separator, so every place between them is tried.
bool IsNumberPair(const char* p, int nLength, const NumberField& first, const NumberField& second)
{
    for (int nFirst = 1; nFirst < nLength; ++nFirst)
    {
        if (IsNumber(p, nFirst, first) && IsNumber(p + nFirst, nLength - nFirst, second))
        {
            return true;
        }
    }
    return false;
}

// ZELP_SERIAL sets the filter at load, before any library thread runs.
struct CSerialFilterFromEnvironment
{
    CSerialFilterFromEnvironment()
    {
        const char* szSerial = getenv("ZELP_SERIAL"); // NOLINT(concurrency-mt-unsafe)
        if (szSerial != nullptr && !SetSerialFilter(szSerial))
        {
            ZELP_TRACE("ZELP_SERIAL=\"%.64s\" is not a serial number a device gives here: ignored",
                       szSerial);
        }
    }
};
CSerialFilterFromEnvironment g_SerialFilterFromEnvironment
    __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));
} // namespace

bool IsSerialNumberText(const char* szText)
{
    if (strnlen(szText, SERIAL_NUMBER_SIZE) == SERIAL_NUMBER_SIZE || strncmp(szText, "TAV", 3) != 0)
    {
        return false;
    }
    // The numbers after the hyphen are never negative: the hyphen is the
    // last one, and those before it are signs of the model bytes.
    const char* szModel = szText + 3;
    const char* pHyphen = strrchr(szModel, '-');
    if (pHyphen == nullptr)
    {
        return false;
    }
    const int nModelLength = static_cast<int>(pHyphen - szModel);
    const int nRestLength = static_cast<int>(strlen(pHyphen + 1));
    return IsNumberPair(szModel, nModelLength, kModelByte, kModelByte) &&
           IsNumberPair(pHyphen + 1, nRestLength, kByte, kWord);
}

bool CSerialFilter::Allows(const char* szSerial) const
{
    return !IsSet() || strcmp(szSerial, m_szSerial) == 0;
}

bool CSerialFilter::Parse(const char* szSerial)
{
    m_szSerial[0] = '\0';
    if (szSerial[0] == '\0')
    {
        return true;
    }
    if (!IsSerialNumberText(szSerial))
    {
        return false;
    }
    snprintf(m_szSerial, sizeof(m_szSerial), "%s", szSerial);
    return true;
}

bool SetSerialFilter(const char* szSerial)
{
    CSerialFilter filter;
    if (szSerial != nullptr && !filter.Parse(szSerial))
    {
        return false;
    }
    pthread_mutex_lock(&g_SerialFilterMutex);
    g_SerialFilter = filter;
    pthread_mutex_unlock(&g_SerialFilterMutex);
    ZELP_TRACE("serial filter: %s", filter.IsSet() ? filter.Text() : "cleared");
    return true;
}

CSerialFilter CurrentSerialFilter()
{
    pthread_mutex_lock(&g_SerialFilterMutex);
    const CSerialFilter filter = g_SerialFilter;
    pthread_mutex_unlock(&g_SerialFilterMutex);
    return filter;
}

void SerialFilterAfterForkInChild()
{
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    g_SerialFilterMutex = unlocked;
}

extern "C" bool ZELPSetSerialFilter(const char* szSerial)
{
    return SetSerialFilter(szSerial);
}
