#include "SerialFilter.h"
#include "Utils.h"

#include <limits.h>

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
const NumberField kModelByte = {CHAR_MIN < 0 ? -128 : 0, CHAR_MIN < 0 ? 127 : 255, 2};
const NumberField kFields[] = {kModelByte, kModelByte, {0, 255, 2}, {0, 65535, 4}};
const int FIELD_COUNT = 4;
// The hyphen comes before this field.
const int HYPHEN_BEFORE = 2;
// "-128" and "65535" are the longest numbers.
const int MAX_NUMBER_LENGTH = 5;

// True when the nLength characters at p are a value of field as the
// formatting writes it: the same characters come back from printing it.
bool IsNumber(const char* p, int nLength, const NumberField& field)
{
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

// True when the text from p on holds fields nField to the last: each number
// may take from one to MAX_NUMBER_LENGTH characters, so every length is
// tried (four fields: a few hundred tries at most).
bool MatchFields(const char* p, int nField)
{
    if (nField == FIELD_COUNT)
    {
        return *p == '\0';
    }
    if (nField == HYPHEN_BEFORE)
    {
        if (*p != '-')
        {
            return false;
        }
        ++p;
    }
    const int nLeft = static_cast<int>(strnlen(p, MAX_NUMBER_LENGTH));
    for (int nLength = 1; nLength <= nLeft; ++nLength)
    {
        if (IsNumber(p, nLength, kFields[nField]) && MatchFields(p + nLength, nField + 1))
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
    return strnlen(szText, SERIAL_NUMBER_SIZE) < SERIAL_NUMBER_SIZE &&
           strncmp(szText, "TAV", 3) == 0 && MatchFields(szText + 3, 0);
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
