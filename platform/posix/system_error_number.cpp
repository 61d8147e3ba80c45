#include "platform/system_error.h"

namespace platform {

// Messages show errno itself: it is this system's error number.
int systemErrorNumber(int code) { return code; }

} // namespace platform
