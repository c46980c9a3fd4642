#pragma once

// Texts that describe the machine for diagnostics. On Linux the processor comes from
// /proc/cpuinfo (and the CPUID brand string), memory from /proc/meminfo, video controllers
// from the PCI display class (03) under /sys/bus/pci, sound devices from /proc/asound.
// Sound devices are followed by the drivers of the cards under /sys/class/sound.
// Each object is written as "Name: value" lines and an empty line; objects are separated
// by a line of 50 '-'.
//
// The root argument lets tests point at a fake tree; "" is the real system.

#include <string>

namespace Win32
{
    // Stands for the Windows hardware inventory: /proc/cpuinfo, /proc/meminfo, /sys/bus/pci, /proc/asound.
    struct HardwareInfo
    {
        std::wstring processor;
        std::wstring memory;
        std::wstring videoControllers;
        std::wstring soundDevices;
        std::wstring screens;
    };

    // When /proc/cpuinfo cannot be read: the error's full text followed by the brand string.
    std::wstring GetProcessorInfo(const std::string& root = std::string());
    // "Memory in use (percent): n\nTotal GB of physical memory: x\nFree GB of physical memory: y";
    // empty when the figures cannot be read.
    std::wstring GetMemoryInfo(const std::string& root = std::string());
    std::wstring GetVideoInfo(const std::string& root = std::string());
    std::wstring GetSoundInfo(const std::string& root = std::string());

    // The processor's brand string from CPUID leaves 0x80000002..4; empty where there is none.
    std::wstring CpuidBrandString();

    HardwareInfo GetHardwareInfo();
}
