/*
 * Writes named signals to one of four outputs: a text or binary file per signal, one packed file
 * pair for all, or minimum, mean and maximum on the console. ProbeRegistry holds one probe per
 * slot, all of the kind that SetFormat picks, and forwards writes by slot index. Common code turns
 * a write into Prepare, one Put per value and Finish, which the formats implement. Probes open on
 * their first write at the latest, so the prefix has to be set before that; packed probes share
 * files held by the registry.
 */
#include "SBACP/Probes.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <iostream>

#include "SBACP/CommandShell.h"

namespace SBACP
{
    // Cuts the name to 31 characters first and splits at the last dot after that, so the cut can
    // shorten or drop the extension. "level.dB1" gives level and dB1, "a.b.dB2" gives a.b and dB2;
    // null gives an empty string.
    std::string ProbeBaseName(const char* name, std::string* extension)
    {
        std::string n = name ? std::string(name).substr(0, 31) : std::string();
        const auto dot = n.rfind('.');
        if (extension) extension->clear();
        if (dot != std::string::npos)
        {
            if (extension) *extension = n.substr(dot + 1);
            n.resize(dot);
        }
        return n;
    }

    // Indexed by probe type; two types share chr. The null for other values is what makes binary
    // and packed probes disable themselves.
    const char* ProbeTypeExtension(int type)
    {
        static const char* const ext[] = {"chr", "shr", "int", "chr", "flt"};
        return type >= 0 && type <= 4 ? ext[type] : nullptr;
    }

    namespace
    {
        // Every write of the class tree funnels into Prepare (open, header), Put and Finish.
        class C_ProbeCommon : public C_ProbeBase
        {
        public:
            using C_ProbeBase::C_ProbeBase;

            // The scaled variants write as ProbeFloat whatever the source type, since a scaled
            // integer need not be whole.
            void WriteFloatsScaled(const float* v, int count, int stride, float scale, const char* name) override
            {
                Array(v, count, stride, name, ProbeFloat, scale, true);
            }
            void WriteInt32sScaled(const std::int32_t* v, int count, int stride, float scale, const char* name) override
            {
                Array(v, count, stride, name, ProbeFloat, scale, true);
            }
            void WriteInt16sScaled(const std::int16_t* v, int count, int stride, float scale, const char* name) override
            {
                Array(v, count, stride, name, ProbeFloat, scale, true);
            }
            void WriteInt8sScaled(const std::int8_t* v, int count, int stride, float scale, const char* name) override
            {
                Array(v, count, stride, name, ProbeFloat, scale, true);
            }
            void WriteFloats(const float* v, int count, int stride, const char* name) override
            {
                Array(v, count, stride, name, ProbeFloat, 1.0f, false);
            }
            void WriteUint8s(const std::uint8_t* v, int count, int stride, const char* name) override
            {
                Array(v, count, stride, name, ProbeUint8, 1.0f, false);
            }
            void WriteInt32s(const std::int32_t* v, int count, int stride, const char* name) override
            {
                Array(v, count, stride, name, ProbeInt32, 1.0f, false);
            }
            void WriteInt16s(const std::int16_t* v, int count, int stride, const char* name) override
            {
                Array(v, count, stride, name, ProbeInt16, 1.0f, false);
            }
            void WriteInt8s(const std::int8_t* v, int count, int stride, const char* name) override
            {
                Array(v, count, stride, name, ProbeInt8, 1.0f, false);
            }
            // A single value is an array of one, so it takes the same path through Prepare and
            // Finish.
            void WriteFloat(float v, const char* name) override { Array(&v, 1, 1, name, ProbeFloat, 1.0f, false); }
            void WriteFlag(std::uint8_t v, const char* name) override { Array(&v, 1, 1, name, ProbeUint8, 1.0f, false); }
            void WriteInt32(std::int32_t v, const char* name) override { Array(&v, 1, 1, name, ProbeInt32, 1.0f, false); }
            void WriteInt16(std::int16_t v, const char* name) override { Array(&v, 1, 1, name, ProbeInt16, 1.0f, false); }
            void WriteInt8(std::int8_t v, const char* name) override { Array(&v, 1, 1, name, ProbeInt8, 1.0f, false); }

