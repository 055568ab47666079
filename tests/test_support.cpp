/*
 * Filesystem helpers for the tests: a temporary directory removed on destruction, plus whole-file
 * write and read, existence checks and directory creation.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir()
{
    char pattern[] = "/tmp/zez_test.XXXXXX";
    // mkdtemp rewrites the XXXXXX in pattern in place, so root gets the created name.
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

TempDir::~TempDir()
{
    std::string command = "rm -rf '" + root + "'";
    // A failed removal is only reported to stderr; the destructor throws nothing.
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", root.c_str());
}

void writeFile(const std::string& path, const std::string& content)
{
    // trunc drops earlier content, and binary writes the bytes exactly as given, CRs included.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool fileExists(const std::string& path)
{
    struct stat st;
    // lstat, so a symlink counts even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path)
{
    std::string command = "mkdir -p '" + path + "'";
    if (system(command.c_str()) != 0)
        throw std::runtime_error("mkdir failed: " + path);
}
