#pragma once
// A fixture for check-layers: the ground floor reaching up to the command line must be refused.
#include "cli/run.h"
