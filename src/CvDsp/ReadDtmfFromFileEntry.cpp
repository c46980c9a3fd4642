// "ReadDtmfFromFile <file>": prints the special-grid DTMF keys found in a WAV file.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "CvDsp/ReadDtmfFromWave.h"
#include "Utils/AppEntry.h"

namespace CvDsp
{
    namespace
    {
        int ReadDtmfFromFile(const Utils::ArgStringList& args)
        {
            if (args.size() != 1)
            {
                std::cout << "Wrong cmd. Expected: ReadDtmfFromFile filename" << std::endl;
                return -1;
            }
            std::cout << "Special dtmf signals detected: " << ReadDtmfFromWave(args[0], true);
            std::cout.flush();
            // Keeps a console window open for someone reading it; scripts and pipes go on.
            if (::isatty(STDIN_FILENO) == 1) std::getchar();
            return 0;
        }

        const Utils::AppEntry::Registrar g_entry("ReadDtmfFromFile", &ReadDtmfFromFile, true);
    }
}
