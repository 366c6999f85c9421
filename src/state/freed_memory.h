#pragma once

namespace corvane {

// Hands the allocator's freed pages back to the system now, rather than after its decay time:
// for memory that the work coming next is unlikely to reuse.
void return_freed_memory();

}  // namespace corvane
