// Canonical whole-file SHA-256: the object id of a whole file.
#pragma once

#include <string>

#include "io/call_progress.h"

namespace orvane {

std::string hash_file(const std::string& path_text, const CallProgress& progress = {});

}  // namespace orvane
