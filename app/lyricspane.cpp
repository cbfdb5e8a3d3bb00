#include "lyricspane.h"
