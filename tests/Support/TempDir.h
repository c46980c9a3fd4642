#pragma once

#include <boost/filesystem.hpp>

namespace TestSupport
{
    // A fresh folder under the system's temporary folder, removed with everything in it.
    class TempDir
    {
    public:
        TempDir()
            : m_path(boost::filesystem::temp_directory_path() /
                     boost::filesystem::unique_path("sonorel-test-%%%%-%%%%-%%%%"))
        {
            boost::filesystem::create_directories(m_path);
        }
        ~TempDir()
        {
            boost::system::error_code ec;
            boost::filesystem::remove_all(m_path, ec);
        }
        TempDir(const TempDir&) = delete;
        TempDir& operator=(const TempDir&) = delete;

        const boost::filesystem::path& Path() const { return m_path; }

    private:
        boost::filesystem::path m_path;
    };
}
