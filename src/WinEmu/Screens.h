#pragma once

// The monitors attached to the machine. On Linux they are the connected connectors under
// /sys/class/drm (a headless machine has none); each reports its preferred mode and, from
// its EDID, its physical size. Monitors are placed side by side, left to right, in
// connector order; the first is the primary one. DPI, depth and refresh rate keep their
// start values, as for a monitor without a device context.

#include <cstdint>
#include <string>
#include <vector>

#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>

namespace Win32
{
    // Stands for a monitor as EnumDisplayMonitors reports it: a connected /sys/class/drm connector.
    struct ScreenData
    {
        QRect geometry;
        QRect availableGeometry;
        QSize screenResolution;
        double dpiX = 96.0;
        double dpiY = 96.0;
        QSizeF physicalSizeMM;
        std::int32_t depth = 32;
        std::int32_t format = 6;
        std::uint32_t flags = 2;
        QString name;
        std::int32_t orientation = 2;
        double refreshRateHz = 60.0;
    };

    struct ScreenInfo
    {
        std::wstring name;
        std::wstring text;
        double scaleFactor = 1.0;
        QRect geometry;
        std::int32_t roundedScaleFactor = 1;
    };

    // The screens under drmDir, primary first.
    std::vector<ScreenInfo> GetScreens(bool withText, const std::string& drmDir = "/sys/class/drm");
    // Every screen's text, separated by a line of 50 '-'.
    std::wstring ScreensText(const std::string& drmDir = "/sys/class/drm");
    std::wstring ScreenDataText(const ScreenData& d);
    std::wstring RectText(const QRect& r, bool withLabel);
}
