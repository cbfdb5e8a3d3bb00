#include "stretchplayer.h"
