// placeholder until the state file lands
#include "state_file.h"
