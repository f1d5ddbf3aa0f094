// The release that stands installed, as the app and the update ask about it.
#pragma once

#include <string>

// The Uninstall entry's "DisplayVersion" when "app\Movora.exe" is there too;
// empty when either is missing (nothing usable is installed). Reads only:
// creates neither the install root nor the entry. Never throws but for want
// of memory.
std::wstring ReadInstalledRelease();
