/*
 * Returns the user data folder as wide text, or Qt's temporary location when
 * IsLocalSystemOrInWindows accepts that folder.
 */
#include "WinEmu/UserDataPath.h"

#include <exception>

#include <QStandardPaths>
#include <QString>

#include "Platform/UserData.h"
#include "WinEmu/Processes.h"

namespace Platform
{
    std::wstring GetUserDataPath()
    {
        const std::wstring data = QString::fromLocal8Bit(UserDataHome().c_str()).toStdWString();
        // The check is optional: if it throws a std::exception, the ordinary data folder is
        // returned.
        try
        {
            if (IsLocalSystemOrInWindows(data))
                return QStandardPaths::writableLocation(QStandardPaths::TempLocation).toStdWString();
        }
        catch (const std::exception&)
        {
        }
        return data;
    }
}
