// Canonical whole-file SHA-256: the object id of a whole file.
#pragma once

#include <string>

namespace orvane {

std::string hash_file(const std::string& path_text);

}  // namespace orvane