        protected:
            // Opens when needed; false when the probe is disabled.
            virtual bool Prepare(const char* name, int type, int count) = 0;
            virtual void PutFloat(float v) = 0;
            virtual void PutInt(std::int32_t v, int type) = 0;
            // Empty by default because text and console probes deal with each value at once; the
            // buffering probes override it.
            virtual void Finish() {}

        private:
            // The one loop behind all writes. Stride counts elements, not bytes: count 3 and
            // stride 2 read v[0], v[2] and v[4]. A disabled probe returns before v is touched;
            // with count 0 the probe is still opened, but no value is put.
            template <class T>
            void Array(const T* v, int count, int stride, const char* name, int type, float scale, bool scaled)
            {
                if (!Prepare(name, type, count)) return;
                for (int i = 0; i < count; ++i)
                {
                    const T x = v[i * stride];
                    // Unscaled integers bypass float, which holds every whole number exactly only
                    // up to 2^24.
                    if (scaled || type == ProbeFloat) PutFloat(static_cast<float>(x) * scale);
                    else PutInt(static_cast<std::int32_t>(x), type);
                }
                Finish();
            }
        };

        // ---- one text file per signal

        class C_ProbeTxt : public C_ProbeCommon
        {
        public:
            using C_ProbeCommon::C_ProbeCommon;
            ~C_ProbeTxt() override
            {
                if (m_file) std::fclose(m_file);
            }
            bool IsOpen() const override { return m_file != nullptr; }
            // The first name decides the file; once it is open, later names are ignored. The part
            // after the dot is dropped, so prefix out_ and name level.dB1 give out_level.txt.
            void Open(const char* name, int /*type*/) override
            {
                if (IsOpen() || m_disabled) return;
                const std::string path = m_registry.GetPrefix() + ProbeBaseName(name) + ".txt";
                m_file = std::fopen(path.c_str(), "w");
                if (!m_file)
                {
                    // One failure disables the probe for good, so a signal written again and again
                    // reports the error once and does not retry.
                    m_disabled = true;
                    m_registry.ReportError("Can't open Output file " + path + ": probe disabled");
                }
            }

        protected:
            bool Prepare(const char* name, int type, int) override
            {
                Open(name, type);
                return IsOpen();
            }
            void PutFloat(float v) override { std::fprintf(m_file, "%f\n", static_cast<double>(v)); }
            void PutInt(std::int32_t v, int type) override
            {
                if (type == ProbeUint8) v = static_cast<std::uint8_t>(v);
                std::fprintf(m_file, "%d\n", static_cast<int>(v));
            }

        private:
            std::FILE* m_file = nullptr;
            bool m_disabled = false;
        };

        // ---- raw little-endian values (shared by the binary and the packed format)

        class C_ProbeRaw : public C_ProbeCommon
        {
        public:
            using C_ProbeCommon::C_ProbeCommon;

        protected:
            virtual std::FILE* Out() const = 0;
            void PutFloat(float v) override
            {
                m_buffer[m_used++] = v;
                if (m_used == 64) FlushFloats();
            }
            void PutInt(std::int32_t v, int type) override
            {
                // Floats still in the buffer came first, so they must reach the file before this
                // value.
                FlushFloats();
                switch (type)
                {
                case ProbeInt8:
                case ProbeUint8:
                {
                    const std::uint8_t b = static_cast<std::uint8_t>(v);
                    std::fwrite(&b, 1, 1, Out());
                    break;
                }
                case ProbeInt16:
                {
                    const std::int16_t s = static_cast<std::int16_t>(v);
                    std::fwrite(&s, 2, 1, Out());
                    break;
                }
                default: std::fwrite(&v, 4, 1, Out()); break;
                }
            }
            // Leaves nothing pending between writes. Packed probes share one file, where left-over
            // floats would land behind another probe's data, and the destructors close files
            // without flushing this buffer.
            void Finish() override { FlushFloats(); }

