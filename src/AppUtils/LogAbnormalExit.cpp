#include "AppUtils/LogAbnormalExit.h"

#include <exception>
#include <iostream>

#include <boost/filesystem/path.hpp>

#include <QString>

#include "AppUtils/DebugMode.h"
#include "Utils/ExeName.h"
#include "Utils/TextFileWriter.h"

namespace AppUtils
{
    LogAbnormalExit::LogAbnormalExit(const std::wstring& fileName)
    {
        if (!IsDebugMode()) return;
        const boost::filesystem::path folder = boost::filesystem::path(Utils::ExeName::Instance().Path()).parent_path();
        m_path = (folder / fileName).wstring();
        m_handle = Platform::AddExitHandler([this](Platform::ExitInformation info) { OnExit(info); });
    }

    void LogAbnormalExit::OnExit(const Platform::ExitInformation& info)
    {
        if (info.stage != 0) return;
        // The process is ending: a failure here is told on stderr and must not stop the exit.
        try
        {
            // Not appended: the file holds only the last abnormal exit.
            Utils::TextFileWriter writer(QString::fromStdWString(m_path), false, true, true, "utf-8");
            writer.WriteLine(info.description);
        }
        catch (const std::exception& e)
        {
            std::cerr << "\nLogAbnormalExit: " << "exception " << e.what() << std::endl;
        }
        catch (...)
        {
            std::cerr << "\nLogAbnormalExit: " << "unknown exception";
        }
    }
}
