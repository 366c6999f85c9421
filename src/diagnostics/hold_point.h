#pragma once

// Named points inside the windows that a crash must not spoil (a snapshot before it is
// renamed into place, an import before it commits). When CORVANE_HOLD_AT names the point,
// the process logs "holding at {point}" and waits there for ever, so that a test can kill
// it inside the window, or, when CORVANE_HOLD_RELEASE names a file, until that file exists
// ("released at {point}"), so that a test can act inside the window and let it go on;
// otherwise a point costs one comparison.
#include <string_view>

namespace corvane {

void hold_point(std::string_view point);

}  // namespace corvane
