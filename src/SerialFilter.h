// The serial number filter of ZELPSetSerialFilter: the one device a start
// call keeps.
#pragma once

#include "Protocol.h"

// The filter as one search pass sees it: copied once at its start, so that a
// filter set meanwhile takes effect at the next one.
class CSerialFilter
{
  public:
    bool IsSet() const { return m_szSerial[0] != '\0'; }
    // True when the device with serial number text szSerial may be kept: no
    // filter, or exactly the filter's text.
    bool Allows(const char* szSerial) const;
    // The text a device must give, "" when none is set.
    const char* Text() const { return m_szSerial; }

    // Takes szSerial as the filter; "" is the empty filter.  False, with the
    // filter left empty, for a text that no device can give on this platform
    // (see IsSerialNumberText).
    bool Parse(const char* szSerial);

  private:
    char m_szSerial[SERIAL_NUMBER_SIZE] = {};
};

// True when szText is a serial number text that FormatSerialNumber gives for
// some device's identity block on this platform: "TAV", the two model bytes
// of plain char, a hyphen, a byte and a 16-bit number, each as %02d or %04d
// writes it (no other leading zeros, a sign only where char is signed).
bool IsSerialNumberText(const char* szText);

// Replaces the filter; NULL or "" clears it.  False, with the filter left as
// it was, when no device can give szSerial.  Any thread (a mutex of its own).
bool SetSerialFilter(const char* szSerial);

// A copy of the filter now in force.  Any thread.
CSerialFilter CurrentSerialFilter();

// In a child of fork(): the filter's mutex may have been held by a parent's
// thread; the filter itself is kept.
void SerialFilterAfterForkInChild();
