// The doctor's findings: one verdict per check, printed as one line each or
// as one JSON document.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace doctor {

enum class Verdict { ok, warn, fail };

struct Finding {
    std::string name;  // short, stable: scripts grep for it
    Verdict verdict;
    std::string saw;   // what the check found
    std::string todo;  // what to do about it; empty when ok
};

class Report {
  public:
    void ok(const std::string &name, const std::string &saw);
    void warn(const std::string &name, const std::string &saw, const std::string &todo);
    void fail(const std::string &name, const std::string &saw, const std::string &todo);

    // "ok   name: saw" or "warn name: saw -> todo", one line per finding.
    void print_text(FILE *out) const;
    // {"tool":..., "version":..., "checks":[...], "ok":n, "warn":n, "fail":n}
    void print_json(FILE *out, const char *tool, const char *version) const;

    bool failed() const { return count(Verdict::fail) > 0; }
    size_t count(Verdict v) const;
    const std::vector<Finding> &findings() const { return findings_; }

  private:
    void add(const std::string &name, Verdict v, const std::string &saw, const std::string &todo);
    std::vector<Finding> findings_;
};

const char *verdict_name(Verdict v);

}  // namespace doctor
