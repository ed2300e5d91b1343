// Gathers the common platform includes; kept as a unit of its own so that the
// shared header is compiled once on its own and stays self-contained.
#include "stdafx.h"
