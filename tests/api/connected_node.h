// The node of this process's own connection, for tests and the programs they
// run.
#pragma once

#include <zelp.h>

namespace e2e
{

// From the listing that opens nothing; -1 when there is no connection.
inline int ConnectedNode()
{
    ZELP_PORT_INFO ports[128];
    const int count = ZELPListPorts(ports, 128, 0);
    for (int i = 0; i < count && i < 128; ++i)
    {
        if (ports[i].nState == ZELP_PORT_CONNECTED)
        {
            return ports[i].nPort;
        }
    }
    return -1;
}

} // namespace e2e
