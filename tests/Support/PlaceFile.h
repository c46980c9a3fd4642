#pragma once

#include <boost/filesystem.hpp>

namespace TestSupport
{
    // Puts a built program or library into a test's own folder. A hard link where it can: a
    // sanitizer build of the engine is 200 MB, and a parallel run of the suite would otherwise
    // hold a copy per running test and fill a small disk. Links do not cross file systems or
    // mounts, so such a folder is best made beside the built file; elsewhere this copies. The
    // file is shared with the build, so a test that changes its mode or contents copies it.
    inline void PlaceFile(const boost::filesystem::path& from, const boost::filesystem::path& to)
    {
        boost::system::error_code ec;
        boost::filesystem::create_hard_link(from, to, ec);
        if (ec) boost::filesystem::copy_file(from, to);
    }
}
