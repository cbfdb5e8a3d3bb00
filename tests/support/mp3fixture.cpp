#include "mp3fixture.h"
