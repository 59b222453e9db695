#pragma once

#include <filesystem>

namespace tandrel::bench {

// Prints what one 4 MiB upload chunk costs in each step it goes through, on
// one core each: the companion's side first (what an upload's file queue and
// receive path run), then the device's. Every step runs once untimed before
// its repeats, so none pays for memory the machine maps in for the first
// time; the file writes still meet fresh page-cache pages (a new region per
// repeat), as an upload does. Beside each step, the minor page faults per
// call: a step that takes fresh memory for megabytes on every call (the
// envelope write's Base64 text and its dumped text, thousands of faults)
// pays for the pages again each time, while the reading side decodes into
// pooled buffers.
void printChunkStageCosts(const std::filesystem::path& scratchFolder);

}  // namespace tandrel::bench
