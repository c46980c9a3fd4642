/*
 * Builds constant-valued sample frames and gathers printed shell text for tests.
 */
#pragma once

#include <string>
#include <vector>

#include "SBACP/Sbacp.h"
#include "SBACP/SbacpDefs.h"

namespace SbacpTest
{
    using Frame = std::vector<float>;

    inline Frame MakeFrame(float value = 0.0f) { return Frame(SBACP::c_FrameSize, value); }

    // Collects what the shell prints.
    struct Captured
    {
        std::string text;
        void Attach(SBACP::C_SBACP& s)
        {
            // The hook holds this object's address, so the object must outlive the hook's use and
            // not move.
            s.SetPrintHook([this](const char* t) { text += t; });
        }
        std::string Take()
        {
            std::string t;
            // Leaves text empty, so the next Take returns only newer output.
            t.swap(text);
            return t;
        }
    };
}
