/*
 * Builds the monitor list from a DRM directory and renders it as text. GetScreens first turns the
 * connected connectors into ScreenData records, then reduces each record to a ScreenInfo, with
 * ScreenDataText supplying the long description on request. ScreensText joins those descriptions.
 * Nothing is cached: a call reads the directory afresh, and position, numbering and the primary
 * flag all follow from the sorted connector names.
 */
#include "WinEmu/Screens.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Platform/SysFiles.h"

namespace Win32
{
    namespace
    {
        // A directory that cannot be opened gives an empty list, not an error.
        std::vector<std::string> Connectors(const std::string& dir)
        {
            std::vector<std::string> out;
            if (DIR* d = ::opendir(dir.c_str()))
            {
                while (const dirent* e = ::readdir(d))
                {
                    const std::string n = e->d_name;
                    // "card0-HDMI-A-1": a connector of a card; "card0" itself is not one.
                    if (n.rfind("card", 0) == 0 && n.find('-') != std::string::npos) out.push_back(n);
                }
                ::closedir(d);
            }
            // readdir promises no order, so the sort is what keeps screen numbers and positions
            // stable between calls. It compares characters, not numbers: "card0-DP-10" comes
            // before "card0-DP-2".
            std::sort(out.begin(), out.end());
            return out;
        }

        template <class T> void Put(std::wostringstream& s, const wchar_t* label, const T& v, bool lineEnd = true)
        {
            s << label << v;
            if (lineEnd) s << L"\n";
        }
    }

    // QRect's right and bottom are inclusive: a 1920x1080 screen at the origin prints as "[0, 0 -
    // 1919, 1079]".
    std::wstring RectText(const QRect& r, bool withLabel)
    {
        std::wostringstream s;
        if (withLabel) s << L"QRect [" << r.left() << L", " << r.top() << L" - " << r.right() << L", " << r.bottom() << L"]: ";
        s << L"[" << r.left() << L", " << r.top() << L" - " << r.right() << L", " << r.bottom() << L"]";
        return s.str();
    }

    // The physical DPI is the mean of the pixels per millimetre on both axes times 25.4, hence the
    // factor 12.7 on their sum. 1920x1080 on 480x270 mm gives (4 + 4) * 12.7 = 101.6.
    std::wstring ScreenDataText(const ScreenData& d)
    {
        std::wostringstream s;
        s << L"geometry: " << RectText(d.geometry, false) << L"\n";
        s << L"screenResolution: [" << d.screenResolution.width() << L", " << d.screenResolution.height() << L"]\n";
        s << L"availableGeometry: " << RectText(d.availableGeometry, false) << L"\n";
        s << L"dpi: [" << d.dpiX << L", " << d.dpiY << L"]\n";
        s << L"physicalSizeMM: [" << d.physicalSizeMM.width() << L", " << d.physicalSizeMM.height() << L"]\n";
        Put(s, L"depth: ", d.depth);
        Put(s, L"format: ", d.format);
        Put(s, L"flags: ", d.flags);
        Put(s, L"name: ", d.name.toStdWString());
        Put(s, L"orientation: ", d.orientation);
        Put(s, L"refreshRateHz: ", d.refreshRateHz);
        // A physical size of 0 gives a non-finite value here; that is the honest answer.
        Put(s, L"physicalDotsPerInch: ",
            (d.geometry.width() / d.physicalSizeMM.width() + d.geometry.height() / d.physicalSizeMM.height()) * 12.7);
        const double logical = (d.dpiX + d.dpiY) * 0.5;
        Put(s, L"logicalDotsPerInch: ", logical);
        // 96 DPI is scale 1. At 144 DPI the factor is 1.5 and the density below rounds to 2.
        Put(s, L"preferableScaleFactor: ", logical / 96);
        // No line end after the last value; GetScreens adds the blank line between screens itself.
        Put(s, L"pixelDensity: ", qRound(logical / 96), false);
        return s.str();
    }

    std::vector<ScreenInfo> GetScreens(bool withText, const std::string& drmDir)
    {
        std::vector<ScreenData> screens;
        int nextLeft = 0;
        for (const std::string& c : Connectors(drmDir))
        {
            const std::string dir = drmDir + "/" + c;
            // The match must be at position 0, because "disconnected" also contains "connected".
            if (Platform::ReadSysFile(dir + "/status").rfind("connected", 0) != 0) continue;
            const std::string modes = Platform::ReadSysFile(dir + "/modes");
            int w = 0, h = 0;
            // Only the first mode is parsed, and text after the second number is ignored. A
            // connected connector without a usable mode is skipped before it takes up space or a
            // screen number.
            if (std::sscanf(modes.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) continue;
            ScreenData d;
            d.name = QString::fromStdString(c);
            d.geometry = QRect(nextLeft, 0, w, h);
            d.availableGeometry = d.geometry;
            d.screenResolution = QSize(w, h);
            // With widths 1920 and 2560 the second screen starts at x = 1920 and a third would
            // start at 4480.
            nextLeft += w;
            // EDID bytes 21 and 22: the image size in centimetres.
            const std::string edid = Platform::ReadSysFile(dir + "/edid");
            // 128 bytes is one full EDID block; with less, the size keeps its start value. The
            // unsigned casts keep bytes above 127 from turning negative: 52 cm becomes 520 mm.
            if (edid.size() >= 128)
                d.physicalSizeMM = QSizeF(static_cast<unsigned char>(edid[21]) * 10.0,
                                          static_cast<unsigned char>(edid[22]) * 10.0);
            d.orientation = (d.geometry.width() < d.geometry.height()) ? 1 : 2;
            // Must run before push_back: the empty list marks the first accepted screen, which
            // gets flags 3, while later ones get 2.
            d.flags = 2 | (screens.empty() ? 1u : 0u);
            screens.push_back(d);
        }

        std::vector<ScreenInfo> out;
        for (std::size_t i = 0; i < screens.size(); ++i)
        {
            const ScreenData& d = screens[i];
            ScreenInfo info;
            info.name = d.name.toStdWString();
            // Without withText the text stays empty and the formatting is not done.
            if (withText) info.text = L"Screen#" + std::to_wstring(i) + L":\n" + ScreenDataText(d) + L"\n\n";
            info.scaleFactor = (d.dpiX + d.dpiY) * 0.5 / 96;
            info.roundedScaleFactor = qRound(info.scaleFactor);
            info.geometry = d.geometry;
            out.push_back(info);
        }
        return out;
    }

    std::wstring ScreensText(const std::string& drmDir)
    {
        std::wstring text;
        const std::vector<ScreenInfo> screens = GetScreens(true, drmDir);
        for (std::size_t i = 0; i < screens.size(); ++i)
        {
            // The dashes go between screens only, so a single screen has no separator and no
            // screens give an empty string.
            if (i > 0) text += std::wstring(50, L'-') + L"\n";
            text += screens[i].text;
        }
        return text;
    }
}
