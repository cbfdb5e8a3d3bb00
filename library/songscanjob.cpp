#include "songscanjob.h"
