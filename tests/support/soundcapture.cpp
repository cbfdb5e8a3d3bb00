#include "soundcapture.h"
