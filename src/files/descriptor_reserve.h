#pragma once

// A few descriptors the process keeps open on /dev/null, so that a request that runs out of
// descriptors can still remove what it made on the way out (a partial snapshot, a staging
// folder): running out releases them, and the next request that finds room takes them again.
namespace corvane {

// Opens what is missing of the reserve (at start and before each request; nothing to do
// when it is whole); what cannot be opened is tried again next time.
void keep_descriptor_reserve();
// Closes the reserve, for the clean-up of a request that ran out.
void release_descriptor_reserve();

}  // namespace corvane
