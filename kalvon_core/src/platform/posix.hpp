// What the shared POSIX platform asks of the system-specific file.
#pragma once

namespace kalvon_core::platform {

// The program that opens an address in the default browser.
const char* browser_opener();

}  // namespace kalvon_core::platform
