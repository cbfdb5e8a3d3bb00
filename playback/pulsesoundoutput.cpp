#include "pulsesoundoutput.h"
