/*
 * Builds and recognises device node names from the same prefix.
 */
#include "NodePath.h"

void FormatNodePath(int nPort, char* szPath, size_t nSize)
{
    snprintf(szPath, nSize, "%s/%s%d", DEVICE_DIR, NODE_PREFIX, nPort);
}

bool IsNodeName(const char* szName, int nPort)
{
    const size_t nPrefix = strlen(NODE_PREFIX);
    if (strncmp(szName, NODE_PREFIX, nPrefix) != 0)
    {
        return false;
    }
    const char* szNumber = szName + nPrefix;
    if (nPort != -1)
    {
        // Compared as text, so only the plain decimal form matches: for port 5, "05" and "5x" are
        // both refused.
        char szWanted[16];
        snprintf(szWanted, sizeof(szWanted), "%d", nPort);
        return strcmp(szNumber, szWanted) == 0;
    }
    return szNumber[0] >= '0' && szNumber[0] <= '9';
}