        private:
            void FlushFloats()
            {
                if (m_used) std::fwrite(m_buffer, sizeof(float), m_used, Out());
                m_used = 0;
            }
            float m_buffer[64];
            int m_used = 0;
        };

        class C_ProbeBin : public C_ProbeRaw
        {
        public:
            using C_ProbeRaw::C_ProbeRaw;
            ~C_ProbeBin() override
            {
                if (m_file) std::fclose(m_file);
            }
            bool IsOpen() const override { return m_file != nullptr; }
            void Open(const char* name, int type) override
            {
                if (IsOpen() || m_disabled) return;
                // The type of the first write fixes the extension. Later writes of another type go
                // to the same file in their own width.
                const char* ext = ProbeTypeExtension(type);
                if (!ext)
                {
                    m_disabled = true;
                    m_registry.ReportError("Unknown Probe type: probe " + ProbeBaseName(name) + " disabled");
                    return;
                }
                const std::string path = m_registry.GetPrefix() + ProbeBaseName(name) + "." + ext;
                m_file = std::fopen(path.c_str(), "wb");
                if (!m_file)
                {
                    m_disabled = true;
                    m_registry.ReportError("Can't open Output file " + path + ": probe disabled");
                }
            }

        protected:
            bool Prepare(const char* name, int type, int) override
            {
                Open(name, type);
                return IsOpen();
            }
            std::FILE* Out() const override { return m_file; }

        private:
            std::FILE* m_file = nullptr;
            bool m_disabled = false;
        };

        class C_ProbePkBin : public C_ProbeRaw
        {
        public:
            using C_ProbeRaw::C_ProbeRaw;
            // Closes the shared pair, not a file of its own. ClosePackedFiles nulls the pointers,
            // so packed probes destroyed after this one find nothing left to close.
            ~C_ProbePkBin() override { m_registry.ClosePackedFiles(); }
            bool IsOpen() const override { return m_headerWritten; }
            // Without a write there is no array to take a count from, so the header says 1.
            void Open(const char* name, int type) override { OpenWithCount(name, type, 1); }

        protected:
            bool Prepare(const char* name, int type, int count) override
            {
                OpenWithCount(name, type, count);
                // The header flag stays set when the shared files are closed, so the file itself
                // is checked as well.
                return m_headerWritten && m_registry.PackedBinary() != nullptr;
            }
            std::FILE* Out() const override { return m_registry.PackedBinary(); }

        private:
            void OpenWithCount(const char* name, int type, int count)
            {
                if (m_headerWritten || m_disabled) return;
                if (!m_registry.OpenPackedFiles())
                {
                    m_disabled = true;
                    return;
                }
                const char* ext = ProbeTypeExtension(type);
                if (!ext)
                {
                    m_disabled = true;
                    m_registry.ReportError("Unknown Probe type: probe " + ProbeBaseName(name) + " disabled");
                    return;
                }
                // Written once per probe, with the count of its first write: a first array of 160
                // values gives a line that ends in 160. Later writes add data but no line,
                // whatever their count.
                std::fprintf(m_registry.PackedText(), "%s.%s %d\n", ProbeBaseName(name).c_str(), ext, count);
                m_headerWritten = true;
            }
            bool m_headerWritten = false;
            bool m_disabled = false;
        };

        // ---- console statistics

