#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    class Printer;

    // Design choices:
    //  - the registry belongs to one engine (not to the process): two engines never share probe
    //    slots, files, names or buffers; the format is chosen once per engine;
    //  - a probe file that cannot be created, and an invalid type code, do not end the process:
    //    the probe is disabled (later writes do nothing) and the error goes once through the
    //    registry's error hook (default: a line on standard error).

    enum ProbeFormat
    {
        ProbeNone = 0,
        ProbeText = 1,
        ProbeBinary = 2,
        ProbePacked = 3,
        ProbeConsole = 4,
    };

    enum ProbeType
    {
        ProbeInt8 = 0,
        ProbeInt16 = 1,
        ProbeInt32 = 2,
        ProbeUint8 = 3,
        ProbeFloat = 4,
    };

    class ProbeRegistry;

    class C_ProbeBase
    {
    public:
        explicit C_ProbeBase(ProbeRegistry& registry) : m_registry(registry) {}
        virtual ~C_ProbeBase() = default;
        C_ProbeBase(const C_ProbeBase&) = delete;
        C_ProbeBase& operator=(const C_ProbeBase&) = delete;

        virtual bool IsOpen() const = 0;
        virtual void Open(const char* name, int type) = 0;
        virtual void WriteFloatsScaled(const float* v, int count, int stride, float scale, const char* name) = 0;
        virtual void WriteInt32sScaled(const std::int32_t* v, int count, int stride, float scale, const char* name) = 0;
        virtual void WriteInt16sScaled(const std::int16_t* v, int count, int stride, float scale, const char* name) = 0;
        virtual void WriteInt8sScaled(const std::int8_t* v, int count, int stride, float scale, const char* name) = 0;
        virtual void WriteFloats(const float* v, int count, int stride, const char* name) = 0;
        virtual void WriteUint8s(const std::uint8_t* v, int count, int stride, const char* name) = 0;
        virtual void WriteInt32s(const std::int32_t* v, int count, int stride, const char* name) = 0;
        virtual void WriteInt16s(const std::int16_t* v, int count, int stride, const char* name) = 0;
        virtual void WriteInt8s(const std::int8_t* v, int count, int stride, const char* name) = 0;
        virtual void WriteFloat(float v, const char* name) = 0;
        virtual void WriteFlag(std::uint8_t v, const char* name) = 0;
        virtual void WriteInt32(std::int32_t v, const char* name) = 0;
        virtual void WriteInt16(std::int16_t v, const char* name) = 0;
        virtual void WriteInt8(std::int8_t v, const char* name) = 0;
        virtual void Reset() {}
        virtual void ResetStats() {}
        virtual int Count() const { return 0; }
        virtual void Print() {}

    protected:
        ProbeRegistry& m_registry;
    };

    class ProbeRegistry
    {
    public:
        static constexpr int c_Slots = 128;
        static constexpr int c_MaxPrefix = 255;
        using ErrorHook = std::function<void(const std::string& message)>;

        explicit ProbeRegistry(Printer& printer);
        ~ProbeRegistry();
        ProbeRegistry(const ProbeRegistry&) = delete;
        ProbeRegistry& operator=(const ProbeRegistry&) = delete;

        void SetFormat(int format);
        int GetFormat() const { return m_format; }
        // Prefixes longer than 255 characters are cut.
        void SetPrefix(const std::string& prefix);
        const std::string& GetPrefix() const { return m_prefix; }

        void ModeChanged();
        void FrameStart() { m_counter = 0; }
        int NextIndex() { return m_counter++; }
        int Count() const { return m_counter; }
        void Print(int index);
        void ResetStats();

        void WriteInt(int index, std::int32_t value, const char* name);
        void WriteFlag(int index, std::uint8_t value, const char* name);
        void WriteFloat(int index, float value, const char* name);
        void WriteUint8s(int index, const std::uint8_t* v, int count, int stride, const char* name);
        void WriteFloats(int index, const float* v, int count, int stride, const char* name);
        void WriteFloatsScaled(int index, const float* v, int count, int stride, float scale, const char* name);

        C_ProbeBase* Slot(int index) const;

        // The error hook (default: standard error).
        void SetErrorHook(ErrorHook hook) { m_onError = std::move(hook); }
        void ReportError(const std::string& message);

        // Shared files of the packed format (opened by the first packed probe).
        bool OpenPackedFiles();
        std::FILE* PackedText() const { return m_packedText; }
        std::FILE* PackedBinary() const { return m_packedBin; }
        bool PackedFailed() const { return m_packedFailed; }
        void ClosePackedFiles();

        Printer& GetPrinter() { return m_printer; }

    private:
        void ClearSlots();

        Printer& m_printer;
        int m_format = ProbeNone;
        std::unique_ptr<C_ProbeBase> m_slots[c_Slots];
        int m_counter = 0;
        std::string m_prefix;
        std::FILE* m_packedText = nullptr;
        std::FILE* m_packedBin = nullptr;
        bool m_packedFailed = false;
        ErrorHook m_onError;
    };

    // Probe name handling shared by the probes: cut to 31 characters and at the last ".";
    // returns the extension that was cut off (may be empty).
    std::string ProbeBaseName(const char* name, std::string* extension = nullptr);
    const char* ProbeTypeExtension(int type);   // "chr", "shr", "int", "chr", "flt"; null above 4
}
