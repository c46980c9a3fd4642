#pragma once

// The console of developer runs. On Linux a console is a terminal: the process has one when
// one of its standard streams is a terminal; attaching takes the parent's terminal.

#include <cstdint>
#include <string>

namespace Platform
{
    // Gives the process a console when it has none: the terminal of its parent process,
    // when the parent writes to one. Nothing happens when no terminal can be found.
    void EnsureConsole();
    // Detaches the standard streams from the console (they go to /dev/null).
    void ReleaseConsole();
    // Whether the process currently has a console that this module manages or found.
    bool HasConsole();

    // A key waiting on the console, or -1 at once when there is none.
    std::int32_t PollKey();

    // Never blocks: the text goes to the standard error stream and the debug log.
    // Returns the button an unattended box reports, 1 (OK).
    std::int32_t ShowMessageBox(const std::string& text, const std::string& caption);
}
