#pragma once

namespace AppUtils
{
    // True when "debug.mode" (a file or a folder) lies beside the executable; read once.
    bool IsDebugMode();
}
