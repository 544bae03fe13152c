#pragma once
// A fixture: the CSV reader reaching into the service client, its sibling, must be caught.
#include "service/morv_server.h"
