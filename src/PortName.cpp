#include "PortName.h"
#include "NodePath.h"

#include <limits.h>

namespace
{
// As many links as the kernel follows in one lookup: a loop ends there.
const int MAX_LINK_STEPS = 40;

// The value of szText when it is a decimal number that fits an int, written
// without sign, leading zero or anything else; -1 otherwise.
int DecimalNumber(const char* szText)
{
    if (szText[0] < '0' || szText[0] > '9' || (szText[0] == '0' && szText[1] != '\0'))
    {
        return -1;
    }
    long long nValue = 0;
    for (const char* p = szText; *p != '\0'; ++p)
    {
        if (*p < '0' || *p > '9')
        {
            return -1;
        }
        nValue = nValue * 10 + (*p - '0');
        if (nValue > INT_MAX)
        {
            return -1;
        }
    }
    return static_cast<int>(nValue);
}

// n when szPath is <dir>/ttyACM<n> and <dir> is the device directory
// (resolved, so that "/dev/./ttyACM0" and "../../ttyACM0" from a folder of
// links in /dev count); -1 otherwise.  The node itself is not looked at: a
// virtual device's node is a link to a pty.
int NodeOfPath(const char* szPath)
{
    const char* szSlash = strrchr(szPath, '/');
    const char* szBase = szSlash + 1;
    const size_t nPrefix = strlen(NODE_PREFIX);
    if (strncmp(szBase, NODE_PREFIX, nPrefix) != 0)
    {
        return -1;
    }
    const int nNode = DecimalNumber(szBase + nPrefix);
    if (nNode < 0)
    {
        return -1;
    }
    const size_t nDir = szSlash == szPath ? 1 : static_cast<size_t>(szSlash - szPath);
    if (nDir == strlen(DEVICE_DIR) && strncmp(szPath, DEVICE_DIR, nDir) == 0)
    {
        return nNode;
    }
    char szDir[PATH_MAX];
    char szResolved[PATH_MAX];
    if (nDir >= sizeof(szDir))
    {
        return -1;
    }
    memcpy(szDir, szPath, nDir);
    szDir[nDir] = '\0';
    if (realpath(szDir, szResolved) == nullptr || strcmp(szResolved, DEVICE_DIR) != 0)
    {
        return -1;
    }
    return nNode;
}
} // namespace

int PortFromName(const char* szName)
{
    if (szName == nullptr)
    {
        return -2;
    }
    if (strcmp(szName, "-1") == 0 || strcmp(szName, "any") == 0)
    {
        return -1;
    }
    const int nNumber = DecimalNumber(szName);
    if (nNumber >= 0)
    {
        return nNumber;
    }
    // Other text without a slash is a mistyped number or word, never a file
    // in whatever the current directory happens to be.
    if (strchr(szName, '/') == nullptr)
    {
        return -2;
    }
    char szPath[PATH_MAX];
    if (snprintf(szPath, sizeof(szPath), "%s", szName) >= static_cast<int>(sizeof(szPath)))
    {
        return -2;
    }
    for (int nStep = 0;; ++nStep)
    {
        const int nNode = NodeOfPath(szPath);
        if (nNode >= 0)
        {
            return nNode;
        }
        char szTarget[PATH_MAX];
        const ssize_t nLength =
            nStep < MAX_LINK_STEPS ? readlink(szPath, szTarget, sizeof(szTarget) - 1) : -1;
        if (nLength < 0)
        {
            return -2; // no link: the chain ends outside the device nodes
        }
        szTarget[nLength] = '\0';
        // A relative target is relative to the link's own directory.
        const size_t nDir =
            szTarget[0] == '/' ? 0 : static_cast<size_t>(strrchr(szPath, '/') - szPath) + 1;
        if (nDir + static_cast<size_t>(nLength) >= sizeof(szPath))
        {
            return -2;
        }
        memcpy(szPath + nDir, szTarget, static_cast<size_t>(nLength) + 1);
    }
}
