#pragma once

// Folders and files that only this process's user can change: what the programs keep in a
// per-user folder that may sit in a shared place (the temporary folder when run as root),
// where another local user could have made the folder first or planted a link in it.

#include <string>

namespace Platform
{
    // Makes the folder base/sub for this user's files. Returns 0, or an errno value (EPERM for
    // a folder refused as unsafe) with the reason in `reason` when given.
    //  - base is where the caller's tree hangs (the user's data folder, the temporary folder, a
    //    folder the configuration names): its missing folders are made 0700; the existing ones
    //    are taken as they are, as long as base is a folder.
    //  - sub is relative, without "..": every folder of it is made 0700, or, when it exists,
    //    must be a real folder (not a link) of the effective user that neither its group nor
    //    others can write. Nothing is changed on a refused folder.
    // An empty sub makes base alone.
    int MakePrivateFolder(const std::string& base, const std::string& sub, std::string* reason = nullptr);

    struct FileWriteOptions
    {
        bool append = false;
        // An existing file must be a regular file of the effective user with one link; it is
        // made 0600 as a new one would be.
        bool ownedOnly = false;
        // The file must not exist yet (O_EXCL): nobody can have planted it before.
        bool createOnly = false;
    };

    // Opens `path` for writing without following a link in its last component and only as a
    // regular file (a FIFO or device is refused, never waited on); a file it creates gets the
    // mode 0600. Without `append` an existing file is truncated only after the checks, so a
    // refused file is left as it was. Returns the descriptor (close-on-exec, blocking) or -1
    // with errno set; `createdNew` tells whether this call created the file.
    int OpenFileForWrite(const std::string& path, const FileWriteOptions& options, bool& createdNew);
    // The same for a private file: ownedOnly.
    int OpenPrivateFile(const std::string& path, bool append = false);
}
