/*
 * Builds small fake /proc and /sys trees in a temporary folder and compares the text that the
 * hardware readers make from them with exact expected dumps. Each test writes only the entries it
 * needs through Write, passes the folder to the reader as its root, and often checks the empty
 * tree first, so that absent data is covered too. The dumps share a layout: "Key: value" lines
 * closed by a blank line, with 50 dashes between blocks but none after the last. Processor and
 * memory readers are also called without a root, where only loose checks are possible because the
 * real machine's values vary.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "WinEmu/HardwareInfo.h"
#include "WinEmu/Screens.h"
#include "Support/TempDir.h"

namespace
{
    using namespace Win32;
    namespace fs = boost::filesystem;

    // The parent folders come first because an ofstream creates the file but no folders. Writing
    // to an existing path replaces its content, which the memory test uses to swap one meminfo for
    // another. Binary mode keeps the bytes as given, which matters for the EDID data.
    void Write(const fs::path& p, const std::string& text)
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p.string(), std::ios::binary) << text;
    }

    // Blocks are made per physical package and not per logical processor. The physical id is cpu /
    // 2, so the four entries get 0, 0, 1, 1 and the dump has two blocks, CPU0 and CPU1.
    TEST(HardwareInfoTest, ProcessorPerPackageFromCpuinfo)
    {
        TestSupport::TempDir root;
        std::string cpuinfo;
        for (int cpu = 0; cpu < 4; ++cpu)
            cpuinfo += "processor\t: " + std::to_string(cpu) + "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n"
                       "model name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 2399.998\nphysical id\t: " +
                       std::to_string(cpu / 2) + "\ncpu cores\t: 2\n\n";
        Write(root.Path() / "proc/cpuinfo", cpuinfo);
        // The limit is in kHz and is printed in MHz: 3400000 becomes 3400. Only cpu0 has this
        // entry, so the second block has no MaxClockSpeed line at all, not an empty one.
        Write(root.Path() / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n");

        // The clock is cut and not rounded: 2399.998 gives 2399.
        const std::wstring block1 = L"CurrentClockSpeed: 2399\nDeviceID: CPU0\nFamily: 6\nManufacturer: GenuineIntel\n"
                                    L"MaxClockSpeed: 3400\nNumberOfCores: 2\nName: Test CPU @ 2.40GHz\n\n";
        const std::wstring block2 = L"CurrentClockSpeed: 2399\nDeviceID: CPU1\nFamily: 6\nManufacturer: GenuineIntel\n"
                                    L"NumberOfCores: 2\nName: Test CPU @ 2.40GHz\n\n";
        EXPECT_EQ(block1 + std::wstring(50, L'-') + L"\n" + block2, GetProcessorInfo(root.Path().string()));
    }

    // With no cpuinfo under the root the reader still returns text: an error that names what it
    // couldn't read, ending in the brand string taken from the processor itself.
    TEST(HardwareInfoTest, UnreadableCpuinfoGivesErrorAndBrand)
    {
        TestSupport::TempDir root;
        const std::wstring text = GetProcessorInfo(root.Path().string());
        EXPECT_NE(std::wstring::npos, text.find(L"Can't read '")) << text;
        const std::wstring brand = CpuidBrandString();
        // Compares only the tail, since the error text before it contains the path of the
        // temporary folder. An empty brand string also passes, because the tail is then empty too.
        EXPECT_EQ(brand, text.substr(text.size() - brand.size()));
        // The real machine gives a dump or, without /proc, the error text.
        EXPECT_FALSE(GetProcessorInfo().empty());
    }

    TEST(HardwareInfoTest, MemoryFromMeminfo)
    {
        TestSupport::TempDir root;
        EXPECT_EQ(L"", GetMemoryInfo(root.Path().string()));
        // MemAvailable wins over MemFree when both are present. 16777216 kB / 1048576 is 16 GB,
        // 4194304 kB is 4 GB, and (16 - 4) / 16 gives 75 percent. Had the 1000 kB of MemFree been
        // used, the result would be 99 percent.
        Write(root.Path() / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree:  1000 kB\nMemAvailable:    4194304 kB\n");
        EXPECT_EQ(L"Memory in use (percent): 75\nTotal GB of physical memory: 16\nFree GB of physical memory: 4",
                  GetMemoryInfo(root.Path().string()));
        // Without MemAvailable the reader falls back to MemFree. The share in use is 2000000 /
        // 3000000 = 66.67 percent, cut to 66, while the sizes keep six significant digits: 3000000
        // / 1048576 = 2.86102.
        Write(root.Path() / "proc/meminfo", "MemTotal: 3000000 kB\nMemFree: 1000000 kB\n");
        EXPECT_EQ(L"Memory in use (percent): 66\nTotal GB of physical memory: 2.86102\nFree GB of physical memory: 0.953674",
                  GetMemoryInfo(root.Path().string()));
        // On the real machine only the start of the text is fixed, so the heading has to be found
        // at position 0.
        EXPECT_EQ(0u, GetMemoryInfo().find(L"Memory in use (percent): "));
    }

    TEST(HardwareInfoTest, VideoAndSoundFromSys)
    {
        TestSupport::TempDir root;
        EXPECT_EQ(L"", GetVideoInfo(root.Path().string()));
        EXPECT_EQ(L"", GetSoundInfo(root.Path().string()));

        const fs::path pci = root.Path() / "sys/bus/pci/devices";
        // The base class 0x03 in the top byte marks a display controller, which is what selects
        // this device for the video dump.
        Write(pci / "0000:00:02.0/class", "0x030000\n");
        Write(pci / "0000:00:02.0/vendor", "0x8086\n");
        Write(pci / "0000:00:02.0/device", "0x3e9b\n");
        // In the PNP id the subsystem device comes before the subsystem vendor, so 0x2260 and
        // 0x17aa become SUBSYS_226017AA. The hexadecimal digits are raised to upper case, as 3e9b
        // to 3E9B shows.
        Write(pci / "0000:00:02.0/subsystem_vendor", "0x17aa\n");
        Write(pci / "0000:00:02.0/subsystem_device", "0x2260\n");
        // The target does not exist in the fake tree. The driver name i915 therefore has to come
        // from the last part of the link's own text, and a reader that followed the link would
        // find nothing.
        fs::create_symlink("../../../bus/pci/drivers/i915", pci / "0000:00:02.0/driver");
        Write(pci / "0000:00:1f.3/class", "0x040300\n");   // audio, not video
        EXPECT_EQ(L"DeviceID: 0000:00:02.0\nInstalledDisplayDrivers: i915\n"
                  L"PNPDeviceID: PCI\\VEN_8086&DEV_3E9B&SUBSYS_226017AA\n\n",
                  GetVideoInfo(root.Path().string()));

        // Each card takes two lines. The first gives the id in brackets, whose padding is dropped,
        // and after " - " the caption; the indented second line gives the name.
        Write(root.Path() / "proc/asound/cards",
              " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0xf7f10000 irq 32\n"
              " 1 [Device         ]: USB-Audio - USB Audio Device\n                      Generic USB Audio at usb-1\n");
        EXPECT_EQ(L"Caption: HDA Intel PCH\nDeviceID: PCH\nName: HDA Intel PCH at 0xf7f10000 irq 32\n\n" +
                      std::wstring(50, L'-') +
                      L"\nCaption: USB Audio Device\nDeviceID: Device\nName: Generic USB Audio at usb-1\n\n",
                  GetSoundInfo(root.Path().string()));
    }

    // The sound text has two parts: the cards from /proc/asound, then a heading and one block per
    // card under /sys/class/sound that has a driver. The second part depends on the first, as the
    // last check shows.
    TEST(HardwareInfoTest, SoundDevicesFollowedByMediaDrivers)
    {
        TestSupport::TempDir root;
        const fs::path sys = root.Path() / "sys";
        Write(root.Path() / "proc/asound/cards",
              " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0xf7f10000 irq 32\n");
        const std::wstring devices = L"Caption: HDA Intel PCH\nDeviceID: PCH\nName: HDA Intel PCH at 0xf7f10000 irq 32\n\n";

        // No cards under /sys/class/sound: the device dump alone, without the heading.
        fs::create_directories(sys / "class/sound");
        EXPECT_EQ(devices, GetSoundInfo(root.Path().string()));

        // card10 sorts after card2; controlC0 is no card; card3 has no driver and is skipped.
        auto card = [&](const std::string& name, const std::string& dev, const std::string& driver,
                        const std::string& module) {
            const fs::path d = sys / "devices" / dev;
            fs::create_directories(d);
            fs::create_directories(sys / "class/sound" / name);
            fs::create_symlink(d, sys / "class/sound" / name / "device");
            if (driver.empty()) return d;
            const fs::path drv = sys / "bus/drivers" / driver;
            // Cards may share a driver folder. Creating the module link a second time would throw,
            // so the folder and its link are made only once.
            if (!fs::exists(drv))
            {
                fs::create_directories(drv);
                if (!module.empty())
                {
                    fs::create_directories(sys / "module" / module);
                    fs::create_symlink(sys / "module" / module, drv / "module");
                }
            }
            fs::create_symlink(drv, d / "driver");
            return d;
        };
        const fs::path pci = card("card2", "pci0000:00/0000:00:1f.3", "snd_hda_intel", "snd_hda_intel");
        Write(pci / "vendor", "0x8086\n");
        Write(pci / "modalias", "pci:v00008086d0000A348sv000017AAsd00002260bc04sc03i00\n");
        // The version is read from the module's folder, reached through the driver's module link,
        // and not from the device.
        Write(sys / "module/snd_hda_intel/version", "1.2.3\n");
        const fs::path usb = card("card10", "usb1/1-2/1-2:1.0", "snd-usb-audio", "snd_usb_audio");
        (void)usb;   // no vendor, no modalias, no module version
        card("card3", "platform/snd_dummy.0", "", "");
        fs::create_directories(sys / "class/sound/controlC0");

        // Description is the name of the driver folder, as the hyphens in snd-usb-audio show,
        // since its module is spelt with underscores. Missing values leave their label with
        // nothing behind it, but a missing modalias drops the Hardware ID line and the blank line
        // after it.
        EXPECT_EQ(devices + L"--------------Media drivers info:--------------\n"
                            L"Description: snd_hda_intel\nDate: \nVersion: 1.2.3\nName: 0x8086\nProvider: \n\n"
                            L"Hardware ID: pci:v00008086d0000A348sv000017AAsd00002260bc04sc03i00\n" +
                      std::wstring(50, L'-') +
                      L"\nDescription: snd-usb-audio\nDate: \nVersion: \nName: \nProvider: \n\n",
                  GetSoundInfo(root.Path().string()));

        // Without the device list of /proc/asound the drivers are not read either.
        fs::remove(root.Path() / "proc/asound/cards");
        EXPECT_EQ(L"", GetSoundInfo(root.Path().string()));
    }

    // Screens come from DRM connector folders. One is listed if its status is "connected"; the
    // plain card0 folder is no connector and is left out although its status says the same.
    TEST(ScreensTest, ConnectedConnectorsOnly)
    {
        TestSupport::TempDir drm;
        EXPECT_TRUE(GetScreens(true, drm.Path().string()).empty());
        EXPECT_EQ(L"", ScreensText(drm.Path().string()));

        Write(drm.Path() / "card0-HDMI-A-1/status", "connected\n");
        // The first mode is the one used, so 1280x720 plays no part in the result.
        Write(drm.Path() / "card0-HDMI-A-1/modes", "1920x1080\n1280x720\n");
        std::string edid(128, '\0');
        // EDID bytes 21 and 22 hold the picture size in whole centimetres, so 53 and 30 become 530
        // and 300 mm.
        edid[21] = 53;
        edid[22] = 30;
        Write(drm.Path() / "card0-HDMI-A-1/edid", edid);
        Write(drm.Path() / "card0-DP-1/status", "disconnected\n");
        Write(drm.Path() / "card0-DP-1/modes", "");
        Write(drm.Path() / "card1-DSI-1/status", "connected\n");
        Write(drm.Path() / "card1-DSI-1/modes", "1080x1920\n");
        Write(drm.Path() / "card1-DSI-1/edid", std::string(128, '\0'));
        Write(drm.Path() / "card0/status", "connected\n");

        const auto screens = GetScreens(true, drm.Path().string());
        ASSERT_EQ(2u, screens.size());
        EXPECT_EQ(L"card0-HDMI-A-1", screens[0].name);
        EXPECT_EQ(QRect(0, 0, 1920, 1080), screens[0].geometry);
        EXPECT_EQ(1.0, screens[0].scaleFactor);
        EXPECT_EQ(1, screens[0].roundedScaleFactor);
        // Screens are laid out from left to right in list order: the second starts at x = 1920,
        // the width of the first.
        EXPECT_EQ(QRect(1920, 0, 1080, 1920), screens[1].geometry);

        // The physical density is the mean of both axes: 1920 * 25.4 / 530 = 92.015 and 1080 *
        // 25.4 / 300 = 91.44 give 91.7275. The rectangles name the last pixel inside, hence 1919
        // and 1079.
        EXPECT_EQ(L"Screen#0:\ngeometry: [0, 0 - 1919, 1079]\nscreenResolution: [1920, 1080]\n"
                  L"availableGeometry: [0, 0 - 1919, 1079]\ndpi: [96, 96]\nphysicalSizeMM: [530, 300]\n"
                  L"depth: 32\nformat: 6\nflags: 3\nname: card0-HDMI-A-1\norientation: 2\nrefreshRateHz: 60\n"
                  L"physicalDotsPerInch: 91.7275\nlogicalDotsPerInch: 96\npreferableScaleFactor: 1\npixelDensity: 1\n\n",
                  screens[0].text);
        // Portrait, a physical size of 0 mm: orientation 1 and a non-finite density, without failing.
        EXPECT_NE(std::wstring::npos, screens[1].text.find(L"orientation: 1\n"));
        EXPECT_NE(std::wstring::npos, screens[1].text.find(L"flags: 2\n"));
        EXPECT_NE(std::wstring::npos, screens[1].text.find(L"physicalDotsPerInch: inf\n"));

        const std::wstring all = ScreensText(drm.Path().string());
        EXPECT_EQ(screens[0].text + std::wstring(50, L'-') + L"\n" + screens[1].text, all);
        // The right and bottom edges are inclusive: 1 + 3 - 1 = 3 and 2 + 4 - 1 = 5.
        EXPECT_EQ(RectText(QRect(1, 2, 3, 4), true), L"QRect [1, 2 - 3, 5]: [1, 2 - 3, 5]");
    }
}
