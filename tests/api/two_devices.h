// Two of our devices, for the tests of selection by serial number: A with
// the emulator's default identity block, B with one of its own, their
// serial number texts, and whether a device got anything but the identity
// request.
#pragma once

#include <zelpvdev/device.h>

namespace e2e
{

constexpr const char* kSerialA = "TAV0517-220042";
constexpr const char* kSerialB = "TAV0102-030004";

// The identity block whose serial number text is "TAV" m3 m4 "-" m6 m5, each
// as %02d or %04d prints it.
inline zelpvdev::Bytes IdentityWith(int m3, int m4, int m6, int m5)
{
    zelpvdev::Bytes block = zelpvdev::defaultIdentityBlock();
    block[8] = static_cast<std::uint8_t>(m3);
    block[9] = static_cast<std::uint8_t>(m4);
    block[10] = static_cast<std::uint8_t>(m6);
    block[11] = static_cast<std::uint8_t>(m5 >> 8);
    block[12] = static_cast<std::uint8_t>(m5 & 0xFF);
    return block;
}

inline zelpvdev::Bytes IdentityA()
{
    return zelpvdev::defaultIdentityBlock();
}

inline zelpvdev::Bytes IdentityB()
{
    return IdentityWith(1, 2, 3, 4);
}

// True when every request the device received was the identity request.
inline bool OnlyIdentityRequests(const zelpvdev::Device& device)
{
    for (const zelpvdev::Bytes& request : device.requests())
    {
        if (request != zelpvdev::identityRequest())
        {
            return false;
        }
    }
    return true;
}

} // namespace e2e
