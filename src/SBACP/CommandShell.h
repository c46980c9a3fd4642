#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

namespace SBACP
{
    class SbacpEngine;

    constexpr const char* c_ToolsVersion = "01.16F";
    constexpr const char* c_ToolsDate = "10/04/13";

    // The message printer of "ZIVED Tools". One per engine (the original's hook and
    // buffer were process-wide): messages are formatted into the printer's own 256-character
    // buffer (longer ones are cut) and passed to its hook. Default hook: standard output.
    class Printer
    {
    public:
        using Hook = std::function<void(const char* text)>;
        static constexpr int c_BufferSize = 256;

        Printer();
        void SetHook(Hook hook) { m_hook = std::move(hook); }

        // Result: the length of the text passed on (after cutting).
        int Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
        void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
        // "FATAL ERROR: " + message + "\n", then the process ends with status -1. Kept for the
        // text's completeness; the probes no longer use it (they disable themselves instead).
        [[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));

        // Passes a text to the hook unchanged.
        void Emit(const char* text);

    private:
        int Format(const char* format, va_list args);
        char m_buffer[c_BufferSize];
        Hook m_hook;
    };

    // Handler: argument count, argument texts (first argument first, without the command name).
    using CommandHandler = void (*)(int argc, const char* const* argv, SbacpEngine& engine);

    struct CommandEntry
    {
        std::string name;
        int argCount = 0;
        std::string help;
        CommandHandler handler = nullptr;
    };

    class CommandTable
    {
    public:
        // Capacity entries; registers "help" and "#".
        CommandTable(int capacity, Printer& printer);

        void Register(const char* name, int argCount, const char* help, CommandHandler handler);
        // Index of the entry with exactly this name, -1 for none (or an empty name).
        int Find(const char* name) const;
        int Count() const { return m_count; }
        int Capacity() const { return static_cast<int>(m_entries.size()); }
        const CommandEntry& Entry(int index) const { return m_entries[index]; }

    private:
        std::vector<CommandEntry> m_entries;
        int m_count = 0;
        Printer& m_printer;
    };

    // The command reader: splits a line at blanks, tabs and commas into a
    // name and arguments, skips empty lines and lines starting with "#", prints every entry's
    // name and help for "help", warns "Unknown command '%s'" for names not in the table, and
    // passes at most the entry's argument count of arguments to its handler.
    void ExecuteCommandLine(SbacpEngine& engine, const std::string& line);
}
