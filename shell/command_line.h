// The command line: mode options and the feed URL.
#pragma once

// Splits commandLine with CommandLineToArgvW and applies the options to
// g_app, skipping the program path. Options match whole arguments without
// regard to case: "--update", "--uninstall" and "--check" set their mode
// flags; "--feed"
// takes the next argument unchanged as feedUrl (the last one wins; a trailing
// "--feed" is ignored). Anything else is ignored. When the line cannot be
// split, nothing changes.
void ApplyCommandLine(const wchar_t* commandLine);

// What follows the program path in commandLine, as Windows splits off its
// first argument: after the closing quote when the line starts with one, else
// after the first space or tab; empty when nothing follows. Handed on
// unchanged, the rest of the line gives another program the same arguments.
const wchar_t* ArgumentsAfterProgram(const wchar_t* commandLine);
