// The one JSON facility of the system, one file per concept: the value tree
// (json_value.h), the reader on Boost.JSON's grammar (json_reader.h), the
// binding with the matching rules every reader uses (json_binding.h) and the
// writer (json_writer.h). Include this for all of them.
#pragma once

#include "internal/json/json_binding.h"
#include "internal/json/json_reader.h"
#include "internal/json/json_value.h"
#include "internal/json/json_writer.h"
