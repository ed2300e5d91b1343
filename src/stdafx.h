// Platform headers shared by every unit of the library.
#pragma once

#include <aio.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "zelp.h"

// Static objects are built in this order at load (init_priority), whatever
// the link order, and destroyed in reverse order at unload.
#define ZELP_INIT_PRIORITY_TRACE 1000
#define ZELP_INIT_PRIORITY_RECONNECT 1001
#define ZELP_INIT_PRIORITY_CONNECTED 1002
#define ZELP_INIT_PRIORITY_API_LOCK 1003
#define ZELP_INIT_PRIORITY_MONITOR 1004
#define ZELP_INIT_PRIORITY_SHUTDOWN 1005
