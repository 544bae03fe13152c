#pragma once
// The in-process sandbox service; being written.
