#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

namespace Utils
{
    // None of these throws for an I/O error: they answer false or nothing instead.

    // True when the path's status can be read and it names an entry (a directory counts).
    bool PathExists(const boost::filesystem::path& path);

    // Creates the directory with its missing parents; true also when it already existed.
    bool CreatePath(const boost::filesystem::path& path);
    bool CheckOrCreatePath(const boost::filesystem::path& path);

    // Bytes available to this process on the volume that holds the path.
    boost::optional<std::uint64_t> GetAvailableSpace(const boost::filesystem::path& path);
    // False also when the space cannot be read.
    bool IsAvailableSpaceBelowKb(const boost::filesystem::path& path, std::uint64_t kb);

    bool CheckRegularFile(const boost::filesystem::path& path, std::wstring* error = nullptr);

    // A missing file counts as removed.
    bool RemoveFile(const boost::filesystem::path& filePath, std::wstring* error = nullptr);
}
