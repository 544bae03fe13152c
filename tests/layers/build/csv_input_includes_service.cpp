// A fixture: compiled as the CSV layer, an include of its sibling, the service client, must not
// compile.
#include "service/answer.h"
