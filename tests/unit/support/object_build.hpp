// Shell text that builds a C program the way one compile-and-link call of the compiler would, but
// one object a source, each compiled through ccache when it is installed. A compiler call with
// several sources and a link is never cached; per-source objects are, and a test suite that builds
// the same generated sources again (another test, or the same test in the other build folder) then
// compiles nothing: the cache keys on the compiler, its flags and the preprocessed source, so the
// sources and include folders are best given relative to the folder the command runs in.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing_support {

struct ObjectBuild {
    std::string compiler;  // "cc", "arm-none-eabi-gcc", ...
    std::string flags;     // for every compile and the link
    std::vector<std::string> sources;
    std::string link;               // libraries and link-only flags, after the objects
    std::string objects;            // folder of the objects (made when missing)
    std::string program;            // the output
    bool optional_sources = false;  // a source that does not exist is left out
};

// The command: each compile in the order of `sources`, the first failure ends it with the
// compiler's status, then the link. The compiles go through the compiler cache's depend mode
// (the headers from each compile's own -MD list, beside its object): a miss costs no
// preprocessing apart. Paths are quoted with ' (the tests' folders hold none).
inline std::string object_build_command(const ObjectBuild& b) {
    std::string list;
    for (const auto& s : b.sources) list += " '" + s + "'";
    return "(set -e; launcher=$(command -v ccache || true); mkdir -p '" + b.objects +
           "'; objects=; n=0; for s in" + list + "; do " +
           (b.optional_sources ? "[ -f \"$s\" ] || continue; " : "") + "n=$((n + 1)); o='" +
           b.objects + "'/${n}_$(basename \"$s\" .c).o; CCACHE_DEPEND=1 $launcher " + b.compiler + " " + b.flags +
           " -MD -c \"$s\" -o \"$o\"; objects=\"$objects $o\"; done; " + b.compiler + " " + b.flags +
           " $objects " + b.link + " -o '" + b.program + "')";
}

}  // namespace corvane::testing_support
