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
} // namespace

// The node's device is the USB interface, its parent the USB device with ids
// and strings.
void DescribeUsbDevice(int nPort, ZELP_PORT_INFO* pInfo)
{
    char szLink[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/sys/class/tty/%s%d/device/..", NODE_PREFIX, nPort);
    char szDir[PATH_MAX];
    if (realpath(szLink, szDir) == nullptr)
    {
        return;
    }
    char szValue[64];
    if (ReadAttribute(szDir, "idVendor", szValue, sizeof(szValue)))
    {
        pInfo->nVendorId = static_cast<int>(strtol(szValue, nullptr, 16));
    }
    if (ReadAttribute(szDir, "idProduct", szValue, sizeof(szValue)))
    {
        pInfo->nProductId = static_cast<int>(strtol(szValue, nullptr, 16));
    }
    ReadAttribute(szDir, "manufacturer", pInfo->szManufacturer, sizeof(pInfo->szManufacturer));
    ReadAttribute(szDir, "product", pInfo->szProduct, sizeof(pInfo->szProduct));
    ReadAttribute(szDir, "serial", pInfo->szUsbSerial, sizeof(pInfo->szUsbSerial));
}
