// connect_once PORT TIMEOUT_MS [read]: another process that wants the
// device.  Exits 0 when ZELPConnect(PORT, TIMEOUT_MS) connected (and, with
// "read", a reading came), 1 when not.
#include <zelp.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
    {
        return 2;
    }
    bool ok = ZELPConnect(std::atoi(argv[1]), static_cast<unsigned>(std::atol(argv[2]))) == 1;
    if (ok && argc == 4 && std::strcmp(argv[3], "read") == 0)
    {
        ok = ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
    }
    ZELPFree();
    return ok ? 0 : 1;
}
