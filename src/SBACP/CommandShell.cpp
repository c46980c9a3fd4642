/*
 * Formats messages for a replaceable output hook, keeps a table of named commands and runs text
 * lines against it. A line is split into words, the first is looked up in the engine's table, and
 * the rest go to the handler found there. Warnings from the table and the reader leave through the
 * printer. All formatted messages share one buffer, so each overwrites the one before it.
 */
#include "SBACP/CommandShell.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SBACP/SbacpEngine.h"

namespace SBACP
{
    Printer::Printer()
        : m_hook([](const char* text) {
              // Flushing after every text makes a message visible at once, even when standard
              // output is buffered.
              std::fputs(text, stdout);
              std::fflush(stdout);
          })
    {
        m_buffer[0] = 0;
    }

    int Printer::Format(const char* format, va_list args)
    {
        const int n = std::vsnprintf(m_buffer, sizeof m_buffer, format, args);
        if (n < 0)
        {
            m_buffer[0] = 0;
            return 0;
        }
        // vsnprintf returns the length the whole text would have had. A 300-character message
        // therefore yields 255, the number of characters that fit before the terminator.
        return n < c_BufferSize ? n : c_BufferSize - 1;
    }

    void Printer::Emit(const char* text)
    {
        if (m_hook) m_hook(text);
    }

    int Printer::Print(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        const int n = Format(format, args);
        va_end(args);
        Emit(m_buffer);
        return n;
    }

    void Printer::Warning(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        Format(format, args);
        va_end(args);
        // Prefix, message and newline reach the hook as three calls, so the prefix takes no room
        // from the 256-character buffer.
        Emit("WARNING: ");
        Emit(m_buffer);
        Emit("\n");
    }

    void Printer::Fatal(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        Format(format, args);
        va_end(args);
        Emit("FATAL ERROR: ");
        Emit(m_buffer);
        Emit("\n");
        std::exit(-1);
    }

    CommandTable::CommandTable(int capacity, Printer& printer) : m_entries(capacity), m_printer(printer)
    {
        // Both built-in entries count against the capacity and have no handler, because
        // ExecuteCommandLine treats them itself.
        Register("help", 1, "\tGive help on all available commands", nullptr);
        Register("#", 0, "\tto be used to comment command scripts", nullptr);
    }

    void CommandTable::Register(const char* name, int argCount, const char* help, CommandHandler handler)
    {
        // The first definition of a name wins; a later one only causes a warning.
        if (Find(name) >= 0)
        {
            m_printer.Warning("Command '%s' redefinition", name);
            return;
        }
        if (m_count >= Capacity())
        {
            m_printer.Warning("Max number of command exceeded");
            return;
        }
        m_entries[m_count++] = CommandEntry{name, argCount, help, handler};
    }

    int CommandTable::Find(const char* name) const
    {
        if (name == nullptr || *name == 0) return -1;
        for (int i = 0; i < m_count; ++i)
            if (m_entries[i].name == name) return i;
        return -1;
    }

    void ExecuteCommandLine(SbacpEngine& engine, const std::string& line)
    {
        std::vector<std::string> words;
        std::string word;
        for (char c : line)
        {
            if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n')
            {
                // Empty words are dropped, so "a, b" gives two words and not three.
                if (!word.empty()) words.push_back(word);
                word.clear();
            }
            else
            {
                word += c;
            }
        }
        if (!word.empty()) words.push_back(word);
        if (words.empty() || words[0][0] == '#') return;

        const CommandTable& table = engine.commands;
        const int index = table.Find(words[0].c_str());
        if (index < 0)
        {
            engine.printer.Warning("Unknown command '%s'", words[0].c_str());
            return;
        }
        const CommandEntry& entry = table.Entry(index);
        if (entry.name == "help")
        {
            for (int i = 0; i < table.Count(); ++i)
                engine.printer.Print("%-12s %s\n", table.Entry(i).name.c_str(), table.Entry(i).help.c_str());
            return;
        }
        if (entry.handler == nullptr) return;
        std::vector<const char*> args;
        // Surplus arguments are dropped, but missing ones are not filled in: a handler must check
        // argc. The pointers refer to `words` and end with this call.
        for (size_t i = 1; i < words.size() && static_cast<int>(args.size()) < entry.argCount; ++i)
            args.push_back(words[i].c_str());
        entry.handler(static_cast<int>(args.size()), args.data(), engine);
    }
}
