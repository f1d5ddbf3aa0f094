// MovoraSetup.exe as the test-key build makes it, with the deadline of
// "--check" cut from 30 s to 3 s, so that tests of a check whose server
// never answers end soon. Everything else is the real start-up.
#include "shell/check_mode.h"
#include "shell/startup.h"
#include "shell/system_library.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    RestrictDllSearchToSystemFolder();
    g_checkDeadlineMs = 3000;
    return RunSetup(instance);
}
