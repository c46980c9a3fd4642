/*
 * Collects text about the processor, memory, video, sound and screens, mostly by parsing files
 * under /proc and /sys. GetHardwareInfo runs the readers one after another, and none depends on
 * another's result. The file readers put a root in front of their paths, so they can work on a
 * different directory tree. Processor, video and sound card data become lists of name and value
 * pairs that Dump formats, while memory and sound driver text is built directly. A missing source
 * generally gives empty text; only the processor reader reports an error, with the CPUID brand
 * string after it.
 */
#include "WinEmu/HardwareInfo.h"

#include <dirent.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "WinEmu/Screens.h"
#include "Platform/SysFiles.h"
#include "Utils/StringUtils.h"

namespace Win32
{
    namespace
    {
        using Properties = std::vector<std::pair<std::string, std::string>>;

        const std::wstring c_separator(50, L'-');

        // A missing file and an empty one both give an empty string, so callers treat them alike.
        // Without a newline the whole text is taken.
        std::string FirstLine(const std::string& path)
        {
            std::string s;
            if (!Platform::ReadSysFile(path, s)) return std::string();
            return Utils::Trim(s.substr(0, s.find('\n')));
        }

        // Names starting with a dot are skipped, which also drops "." and "..". A directory that
        // can't be opened gives an empty list.
        std::vector<std::string> ListDir(const std::string& path)
        {
            std::vector<std::string> out;
            if (DIR* d = ::opendir(path.c_str()))
            {
                while (const dirent* e = ::readdir(d))
                    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
                ::closedir(d);
            }
            // readdir promises no order, so sorting makes the output repeatable. The order is by
            // text: "card10" comes before "card2".
            std::sort(out.begin(), out.end());
            return out;
        }

        std::string LinkBaseName(const std::string& path)
        {
            char buf[512] = {};
            // readlink adds no terminator, so the string is built from the returned length. A path
            // that is missing or not a link gives an empty result.
            const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
            if (n <= 0) return std::string();
            std::string s(buf, static_cast<std::size_t>(n));
            // "../../bus/pci/drivers/abc" gives "abc". Without a slash rfind returns npos, and
            // adding 1 wraps it to 0, so the whole text is kept.
            return s.substr(s.rfind('/') + 1);
        }

        // Objects as property lines, each object closed by an empty line.
        std::wstring Dump(const std::vector<Properties>& objects)
        {
            std::wstring out;
            for (std::size_t i = 0; i < objects.size(); ++i)
            {
                // The dashes go between objects only, so a single object has none and an empty
                // list gives empty text.
                if (i > 0) out += c_separator + L"\n";
                for (const auto& [name, value] : objects[i])
                    out += Utils::Utf8ToUnicode(name) + L": " + Utils::Utf8ToUnicode(value) + L"\n";
                out += L"\n";
            }
            return out;
        }

        std::wstring ErrorText(const std::exception& e)
        {
            // An ESS::Exception has its full text in wide characters already; the what() of other
            // exceptions is converted from the locale's encoding.
            if (const auto* ess = dynamic_cast<const ESS::Exception*>(&e)) return ess->FullText();
            return Utils::LocaleStringToUnicode(e.what());
        }

        // The drivers of the sound cards under /sys/class/sound, one block per card in card
        // order: "Description: " the driver, "Date: " (Linux drivers carry no date, so it stays
        // empty), "Version: " the module's /sys/module/<module>/version where present,
        // "Name: " the device's vendor id, "Provider: " (none on Linux), an empty line, and
        // "Hardware ID: " the device's modalias when it has one. There is no INF file on
        // Linux, so the other detail lines are left out. A card without a driver is skipped.
        std::wstring GetMediaDriversInfo(const std::string& root)
        {
            const std::string base = root + "/sys/class/sound";
            std::vector<std::pair<unsigned long, std::string>> cards;
            for (const std::string& name : ListDir(base))
            {
                // Keeps "card0" but drops "card", "controlC0" and "cardX". Only digits may follow
                // the prefix, so the number parsed below is the whole rest of the name.
                if (name.size() <= 4 || name.compare(0, 4, "card") != 0 ||
                    name.find_first_not_of("0123456789", 4) != std::string::npos)
                    continue;
                cards.emplace_back(std::strtoul(name.c_str() + 4, nullptr, 10), name);
            }
            // Pairs compare by number first, which puts card 2 before card 10, unlike the text
            // order of ListDir.
            std::sort(cards.begin(), cards.end());

            std::wstring out;
            for (const auto& card : cards)
            {
                const std::string device = base + "/" + card.second + "/device";
                const std::string driver = LinkBaseName(device + "/driver");
                if (driver.empty()) continue;
                std::string module = LinkBaseName(device + "/driver/module");
                // A driver without a module link is looked up under its own name.
                if (module.empty()) module = driver;
                std::string version;
                Platform::ReadSysFile(root + "/sys/module/" + module + "/version", version);

                // Tests the text rather than an index because cards may have been skipped, so no
                // separator comes before the first card written.
                if (!out.empty()) out += c_separator + L"\n";
                out += L"Description: " + Utils::Utf8ToUnicode(driver) + L"\n";
                out += L"Date: \n";
                out += L"Version: " + Utils::Utf8ToUnicode(Utils::Trim(version)) + L"\n";
                out += L"Name: " + Utils::Utf8ToUnicode(FirstLine(device + "/vendor")) + L"\n";
                out += L"Provider: \n";
                out += L"\n";
                const std::string hardwareId = FirstLine(device + "/modalias");
                if (!hardwareId.empty()) out += L"Hardware ID: " + Utils::Utf8ToUnicode(hardwareId) + L"\n";
            }
            return out;
        }

