// zelp version: the versions of the tool and of the library it runs with.
#include "cli.h"

#include <zelp.h>

namespace zelpcli
{

namespace
{

// Prints two version numbers, each unpacked from one integer with a byte per part, highest byte
// first: 0x01020304 becomes 1.2.3.4.
std::string VersionText(unsigned version)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
                  (version >> 8) & 0xFF, version & 0xFF);
    return text;
}

int RunVersion(const Command&, const Options& options)
{
    // ZELP_VERSION is fixed when the tool is compiled, while ZELPGetVersion asks the library at
    // run time, so the two can differ.
    const std::string tool = VersionText(ZELP_VERSION);
    const std::string library = VersionText(static_cast<unsigned>(ZELPGetVersion()));
    if (options.json)
    {
        // The texts are just digits and dots, so they need no JSON escaping.
        std::printf("{\"zelp\":\"%s\",\"libzelp\":\"%s\"}\n", tool.c_str(), library.c_str());
    }
    else
    {
        std::printf("zelp %s\nlibzelp %s\n", tool.c_str(), library.c_str());
    }
    return kExitOk;
}

} // namespace

extern const Command kVersionCommand = {
    "version",
    "version [--json]",
    "print the versions of the tool and of the library",
    "Prints the version of this tool (the header it was built with) and of the\n"
    "library it runs with.  Needs no device.\n",
    kOptJson,
    0,
    0,
    false,
    RunVersion,
    nullptr,
};

} // namespace zelpcli
