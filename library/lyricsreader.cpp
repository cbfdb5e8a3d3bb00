#include "lyricsreader.h"
