// A fixture: compiled as the base layer, an include of its own layer compiles.
#include "base/console.h"