        class C_ProbeCon : public C_ProbeCommon
        {
        public:
            using C_ProbeCommon::C_ProbeCommon;
            bool IsOpen() const override { return !m_name.empty(); }
            void Open(const char* name, int /*type*/) override
            {
                if (IsOpen()) return;
                Reset();
                std::string ext;
                m_name = ProbeBaseName(name, &ext);
                // The name's extension picks the unit: level.dB1 prints as an amplitude in dB,
                // level.dB2 as a power in dB, others as plain numbers.
                m_unit = ext == "dB1" ? 1 : ext == "dB2" ? 2 : 0;
            }
            void Reset() override
            {
                m_name.clear();
                m_max = m_min = m_sum = 0;
                m_count = 0;
                m_unit = 0;
            }
            // Name and unit stay, so the probe keeps its signal. The old minimum and maximum need
            // no clearing, as Add replaces them when the count is 0.
            void ResetStats() override
            {
                m_count = 0;
                m_sum = 0;
            }
            int Count() const override { return m_count; }
            void Print() override
            {
                // Values are collected and averaged on the linear scale; decibels are applied only
                // to the three results. Without values the mean is set to 0 to avoid a division by
                // zero.
                const float mean = m_count ? m_sum / static_cast<float>(m_count) : 0.0f;
                Printer& p = m_registry.GetPrinter();
                if (m_unit == 1)
                    p.Print("%s [dB] = [%3.1f %3.1f %3.1f]\n", m_name.c_str(), double(AmplitudeToDb(m_min)),
                            double(AmplitudeToDb(mean)), double(AmplitudeToDb(m_max)));
                else if (m_unit == 2)
                    p.Print("%s [dB] = [%3.1f %3.1f %3.1f]\n", m_name.c_str(), double(PowerToDb(m_min)),
                            double(PowerToDb(mean)), double(PowerToDb(m_max)));
                else
                    p.Print("%s = [%3.1f %3.1f %3.1f]\n", m_name.c_str(), double(m_min), double(mean), double(m_max));
            }

        protected:
            bool Prepare(const char* name, int type, int) override
            {
                Open(name, type);
                return true;
            }
            void PutFloat(float v) override { Add(v); }
            void PutInt(std::int32_t v, int type) override
            {
                // A non-zero byte counts as 100, so the mean reads as a percentage: three set
                // flags out of four give 75.
                if (type == ProbeUint8) Add(v ? 100.0f : 0.0f);
                else Add(static_cast<float>(v));
            }

        private:
            void Add(float v)
            {
                // The first value seeds both ends; starting from 0 would hide a minimum above 0 or
                // a maximum below it.
                if (m_count == 0) m_min = m_max = v;
                m_min = std::min(m_min, v);
                m_max = std::max(m_max, v);
                m_sum += v;
                ++m_count;
            }
            std::string m_name;
            float m_max = 0, m_min = 0, m_sum = 0;
            int m_count = 0;
            int m_unit = 0;
        };
    }

    // ---- registry

    ProbeRegistry::ProbeRegistry(Printer& printer)
        : m_printer(printer), m_onError([](const std::string& message) { std::cerr << "SBACP probes: " << message << std::endl; })
    {
    }

    ProbeRegistry::~ProbeRegistry()
    {
        // Probes go first, while the registry's members still exist: packed ones call
        // ClosePackedFiles on it from their destructors.
        ClearSlots();
        ClosePackedFiles();
    }

    void ProbeRegistry::ClearSlots()
    {
        for (auto& s : m_slots) s.reset();
    }

    void ProbeRegistry::SetFormat(int format)
    {
        // A format can be chosen only once; after that, calls return here and the existing probes
        // stay. An invalid value leaves ProbeNone in place, so a valid one may still follow.
        if (m_format != ProbeNone) return;
        if (format < ProbeText || format > ProbeConsole)
        {
            ClearSlots();
            m_printer.Warning("Invalid Probe Format: probe disabled");
            return;
        }
        m_format = format;
        for (auto& s : m_slots)
        {
            switch (format)
            {
            case ProbeText: s = std::make_unique<C_ProbeTxt>(*this); break;
            case ProbeBinary: s = std::make_unique<C_ProbeBin>(*this); break;
            case ProbePacked: s = std::make_unique<C_ProbePkBin>(*this); break;
            default: s = std::make_unique<C_ProbeCon>(*this); break;
            }
        }
    }

