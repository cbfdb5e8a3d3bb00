#include "lyricstext.h"
