#include "songfolderscan.h"
