// Helpers of the command tests: a temporary directory, a file's contents,
// and the descriptors a command listed with `ls -l /proc/self/fd`.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

class TempDir {
public:
    explicit TempDir(const char *prefix = "sysnet") {
        const char *base = getenv("TMPDIR");
        path_ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        if (!mkdtemp(&path_[0]))
            path_.clear();
    }
    ~TempDir() {
        if (!path_.empty())
            system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const char *name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Descriptor -> link target, from `ls -l /proc/self/fd` run by the command.
inline std::map<int, std::string> fds_of_command(const std::string &listing) {
    std::map<int, std::string> fds;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        size_t start = line.rfind(' ', arrow - 1) + 1;
        fds[std::stoi(line.substr(start, arrow - start))] = line.substr(arrow + 4);
    }
    return fds;
}
