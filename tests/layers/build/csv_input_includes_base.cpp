// A fixture: compiled as the CSV layer, includes of its own layer and of the one below compile.
#include "base/console.h"
#include "csv_input/row.h"
