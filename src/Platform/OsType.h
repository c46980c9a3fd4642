#pragma once

namespace Platform
{
    // The operating-system family as the rest of the system compares it. This build takes
    // the branches of family 0: nothing filters the command line, file names are as given.
    inline int GetOsType()
    {
        return 0;
    }
}
