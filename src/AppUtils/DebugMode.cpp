#include "AppUtils/DebugMode.h"

#include <boost/filesystem.hpp>

#include "Utils/ExeName.h"

namespace AppUtils
{
    // A developer run on Linux already has the terminal it was started from; the streams of a
    // process started with pipes stay on those pipes, so no console is attached here.
    bool IsDebugMode()
    {
        static const bool debugMode = [] {
            namespace fs = boost::filesystem;
            fs::path marker = fs::path(Utils::ExeName::Instance().Path()).parent_path() / "debug.mode";
            boost::system::error_code ec;
            fs::file_status st = fs::status(marker, ec);
            return st.type() != fs::status_error && st.type() != fs::file_not_found;
        }();
        return debugMode;
    }
}