        // Used by ProcessorDump; GetProcessorInfo catches the exception and turns it into report
        // text.
        [[noreturn]] void CannotRead(const std::string& path)
        {
            ESS_THROW_MSG(ESS::Exception, L"Can't read '" + Utils::Utf8ToUnicode(path) + L"'");
        }

        std::wstring ProcessorDump(const std::string& root)
        {
            const std::string path = root + "/proc/cpuinfo";
            std::string text;
            if (!Platform::ReadSysFile(path, text)) CannotRead(path);

            // One object per physical package; the first logical processor of each speaks for it.
            std::map<std::string, std::map<std::string, std::string>> packages;
            std::map<std::string, std::string> block;
            // Ends one logical processor's block. An empty block is ignored, so several blank
            // lines in a row do no harm.
            auto flush = [&packages, &block] {
                if (block.empty()) return;
                // Without a "physical id" line every processor falls under package "0", and so
                // they count as one package.
                const std::string id = block.count("physical id") ? block["physical id"] : "0";
                // emplace leaves an existing key alone, which is how the first logical processor
                // wins. Two packages of eight logical processors each give two objects.
                packages.emplace(id, block);
                block.clear();
            };
            std::istringstream in(text);
            std::string line;
            while (std::getline(in, line))
            {
                const std::size_t colon = line.find(':');
                if (Utils::Trim(line).empty())
                {
                    flush();
                    continue;
                }
                if (colon == std::string::npos) continue;
                block[Utils::Trim(line.substr(0, colon))] = Utils::Trim(line.substr(colon + 1));
            }
            // The text may end without a blank line, and the last block would then be lost.
            flush();

            std::vector<Properties> objects;
            // Packages come in text order of their id. The reference is not const because looking
            // up a missing field with [] inserts an empty string, which add then leaves out.
            for (auto& [id, p] : packages)
            {
                Properties props;
                auto add = [&props](const char* name, const std::string& value) {
                    if (!value.empty()) props.emplace_back(name, value);
                };
                const std::string mhz = p["cpu MHz"];
                // Drops the fraction: "2400.123" becomes "2400". Text without a dot is kept whole.
                add("CurrentClockSpeed", mhz.substr(0, mhz.find('.')));
                add("DeviceID", "CPU" + id);
                add("Family", p["cpu family"]);
                add("Manufacturer", p["vendor_id"]);
                const std::string maxKhz = FirstLine(root + "/sys/devices/system/cpu/cpu" + p["processor"] +
                                                     "/cpufreq/cpuinfo_max_freq");
                // The file holds kHz and the report uses MHz, so 3600000 becomes 3600.
                if (!maxKhz.empty()) add("MaxClockSpeed", std::to_string(std::strtoull(maxKhz.c_str(), nullptr, 10) / 1000));
                add("NumberOfCores", p["cpu cores"]);
                add("Name", p["model name"]);
                objects.push_back(std::move(props));
            }
            return Dump(objects);
        }
    }

