// Runs a fuzz target's entry over given files and folders once each, without libFuzzer: the
// test build runs every target's seeds this way, with the sanitizers of its own build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Weak, so a target without an initializer still links; the address is then null, which main tests
// before calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path p(argv[i]);
        std::error_code ec;
        // The error_code overloads don't throw: a path that can't be examined ends in the "no
        // input" branch with exit code 2.
        if (std::filesystem::is_directory(p, ec))
        {
            for (const auto& e : std::filesystem::directory_iterator(p, ec))
                if (e.is_regular_file()) inputs.push_back(e.path());
        }
        else if (std::filesystem::is_regular_file(p, ec))
            inputs.push_back(p);
        else
        {
            std::fprintf(stderr, "no input at %s\n", argv[i]);
            return 2;
        }
    }
    // Directory order is unspecified; sorting makes each replay run in the same order.
    std::sort(inputs.begin(), inputs.end());
    for (const auto& p : inputs)
    {
        std::ifstream f(p, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::printf("%s: %zu bytes\n", p.filename().c_str(), bytes.size());
        // Flushed before the call, so the input's name is already out if the target aborts on it.
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    // A run that found no inputs fails, so an empty seed folder doesn't pass unnoticed.
    return inputs.empty() ? 1 : 0;
}
