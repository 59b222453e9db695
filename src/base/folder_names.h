#pragma once

#include <string>
#include <vector>

#include "base/expected.h"

namespace tandrel::base {

// Every name in the open folder `folder` but "." and "..", read through a
// descriptor of its own, so `folder` keeps its offset and stays open; the
// errno of a failed read.
Expected<std::vector<std::string>, int> namesInFolder(int folder);

}  // namespace tandrel::base
