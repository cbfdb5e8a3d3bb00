#include "playerstate.h"
