#pragma once

#include <boost/filesystem.hpp>

namespace TestSupport
{
    // A fresh folder under the system's temporary folder (or under base), removed with
    // everything in it.
    class TempDir
    {
    public:
        TempDir() : TempDir(boost::filesystem::temp_directory_path()) {}
        explicit TempDir(const boost::filesystem::path& base)
            : m_path(base / boost::filesystem::unique_path("sonorel-test-%%%%-%%%%-%%%%"))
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
