// A fixture: compiled as the base layer, an include of a higher layer must not compile.
#include "upload/upload_run.h"
