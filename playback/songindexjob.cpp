#include "songindexjob.h"
