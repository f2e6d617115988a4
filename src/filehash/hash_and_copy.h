// Copy a file while hashing it, in one read pass.
#pragma once

#include <string>

#include "io/call_progress.h"

namespace orvane {

// Returns the source's canonical SHA-256; the destination is created or
// truncated and is never removed, even on failure.
std::string hash_and_copy(const std::string& src_text, const std::string& dest_text, const CallProgress& progress = {});

}  // namespace orvane
