/*
 * Wraps Boost.Filesystem calls in their error_code forms, so that I/O failures come back as false,
 * an empty optional or a message text. PathExists is the common test beneath CheckOrCreatePath and
 * CheckRegularFile. The error pointers may be null, and the text is written on failure only.
 */
#include "Utils/FileSystem.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace Utils
{
    namespace
    {
        std::wstring PathText(const fs::path& path)
        {
            return LocaleStringToUnicode(path.string());
        }
    }

    // The status is that of a symbolic link's target, so a dangling link counts as missing.
    bool PathExists(const fs::path& path)
    {
        boost::system::error_code ec;
        fs::file_status st = fs::status(path, ec);
        if (ec) return false;
        return st.type() != fs::status_error && st.type() != fs::file_not_found;
    }

    bool CreatePath(const fs::path& path)
    {
        if (path.empty()) return false;
        boost::system::error_code ec;
        fs::create_directories(path, ec);
        // Judged by the error code, because create_directories also returns false when the
        // directory was already there.
        return !ec;
    }

    bool CheckOrCreatePath(const fs::path& path)
    {
        if (path.empty()) return false;
        if (PathExists(path)) return true;
        return CreatePath(path);
    }

    boost::optional<std::uint64_t> GetAvailableSpace(const fs::path& path)
    {
        boost::system::error_code ec;
        fs::space_info info = fs::space(path, ec);
        // An unreadable volume gives none, which callers can tell from a full one, which gives 0.
        if (ec) return boost::none;
        return static_cast<std::uint64_t>(info.available);
    }

    // For kb = 2, 2047 bytes give 1 < 2 and are below the limit, while 2048 give 2 < 2 and are
    // not.
    bool IsAvailableSpaceBelowKb(const fs::path& path, std::uint64_t kb)
    {
        boost::optional<std::uint64_t> space = GetAvailableSpace(path);
        // Compared in whole kilobytes, which is the same test as space < kb * 1024 without
        // the product overflowing.
        return space && (*space / 1024) < kb;
    }

    bool CheckRegularFile(const fs::path& path, std::wstring* error)
    {
        // The one failure that leaves *error untouched.
        if (path.empty()) return false;
        if (!PathExists(path))
        {
            if (error != nullptr) *error = PathText(path) + L" does not exist.";
            return false;
        }

        boost::system::error_code ec;
        fs::file_status st = fs::status(path, ec);
        if (ec)
        {
            // The entry went away or became unreadable since the first query: that is no
            // regular file we could use.
            if (error != nullptr) *error = PathText(path) + L" // " + LocaleStringToUnicode(ec.message());
            return false;
        }
        if (st.type() != fs::regular_file)
        {
            if (error != nullptr) *error = PathText(path) + L" is not a regular file.";
            return false;
        }
        return true;
    }

    bool RemoveFile(const fs::path& filePath, std::wstring* error)
    {
        ESS_ASSERT(!filePath.empty());
        boost::system::error_code ec;
        fs::remove(filePath, ec);
        // Removing a missing file sets no error, so the result of remove itself is not needed.
        if (!ec) return true;
        if (error != nullptr)
            *error = L"Can't delete file: " + PathText(filePath) + L" // " + LocaleStringToUnicode(ec.message());
        return false;
    }
}
