#include "service/startup.h"

namespace ondrix {

int entry(int, char**) { return 0; }

}  // namespace ondrix
