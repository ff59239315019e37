/*
 * Collects the findings of the checks in the order they are made and prints them as text or JSON.
 * ok(), warn() and fail() all go through add(), which appends to findings_. The printers and
 * count() only read that list, so they can run at any point and more than once. Findings are not
 * merged: two with the same name are both kept, printed and counted.
 */
#include <stdio.h>

#include "report.h"

namespace doctor {

const char *verdict_name(Verdict v) {
    switch (v) {
    case Verdict::ok:
        return "ok";
    case Verdict::warn:
        return "warn";
    case Verdict::fail:
        return "fail";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "?";
}

void Report::add(const std::string &name, Verdict v, const std::string &saw,
                 const std::string &todo) {
    Finding f;
    f.name = name;
    f.verdict = v;
    f.saw = saw;
    f.todo = todo;
    findings_.push_back(f);
}

void Report::ok(const std::string &name, const std::string &saw) {
    add(name, Verdict::ok, saw, "");
}

void Report::warn(const std::string &name, const std::string &saw, const std::string &todo) {
    add(name, Verdict::warn, saw, todo);
}

void Report::fail(const std::string &name, const std::string &saw, const std::string &todo) {
    add(name, Verdict::fail, saw, todo);
}

// Walks the whole list at each call; a comparison that holds adds 1, another adds 0.
size_t Report::count(Verdict v) const {
    size_t n = 0;
    for (size_t i = 0; i < findings_.size(); ++i)
        n += findings_[i].verdict == v;
    return n;
}

void Report::print_text(FILE *out) const {
    for (size_t i = 0; i < findings_.size(); ++i) {
        const Finding &f = findings_[i];
        // The verdict is padded to four columns, so that "ok" lines up with "warn" and "fail".
        fprintf(out, "%-4s %s: %s", verdict_name(f.verdict), f.name.c_str(), f.saw.c_str());
        if (!f.todo.empty())
            fprintf(out, " -> %s", f.todo.c_str());
        fputc('\n', out);
    }
}

namespace {

// A JSON string: quotes, backslashes and control characters escaped; other
// bytes pass as they are (the texts are ASCII or the system's own UTF-8).
void json_string(FILE *out, const std::string &s) {
    fputc('"', out);
    for (size_t i = 0; i < s.size(); ++i) {
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative, pass
        // the c < 0x20 test and be escaped as control characters.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c == '\n')
            fputs("\\n", out);
        else if (c == '\t')
            fputs("\\t", out);
        else if (c < 0x20)
            fprintf(out, "\\u%04x", c);
        else
            fputc(c, out);
    }
    fputc('"', out);
}

}  // namespace

void Report::print_json(FILE *out, const char *tool, const char *version) const {
    fputs("{\"tool\":", out);
    json_string(out, tool);
    fputs(",\"version\":", out);
    json_string(out, version);
    fputs(",\"checks\":[", out);
    for (size_t i = 0; i < findings_.size(); ++i) {
        const Finding &f = findings_[i];
        // The comma goes before each entry but the first, so there is no trailing comma and an
        // empty list still prints as a valid [].
        fputs(i ? ",\n{\"name\":" : "\n{\"name\":", out);
        json_string(out, f.name);
        fputs(",\"verdict\":", out);
        json_string(out, verdict_name(f.verdict));
        fputs(",\"saw\":", out);
        json_string(out, f.saw);
        fputs(",\"todo\":", out);
        json_string(out, f.todo);
        fputc('}', out);
    }
    fprintf(out, "],\n\"ok\":%zu,\"warn\":%zu,\"fail\":%zu}\n", count(Verdict::ok),
            count(Verdict::warn), count(Verdict::fail));
}

}  // namespace doctor
