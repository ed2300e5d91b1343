#include "UsbInfo.h"
#include "NodePath.h"

#include <limits.h>

namespace
{
// Reads the first line of a sysfs attribute; false when there is none.
bool ReadAttribute(const char* szDir, const char* szName, char* szValue, size_t nSize)
{
    char szPath[PATH_MAX];
    snprintf(szPath, sizeof(szPath), "%s/%s", szDir, szName);
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
    {
        return false;
    }
    const ssize_t nRead = read(fd, szValue, nSize - 1);
    close(fd);
    if (nRead <= 0)
    {
        return false;
    }
    szValue[nRead] = '\0';
    szValue[strcspn(szValue, "\n")] = '\0';
    return true;
}

// The sysfs folder of node nPort's USB device into szDir; false when none.
bool FindUsbDeviceDir(int nPort, char* szDir)
{
    char szLink[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/sys/class/tty/%s%d/device/..", NODE_PREFIX, nPort);
    return realpath(szLink, szDir) != nullptr;
}

// A 4-digit hex id attribute; false when there is none.
bool ReadId(const char* szDir, const char* szName, int* pnId)
{
    char szValue[64];
    char* szEnd = nullptr;
    if (!ReadAttribute(szDir, szName, szValue, sizeof(szValue)))
    {
        return false;
    }
    const long nId = strtol(szValue, &szEnd, 16);
    if (szEnd == szValue || nId < 0 || nId > 0xFFFF)
    {
        return false;
    }
    *pnId = static_cast<int>(nId);
    return true;
}
} // namespace

// The node's device is the USB interface, its parent the USB device with ids
// and strings.
void DescribeUsbDevice(int nPort, ZELP_PORT_INFO* pInfo)
{
    char szDir[PATH_MAX];
    if (!FindUsbDeviceDir(nPort, szDir))
    {
        return;
    }
    ReadId(szDir, "idVendor", &pInfo->nVendorId);
    ReadId(szDir, "idProduct", &pInfo->nProductId);
    ReadAttribute(szDir, "manufacturer", pInfo->szManufacturer, sizeof(pInfo->szManufacturer));
    ReadAttribute(szDir, "product", pInfo->szProduct, sizeof(pInfo->szProduct));
    ReadAttribute(szDir, "serial", pInfo->szUsbSerial, sizeof(pInfo->szUsbSerial));
}

bool ReadUsbIds(int nPort, int* pnVendorId, int* pnProductId)
{
    char szDir[PATH_MAX];
    return FindUsbDeviceDir(nPort, szDir) && ReadId(szDir, "idVendor", pnVendorId) &&
           ReadId(szDir, "idProduct", pnProductId);
}