    std::wstring CpuidBrandString()
    {
#if defined(__x86_64__) || defined(__i386__)
        unsigned int a = 0, b = 0, c = 0, d = 0;
        // The first extended leaf returns the highest one supported in EAX. The brand string needs
        // leaves up to 0x80000004, so a processor with fewer gives empty text.
        if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000004u) return std::wstring();
        // Three leaves of 16 bytes fill 48 of the 64 bytes. The rest stays zero and ends the
        // string even if the processor uses all 48.
        char brand[64] = {};
        for (unsigned int leaf = 0; leaf < 3; ++leaf)
        {
            unsigned int r[4] = {};
            __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
            std::memcpy(brand + leaf * 16, r, 16);
        }
        return Utils::Utf8ToUnicode(std::string(brand, strnlen(brand, sizeof brand)));
#else
        return std::wstring();
#endif
    }

    std::wstring GetProcessorInfo(const std::string& root)
    {
        // A failure becomes text instead of an exception, so GetHardwareInfo can go on to the
        // other parts.
        try
        {
            return ProcessorDump(root);
        }
        catch (const std::exception& e)
        {
            return ErrorText(e) + CpuidBrandString();
        }
    }

    std::wstring GetMemoryInfo(const std::string& root)
    {
        std::string text;
        if (!Platform::ReadSysFile(root + "/proc/meminfo", text)) return std::wstring();
        std::map<std::string, unsigned long long> kb;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
        {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            // strtoull skips the leading spaces and stops at the unit, so "MemTotal:  16384000 kB"
            // stores 16384000.
            kb[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
        }
        const unsigned long long total = kb["MemTotal"];
        // MemAvailable counts memory that can be reclaimed; where the kernel doesn't report it,
        // MemFree takes its place.
        const unsigned long long avail = kb.count("MemAvailable") ? kb["MemAvailable"] : kb["MemFree"];
        // A zero total would divide by zero below, and more available than total would wrap the
        // unsigned subtraction.
        if (total == 0 || avail > total) return std::wstring();
        // Multiplies before dividing to keep the percentage in integers: with 16000000 total and
        // 4000000 available, 1200000000 / 16000000 gives 75. Fractions are cut off.
        const unsigned long long load = (total - avail) * 100 / total;
        std::wostringstream s;
        // The values are in kB, so two divisions by 1024 give GB: 16777216 becomes 16. The
        // conversion to double keeps the fraction.
        s << L"Memory in use (percent): " << load << L"\nTotal GB of physical memory: "
          << static_cast<double>(total) / 1024 / 1024 << L"\nFree GB of physical memory: "
          << static_cast<double>(avail) / 1024 / 1024;
        return s.str();
    }

    std::wstring GetVideoInfo(const std::string& root)
    {
        const std::string base = root + "/sys/bus/pci/devices";
        std::vector<Properties> objects;
        for (const std::string& slot : ListDir(base))
        {
            const std::string dir = base + "/" + slot;
            // Class codes starting with 0x03 are PCI display controllers. Only the prefix is
            // compared, so all their subclasses pass, and a device without a readable class is
            // skipped.
            if (FirstLine(dir + "/class").rfind("0x03", 0) != 0) continue;
            // Turns "0x1a2b" into "1A2B". Nothing is padded, so a missing file leaves its place in
            // the id empty.
            auto hex4 = [](std::string v) {
                if (v.rfind("0x", 0) == 0) v.erase(0, 2);
                return Utils::StringUpCase(v);
            };
            Properties props;
            props.emplace_back("DeviceID", slot);
            const std::string driver = LinkBaseName(dir + "/driver");
            if (!driver.empty()) props.emplace_back("InstalledDisplayDrivers", driver);
            // Follows the layout of Windows device ids, in which SUBSYS_ takes the subsystem
            // device first and the subsystem vendor after it.
            props.emplace_back("PNPDeviceID",
                               "PCI\\VEN_" + hex4(FirstLine(dir + "/vendor")) + "&DEV_" + hex4(FirstLine(dir + "/device")) +
                                   "&SUBSYS_" + hex4(FirstLine(dir + "/subsystem_device")) +
                                   hex4(FirstLine(dir + "/subsystem_vendor")));
            objects.push_back(std::move(props));
        }
        return Dump(objects);
    }

    std::wstring GetSoundInfo(const std::string& root)
    {
        // " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at ..."
        std::string text;
        // Without the card list the function ends here, so the driver section is left out as well.
        if (!Platform::ReadSysFile(root + "/proc/asound/cards", text)) return std::wstring();
        std::vector<Properties> objects;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
        {
            const std::size_t open = line.find('[');
            const std::size_t close = line.find("]:");
            // Only the first line of a card has a bracketed id followed by a colon. The order
            // check also keeps the length computed for DeviceID below from wrapping.
            if (open == std::string::npos || close == std::string::npos || close < open) continue;
            const std::string index = Utils::Trim(line.substr(0, open));
            // The text before the bracket must be a plain number, which rejects other lines that
            // happen to contain brackets.
            if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string rest = line.substr(close + 2);
            const std::size_t dash = rest.find(" - ");
            std::string longName;
            // Takes the card's second line here, so the loop never examines it as a possible
            // header. At the end of the text the name stays empty.
            std::getline(in, longName);
            Properties props;
            // For the sample above, Caption is "HDA Intel PCH", the text after " - ", and DeviceID
            // is "PCH" without its padding. Without a dash the whole remainder becomes the
            // caption.
            props.emplace_back("Caption", Utils::Trim(dash == std::string::npos ? rest : rest.substr(dash + 3)));
            props.emplace_back("DeviceID", Utils::Trim(line.substr(open + 1, close - open - 1)));
            props.emplace_back("Name", Utils::Trim(longName));
            objects.push_back(std::move(props));
        }
        std::wstring out = Dump(objects);
        const std::wstring drivers = GetMediaDriversInfo(root);
        if (!drivers.empty()) out += L"--------------Media drivers info:--------------\n" + drivers;
        return out;
    }

    HardwareInfo GetHardwareInfo()
    {
        HardwareInfo h;
        h.processor = GetProcessorInfo();
        h.memory = GetMemoryInfo();
        h.videoControllers = GetVideoInfo();
        h.soundDevices = GetSoundInfo();
        h.screens = ScreensText();
        return h;
    }
}
