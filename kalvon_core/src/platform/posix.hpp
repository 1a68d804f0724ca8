// What the shared POSIX platform asks of the system-specific file.
#pragma once

namespace kalvon_core::platform {

// The program that opens an address in the default browser.
const char* browser_opener();

// Closes every descriptor from `first` on, below `most_descriptors` (the
// process's limit, read before a fork). Async-signal-safe: it runs between
// fork and exec.
void close_descriptors_from(int first, int most_descriptors);

}  // namespace kalvon_core::platform
