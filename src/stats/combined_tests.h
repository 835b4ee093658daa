// Forwarding header for src/pipeline until it includes burden.h, skato.h and acat.h itself.
#include "stats/burden.h"
#include "stats/skato.h"
#include "stats/acat.h"
