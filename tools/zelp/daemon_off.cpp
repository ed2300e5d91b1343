// The zelpd client of a zelp built without nlohmann-json: --daemon says so.
#include "cli.h"

namespace zelpcli
{

namespace
{

int Unavailable()
{
    Error("this zelp was built without nlohmann-json (Debian: nlohmann-json3-dev): --daemon is "
          "not available");
    return kExitSystem;
}

} // namespace

int DaemonInfo(const Options&)
{
    return Unavailable();
}

int DaemonRead(const Options&)
{
    return Unavailable();
}

int DaemonSet(const Options&, const int*, std::size_t)
{
    return Unavailable();
}

int DaemonRaw(const Options&, const std::vector<unsigned char>&)
{
    return Unavailable();
}

int DaemonEvents(const Options&)
{
    return Unavailable();
}

} // namespace zelpcli