    void ProbeRegistry::SetPrefix(const std::string& prefix)
    {
        // Put in front of file names as it stands, without a separator. Files already open keep
        // their names.
        m_prefix = prefix.substr(0, c_MaxPrefix);
    }

    void ProbeRegistry::ModeChanged()
    {
        if (m_format == ProbeNone)
        {
            ClearSlots();
        }
        else if (m_format == ProbeConsole)
        {
            // Console probes drop name and statistics, so the next write may give a slot a new
            // signal. File probes carry on untouched.
            for (auto& s : m_slots)
                if (s) s->Reset();
            m_counter = 0;
        }
    }

    // The gate for the writes below: null for no format, an index out of range or an empty slot
    // makes them do nothing.
    C_ProbeBase* ProbeRegistry::Slot(int index) const
    {
        if (m_format == ProbeNone || index < 0 || index >= c_Slots) return nullptr;
        return m_slots[index].get();
    }

    void ProbeRegistry::Print(int index)
    {
        if (m_format != ProbeConsole) return;
        if (C_ProbeBase* p = Slot(index)) p->Print();
    }

    void ProbeRegistry::ResetStats()
    {
        if (m_format != ProbeConsole) return;
        for (auto& s : m_slots)
            if (s) s->ResetStats();
    }

    void ProbeRegistry::WriteInt(int index, std::int32_t value, const char* name)
    {
        if (C_ProbeBase* p = Slot(index)) p->WriteInt32(value, name);
    }

    void ProbeRegistry::WriteFlag(int index, std::uint8_t value, const char* name)
    {
        if (C_ProbeBase* p = Slot(index)) p->WriteFlag(value, name);
    }

    void ProbeRegistry::WriteFloat(int index, float value, const char* name)
    {
        if (C_ProbeBase* p = Slot(index)) p->WriteFloat(value, name);
    }

    void ProbeRegistry::WriteUint8s(int index, const std::uint8_t* v, int count, int stride, const char* name)
    {
        if (C_ProbeBase* p = Slot(index)) p->WriteUint8s(v, count, stride, name);
    }

    void ProbeRegistry::WriteFloats(int index, const float* v, int count, int stride, const char* name)
    {
        if (C_ProbeBase* p = Slot(index)) p->WriteFloats(v, count, stride, name);
    }

    void ProbeRegistry::WriteFloatsScaled(int index, const float* v, int count, int stride, float scale,
                                          const char* name)
    {
        if (C_ProbeBase* p = Slot(index)) p->WriteFloatsScaled(v, count, stride, scale, name);
    }

    void ProbeRegistry::ReportError(const std::string& message)
    {
        // Calling an empty std::function would throw, so without a handler the message is dropped.
        if (m_onError) m_onError(message);
    }

    bool ProbeRegistry::OpenPackedFiles()
    {
        if (m_packedText && m_packedBin) return true;
        if (m_packedFailed) return false;
        const std::string txt = m_prefix + "ProbePacked.txt";
        const std::string bin = m_prefix + "ProbePacked.bin";
        m_packedText = std::fopen(txt.c_str(), "w");
        if (m_packedText) m_packedBin = std::fopen(bin.c_str(), "wb");
        if (!m_packedText || !m_packedBin)
        {
            // Must run before the close, because a null m_packedText tells which of the two names
            // failed.
            ReportError("Can't open " + (m_packedText ? bin : txt) + ": packed probes disabled");
            ClosePackedFiles();
            // Remembered so that the other packed probes fail quietly instead of trying and
            // reporting again.
            m_packedFailed = true;
            return false;
        }
        return true;
    }

    void ProbeRegistry::ClosePackedFiles()
    {
        if (m_packedText) std::fclose(m_packedText);
        if (m_packedBin) std::fclose(m_packedBin);
        // Null marks the files as closed for the probes' own checks and keeps a second call from
        // closing them twice.
        m_packedText = m_packedBin = nullptr;
    }
}
