// The local time zone, for times shown to the user.
#pragma once

#include "internal/base/timestamp.h"

namespace vault {

// The same instant as t, shown in the offset the local time zone has at
// that instant; t as it is when the system cannot say.
Time InLocalZone(const Time& t);

}  // namespace vault
