/*
 * The file device is created before the first Add, so when the file can't be made the exception
 * leaves dirs untouched and the memory-only set-up can still be applied to it.
 */
#include "CvLogV2/DefaultCfg/CvLogDefaultCfg.h"

#include <QDir>

#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/Output/LogFileOutputV2.h"
#include "ESS/Assert.h"

namespace CvLogV2
{
    void DefaultLogConfig(LogDirections& dirs)
    {
        LogFileOutputInfo res = CreateLogFileOutput(QDir::tempPath().toStdWString());
        ESS_ASSERT(res.m_device);
        dirs.Add(c_defaultTmpFileId, CreateCsvFormatter(), res.m_device);
        DefaultLogConfigMemoryOnly(dirs);
    }

    void DefaultLogConfigMemoryOnly(LogDirections& dirs)
    {
        dirs.Add(c_defaultMemStoreId, std::make_shared<FormatterCollector>(), std::make_shared<DevNull>());
    }
}
