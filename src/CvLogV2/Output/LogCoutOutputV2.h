#pragma once

// The console output.

#include "CvLogV2/CvLogDirectionsV2.h"

namespace CvLogV2
{
    // Each text and a line end to the standard output, flushed. The text goes out as UTF-8
    // through the narrow stream: on glibc a stream that was once used narrow (gtest, Qt,
    // printf) refuses wide output.
    class LogCoutOutput : public IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override;
    };

    // Adds the direction "cout": QuickFormatter + LogCoutOutput.
    void AddCoutDirection(LogDirections& dirs);
}
