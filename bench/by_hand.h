// The hand-written port operations each library figure is compared with:
// the least the same work can cost on the same port.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace bench
{

// The same line set-up the library makes.
void ConfigureLineByHand(int fd);

// write, poll, read.
ssize_t ExchangeByHand(int fd, const unsigned char* cmd, std::size_t len, unsigned char* reply,
                       std::size_t size, int timeoutMs);

// Opens, configures and asks one node for its identity, as a scan would;
// returns the descriptor when the node answered with the signature.
int ProbeByHand(int node);
// ProbeByHand over every node the library scans, until one answers.
int ScanByHand();

// Median time of `count` listings of the nodes, as the presence monitor
// runs them, in microseconds.
double ListingMicros(int count);

} // namespace bench
