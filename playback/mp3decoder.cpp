#include "mp3decoder.h"
