// Runs a fuzz target's entry point once on each input file named, or on each
// file in each directory named, without libFuzzer: a plain build replays
// the corpus, so an input that once found a fault keeps guarding it. A
// failed property check aborts; the input it failed on is named first.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static char current[4096];

// Only write(): the process is going down with a signal.
static void nameTheInput(int signalNumber)
{
    static const char kPrefix[] = "failed on input: ";
    ssize_t ignored = write(2, kPrefix, sizeof kPrefix - 1);
    ignored = write(2, current, strlen(current));
    ignored = write(2, "\n", 1);
    (void)ignored;
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

static std::vector<fs::path> inputsOf(const std::vector<std::string>& names)
{
    std::vector<fs::path> inputs;
    for (const std::string& name : names) {
        if (!fs::is_directory(name)) {
            inputs.push_back(name);
            continue;
        }
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(name))
            if (entry.is_regular_file())
                found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        inputs.insert(inputs.end(), found.begin(), found.end());
    }
    return inputs;
}

int main(int argc, char** argv)
{
    std::vector<fs::path> inputs = inputsOf(std::vector<std::string>(argv + 1, argv + argc));
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s INPUT_OR_DIRECTORY...: no inputs found\n", argv[0]);
        return 2;
    }
    // Targets that need files make them under TMPDIR: a directory of this
    // run's own in the working directory, removed at the end (left for a
    // look when an input fails).
    char scratch[] = "replay-tmp.XXXXXX";
    if (mkdtemp(scratch) == nullptr || setenv("TMPDIR", fs::absolute(scratch).c_str(), 1) != 0)
        return 2;
    for (int signalNumber : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        signal(signalNumber, nameTheInput);
    for (const fs::path& input : inputs) {
        snprintf(current, sizeof current, "%s", input.c_str());
        std::ifstream in(input, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            fprintf(stderr, "cannot read %s\n", current);
            return 2;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    fs::remove_all(scratch);
    printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
